// Minimal C# client: connects to the host given on the command line, prints
// the skeleton, asks for streaming once the server is on-line, and prints a
// line per second of frames until the connection closes.
//
//     mono VorxExample.exe 127.0.0.1
using System;
using System.Diagnostics;
using System.Threading;

static class VorxExample
{
    static int Main(string[] args)
    {
        if (args.Length != 1) {
            Console.Error.WriteLine("usage: VorxExample HOST");
            return 2;
        }
        using (var client = new Vorx.Client()) {
            long frames = 0;
            int lastFrame = 0;
            client.ErrorOccurred += message => Console.Error.WriteLine("error: " + message);
            client.ConnectionEstablished += () => Console.WriteLine("connected");
            client.SkeletonChanged += skeleton => {
                Console.WriteLine("skeleton: " + skeleton.Joints.Count + " joints, " + skeleton.ChannelCount + " channels");
                foreach (Vorx.Joint joint in skeleton.Joints)
                    Console.WriteLine("  " + joint.Name + " (parent " + joint.Parent + "), " + joint.Transforms.Count + " channels");
            };
            client.OnLineChanged += onLine => {
                Console.WriteLine("server " + (onLine ? "on-line" : "off-line"));
                if (onLine) client.BeginStreaming();
            };
            // frame.Values is reused for the next frame: copy what you keep.
            client.FrameReceived += frame => {
                ++frames;
                lastFrame = frame.Number;
            };
            try {
                client.Connect(args[0]);
            } catch (Vorx.VorxConnectException e) {
                Console.Error.WriteLine("error: " + e.Message);
                return 1;
            }
            var second = Stopwatch.StartNew();
            // Active until the connection closes, also when the server's header
            // is bad (which reports an error but no closing).
            while (client.IsActive) {
                // Drain everything that has arrived, then do the application's work.
                client.Poll();
                if (second.ElapsedMilliseconds >= 1000) {
                    second.Restart();
                    Console.WriteLine(frames + " frames, last " + lastFrame);
                    frames = 0;
                }
                Thread.Sleep(5);
            }
        }
        return 0;
    }
}
