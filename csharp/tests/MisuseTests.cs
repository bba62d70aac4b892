// What would stop the program in the C library throws instead.
using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Vorx;

namespace VorxTests
{
    static class MisuseTests
    {
        [Test]
        static void EveryMemberOfADisposedClientThrowsObjectDisposed()
        {
            var calls = new Action<Client>[] {
                c => c.Connect("127.0.0.1"), c => c.Disconnect(), c => { var x = c.IsActive; },
                c => { var x = c.IsConnected; }, c => { var x = c.IsOnLine; }, c => { var x = c.IsStreaming; },
                c => c.CheckForEvent(), c => c.Poll(), c => c.WaitForEvent(), c => c.BeginStreaming(),
                c => c.EndStreaming(), c => c.SendStartMark(1, "a"), c => c.SendEndMark(1, "a"),
                c => c.JointAttached("a", "b"), c => c.SamplingEnabled = true, c => { var x = c.SamplingEnabled; },
                c => { var x = c.SampleChannelCount; }, c => c.Sample(0f, new float[1]),
            };
            var dead = new Client();
            dead.Dispose();
            dead.Dispose();  // a second time does nothing
            // The freed native handle goes to the next client: the dead one
            // must not reach it.
            using (var alive = new Client()) {
                for (int i = 0; i < calls.Length; ++i) Check.Throws<ObjectDisposedException>(() => calls[i](dead), "call " + i);
                Check.True(!alive.IsActive, "the live client is untouched");
            }
        }

