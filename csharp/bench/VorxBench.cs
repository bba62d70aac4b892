// The managed figures of scripts/bench: the cost of a frame on the managed
// path, the managed bytes it allocates, the longest Poll while a server
// stalls in the middle of a packet, WorldPositions and Pose. A scripted
// server on loopback sends frames in batches; only the time and allocations
// inside Poll count. Usage: mono VorxBench.exe [--quick] [--rounds N]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using VorxTests;

static class VorxBench
{
    // The ratio of the binding over the C library, before it moved onto the
    // core (1.156 on 2027-01-05): the managed share of a frame may not grow.
    const double FramePathRatio = 1.16;

    static double Median(List<double> values)
    {
        var sorted = values.OrderBy(v => v).ToList();
        return sorted[sorted.Count / 2];
    }

    // The columns of the C++ table.
    static void Row(string what, string ours, string baseline, string ratio, string range, string target)
    {
        Console.WriteLine("{0,-63}{1,8} {2,12} {3,8}  {4,-15}  {5}", what, ours, baseline, ratio, range, target);
    }

    // One Poll's duration in seconds.
    static double TimedPoll(Vorx.Client client)
    {
        long start = Stopwatch.GetTimestamp();
        client.Poll();
        return (Stopwatch.GetTimestamp() - start) / (double)Stopwatch.Frequency;
    }

    static string RuntimeName()
    {
        Type mono = Type.GetType("Mono.Runtime");
        var name = mono == null ? null : mono.GetMethod("GetDisplayName", System.Reflection.BindingFlags.NonPublic | System.Reflection.BindingFlags.Static);
        return name != null ? "Mono " + name.Invoke(null, null) : ".NET " + Environment.Version;
    }

    static int Main(string[] args)
    {
        int rounds = 5, frames = 100000;
        for (int i = 0; i < args.Length; ++i) {
            if (args[i] == "--quick") {
                rounds = 1;
                frames = 10000;
            } else if (args[i] == "--rounds" && i + 1 < args.Length) {
                rounds = int.Parse(args[++i]);
            }
        }
        const int channels = 60;
        int stalledPolls = rounds == 1 ? 2000 : 20000;
        var ours = new List<double>();
        var baseline = new List<double>();
        var ratios = new List<double>();
        long bytes = 0;
        int counted = 0;
        using (var withHandler = new FrameFeed(channels))
        using (var without = new FrameFeed(channels, handler: false)) {
            for (int r = 0; r < rounds; ++r) {
                double s1, s2;
                long b = withHandler.Run(frames, out s1);
                without.Run(frames, out s2);
                ours.Add(s1 / frames * 1e6);
                baseline.Add(s2 / frames * 1e6);
                ratios.Add(s1 / s2);
                if (b >= 0) {
                    bytes += b;
                    counted += frames;
                }
            }
            Console.WriteLine();
            Row("what", "ours", "baseline", "ratio", "ratio min..max", "target");
            Row("managed frame path, " + channels + " channels (us a frame)", Median(ours).ToString("F3"),
                Median(baseline).ToString("F3"), Median(ratios).ToString("F3"),
                ratios.Min().ToString("F3") + ".." + ratios.Max().ToString("F3"),
                Median(ratios) <= FramePathRatio ? "<= " + FramePathRatio + "x  met" : "<= " + FramePathRatio + "x  MISSED");
            if (counted > 0) {
                double per10k = bytes * 10000.0 / counted;
                Row("managed bytes allocated per 10000 frames", per10k.ToString("F1"), "-", "-", "-",
                    per10k == 0 ? "0         met" : "0         MISSED");
            } else {
                Row("managed bytes allocated per 10000 frames", "n/a", "-", "-", "-", "(not counted by this runtime)");
            }

            // The server stops in the middle of a frame, then sends the rest a
            // byte at a time: no poll waits for it.
            double longest = 0;
            byte[] frame = Packet.Frame(1, new float[channels], new[] {1, 2, 3, 4}).Framed();
            for (int r = 0; r < rounds; ++r) {
                int before = withHandler.Received;
                withHandler.Server.SendRaw(frame.Take(frame.Length / 2).ToArray());
                for (int i = 0; i < stalledPolls; ++i) longest = Math.Max(longest, TimedPoll(withHandler.Client));
                for (int k = frame.Length / 2; k < frame.Length; ++k) {
                    withHandler.Server.SendRaw(new[] {frame[k]});
                    longest = Math.Max(longest, TimedPoll(withHandler.Client));
                }
                var clock = Stopwatch.StartNew();
                while (withHandler.Received == before && clock.ElapsedMilliseconds < 60000) withHandler.Client.Poll();
                if (withHandler.Received != before + 1) throw new Exception("the stalled frame did not complete");
            }
            Row("longest Poll while the server stalls mid-packet (us)", (longest * 1e6).ToString("F1"), "-", "-", "-",
                longest <= 1e-3 ? "1000      met" : "1000      MISSED");

            Vorx.Skeleton skeleton = withHandler.Skeleton;
            var values = new float[skeleton.ChannelCount];
            for (int i = 0; i < values.Length; ++i) values[i] = 10f + i;
            var positions = new float[3 * skeleton.Joints.Count];
            var perCall = new List<double>();
            int calls = rounds == 1 ? 20000 : 200000;
            for (int r = 0; r < rounds; ++r) {
                var clock = Stopwatch.StartNew();
                for (int i = 0; i < calls; ++i) skeleton.WorldPositions(values, positions);
                perCall.Add(clock.Elapsed.TotalSeconds / calls * 1e6);
            }
            Row("WorldPositions, " + skeleton.Joints.Count + " joints (us a call)", Median(perCall).ToString("F3"), "-", "-", "-", "-");
            // What the Unity example asks for each frame, and the world values too.
            int n = skeleton.Joints.Count;
            float[] localPositions = new float[3 * n], localRotations = new float[4 * n], worldRotations = new float[4 * n];
            perCall.Clear();
            for (int r = 0; r < rounds; ++r) {
                var clock = Stopwatch.StartNew();
                for (int i = 0; i < calls; ++i) skeleton.Pose(values, localPositions, localRotations, positions, worldRotations);
                perCall.Add(clock.Elapsed.TotalSeconds / calls * 1e6);
            }
            Row("Pose, local and world, " + n + " joints (us a call)", Median(perCall).ToString("F3"), "-", "-", "-", "-");
        }
        Console.WriteLine("  note, C# rows: " + RuntimeName() + "; " + rounds + " rounds of " + frames +
                          " frames sent in batches of 50 by a scripted server on loopback; only the time and allocations inside Poll count");
        Console.WriteLine("  note, managed frame path: baseline: the same frames with no FrameReceived handler (the read, the core's work and the crossing into it)");
        Console.WriteLine("  note, stalled Poll: " + rounds + " times half a frame, " + stalledPolls + " polls, then the rest a byte at a time, a poll after each; the longest of all those polls");
        return 0;
    }
}
