// The managed figures of scripts/bench: the cost of a frame on the managed
// path, the managed bytes it allocates, and WorldPositions. A scripted
// server on loopback sends frames in batches; only the time and allocations
// inside Poll count. Usage: mono VorxBench.exe [--quick] [--rounds N]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using VorxTests;

static class VorxBench
{
    static double Median(List<double> values)
    {
        var sorted = values.OrderBy(v => v).ToList();
        return sorted[sorted.Count / 2];
    }

    static void Row(string what, string ours, string baseline, string ratio, string target)
    {
        Console.WriteLine("    {0,-60} {1,10} {2,12} {3,8}  {4,-14}  {5}", what, ours, baseline, ratio, "-", target);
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
            Console.WriteLine("    C# binding on " + RuntimeName() + ", " + rounds + " rounds, " + frames + " frames a round");
            Console.WriteLine("    {0,-60} {1,10} {2,12} {3,8}  {4,-14}  {5}", "what", "ours", "baseline", "ratio", "ratio min..max", "target");
            Console.WriteLine("    {0,-60} {1,10:F3} {2,12:F3} {3,8:F3}  {4,-14}  {5}",
                              "managed frame path, " + channels + " channels (us a frame)", Median(ours), Median(baseline),
                              Median(ratios), ratios.Min().ToString("F2") + ".." + ratios.Max().ToString("F2"), "-");
            if (counted > 0) {
                double per10k = bytes * 10000.0 / counted;
                Console.WriteLine("    {0,-60} {1,10:F1} {2,12} {3,8}  {4,-14}  {5}", "managed bytes allocated per 10000 frames", per10k,
                                  "-", "-", "-", per10k == 0 ? "0         met" : "0         MISSED");
            } else {
                Row("managed bytes allocated per 10000 frames", "n/a", "-", "-", "this runtime does not count them");
            }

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
            Console.WriteLine("    {0,-60} {1,10:F3} {2,12} {3,8}  {4,-14}  {5}",
                              "WorldPositions, " + skeleton.Joints.Count + " joints (us a call)", Median(perCall), "-", "-", "-", "-");
        }
        Console.WriteLine();
        Console.WriteLine("    baseline of the frame path: the same frames with no FrameReceived handler (the library's own");
        Console.WriteLine("    work and the crossing into managed code); ours adds the copy of the values and the event.");
        return 0;
    }
}
