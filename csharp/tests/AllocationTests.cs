using System;

namespace VorxTests
{
    static class AllocationTests
    {
        // A byte a frame would already be garbage on the per-frame path
        // (boxing a frame alone costs more); the bound leaves room for the
        // runtime's own bookkeeping.
        [Test]
        static void FramesInTheSteadyStateAllocateNothing()
        {
            if (FrameFeed.AllocatedBytes == null) {
                Console.WriteLine("note: this runtime does not count allocated bytes; the check is skipped");
                return;
            }
            using (var feed = new FrameFeed(66)) {
                double seconds;
                long bytes = feed.Run(10000, out seconds);
                Check.True(bytes < 10000, bytes + " bytes allocated for 10000 frames");
                Check.True(feed.Received >= 10000, "every frame reached the handler");
            }
        }
    }
}