        [Test]
        static void BadArgumentsThrowBeforeReachingTheLibrary()
        {
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = ClientTests.Connected(server, out r)) {
                    Check.Throws<ArgumentNullException>(() => client.Connect(null), "Connect(null)");
                    Check.Throws<ArgumentNullException>(() => client.SendStartMark(1, null), "SendStartMark null");
                    Check.Throws<ArgumentNullException>(() => client.SendEndMark(1, null), "SendEndMark null");
                    Check.Throws<ArgumentNullException>(() => client.JointAttached(null, "b"), "JointAttached null first");
                    Check.Throws<ArgumentNullException>(() => client.JointAttached("a", null), "JointAttached null second");
                    Check.Throws<ArgumentNullException>(() => client.Sample(0f, null), "Sample null");
                    Check.Throws<ArgumentException>(() => client.SendStartMark(1, "a\0b"), "a NUL in a name");
                    Check.True(server.NothingArrives(), "nothing sent");

                    server.Send(ClientTests.TestSkeleton());
                    Check.True(Pump.Until(client, () => r.Skeletons.Count == 1), "skeleton");
                    Skeleton s = r.Skeletons[0];
                    Check.Throws<ArgumentOutOfRangeException>(() => { var j = s.Joints[-1]; }, "joint -1");
                    Check.Throws<ArgumentOutOfRangeException>(() => { var j = s.Joints[3]; }, "joint past the end");
                    Check.Throws<ArgumentOutOfRangeException>(() => { var t = s.Joints[0].Transforms[6]; }, "transform past the end");
                    Check.Throws<ArgumentOutOfRangeException>(() => { var a = s.Joints[0].RotationOrder[3]; }, "rotation order past the end");
                    Check.Throws<ArgumentNullException>(() => s.WorldPositions(null, new float[9]), "WorldPositions null values");
                    Check.Throws<ArgumentNullException>(() => s.WorldPositions(new float[7], null), "WorldPositions null positions");
                    Check.Throws<ArgumentException>(() => s.WorldPositions(new float[7], new float[8]), "positions too short");
                    s.WorldPositions(new float[0], new float[9]);  // missing channels count as 0
                }
            }
        }

        // This test program again, from a folder without the native library
        // and with nothing on the library paths that holds it.
        static string CreateAClientWithoutTheLibrary()
        {
            string dir = Path.Combine(Settings.TempDir, "no-library");
            Directory.CreateDirectory(dir);
            foreach (string file in Directory.GetFiles(AppDomain.CurrentDomain.BaseDirectory)) {
                if (!Path.GetFileName(file).Contains("vorxcore")) File.Copy(file, Path.Combine(dir, Path.GetFileName(file)), true);
            }
            string assembly = Path.Combine(dir, Path.GetFileName(typeof(MisuseTests).Assembly.Location));
            string host = Process.GetCurrentProcess().MainModule.FileName;
            ProcessStartInfo info;
            if (Type.GetType("Mono.Runtime") != null) info = new ProcessStartInfo(host, "--debug \"" + assembly + "\" --create-a-client");
            else info = new ProcessStartInfo(host, "\"" + assembly + "\" --create-a-client");
            info.UseShellExecute = false;
            info.RedirectStandardOutput = true;
            info.WorkingDirectory = dir;
            info.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
            info.EnvironmentVariables.Remove("DYLD_LIBRARY_PATH");
            string path = info.EnvironmentVariables["PATH"] ?? "";
            info.EnvironmentVariables["PATH"] = string.Join(Path.PathSeparator.ToString(), path.Split(Path.PathSeparator).Where(d => {
                try {
                    return d.Length == 0 || !Directory.Exists(d) || Directory.GetFiles(d, "*vorxcore*").Length == 0;
                } catch (Exception) {
                    return true;
                }
            }));
            using (Process child = Process.Start(info)) {
                string output = child.StandardOutput.ReadToEnd();
                Check.True(child.WaitForExit(60000), "the child ends");
                return output.Trim();
            }
        }

        [Test]
        static void AMissingNativeLibraryIsNamedWithWhereToPutIt()
        {
            string message = CreateAClientWithoutTheLibrary();
            string first = RuntimeInformation.IsOSPlatform(OSPlatform.Windows) ? "vorxcore.dll beside the program's .exe"
                           : RuntimeInformation.IsOSPlatform(OSPlatform.OSX) ? "libvorxcore.dylib" : "libvorxcore.so";
            Check.True(message.StartsWith("The native library vorxcore was not found. Put it on "), "the message: " + message);
            Check.True(message.IndexOf(first) >= 0 && message.IndexOf(first) < message.IndexOf("("), "this platform's file first: " + message);
            foreach (string part in new[] {"vorxcore.dll", "libvorxcore.so", "LD_LIBRARY_PATH", "libvorxcore.dylib",
                                           "Assets/Plugins/x86_64/vorxcore.dll", "Assets/Plugins/x86_64/libvorxcore.so",
                                           "vorxcore.bundle", "Assets/Plugins/iOS"}) {
                Check.True(message.Contains(part), "names " + part + ": " + message);
            }
        }

        [Test]
        static void AnotherThreadGetsInvalidOperation()
        {
            using (var client = new Client()) {
                Exception useOutside = null, createOutside = null;
                var thread = new Thread(() => {
                    try { var x = client.IsActive; } catch (Exception e) { useOutside = e; }
                    try { new Client().Dispose(); } catch (Exception e) { createOutside = e; }
                });
                thread.Start();
                Check.True(thread.Join(60000), "the thread ends");
                Check.True(useOutside is InvalidOperationException, "use from another thread: " + useOutside);
                Check.True(createOutside is InvalidOperationException, "a client created on another thread: " + createOutside);
                Check.True(!client.IsActive, "the owner still uses it");
            }
        }

        // A handler's exception leaves the call that raised it, not the process.
        [Test]
        static void AHandlersExceptionComesOutOfPoll()
        {
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = ClientTests.Connected(server, out r)) {
                    server.Send(SentJoint.Skeleton(1, new SentJoint {Name = "Root", Transforms = new[] {"tx:0"}}));
                    server.Send('b');
                    int seen = 0;
                    client.FrameReceived += f => {
                        if (++seen == 1) throw new FormatException("from the handler");
                    };
                    server.Send(Packet.Frame(1, new[] {1f}, null));
                    server.Send(Packet.Frame(2, new[] {2f}, null));
                    FormatException thrown = null;
                    Check.True(Pump.Until(client, () => {
                        try { client.Poll(); } catch (FormatException e) { thrown = e; }
                        return thrown != null;
                    }), "the exception comes out");
                    Check.Equal("from the handler", thrown.Message, "the handler's exception");
                    Check.True(Pump.Until(client, () => r.Frames.Count == 2), "the next frame still arrives");
                    Check.Equal(2, r.Frames.Last().Number, "the next frame");
                }
            }
        }

        // The library forbids destroying a client inside its own callback; the
        // binding destroys it once the call returns.
        [Test]
        static void DisposeInsideItsOwnEventWaitsForTheCallToReturn()
        {
            foreach (string when in new[] {"frame", "closed"}) {
                using (var server = new ScriptedServer()) {
                    Recorder r;
                    Client client = ClientTests.Connected(server, out r);
                    server.Send(SentJoint.Skeleton(1, new SentJoint {Name = "Root", Transforms = new[] {"tx:0"}}));
                    server.Send('b');
                    int after = 0;
                    if (when == "frame") client.FrameReceived += f => { client.Dispose(); };
                    else client.ConnectionClosed += () => client.Dispose();
                    client.MarkReceived += (n, s) => ++after;
                    server.Send(Packet.Frame(1, new[] {1f}, null));
                    server.Send(new Packet('m').Char('s').I32(1).Str("late"));
                    if (when == "closed") server.CloseConnection();
                    bool disposed = false;
                    var clock = System.Diagnostics.Stopwatch.StartNew();
                    while (!disposed && clock.ElapsedMilliseconds < 60000) {
                        try { client.Poll(); } catch (ObjectDisposedException) { disposed = true; }
                        Thread.Sleep(1);
                    }
                    Check.True(disposed, when + ": disposed");
                    Check.Throws<ObjectDisposedException>(() => { var x = client.IsActive; }, when + ": after");
                    if (when == "frame") Check.Equal(0, after, "no event after the dispose");
                    using (var next = new Client()) Check.True(!next.IsActive, when + ": a new client works");
                }
            }
        }
    }
}
