// What the tests share besides the protocol: vorx-sim as a child process,
// the runner's settings, checks.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace VorxTests
{
    // vorx-sim on a loopback address of its own, stopped by Dispose.
    //
    // On Windows (under Wine: the tools are Linux programs) Wine starts it
    // but neither connects its output nor gives a handle to it, so a shell
    // runs it with its output in a file and writes its process id, then a
    // mark when it has ended; kill stops it. It is given the Linux names of
    // files.
    sealed class SimProcess : IDisposable
    {
        static readonly bool ThroughWine = RuntimeInformation.IsOSPlatform(OSPlatform.Windows);
        static int _count;

        public readonly string Address;
        readonly Process _process;
        readonly StringBuilder _log = new StringBuilder();
        bool _ended;
        // Under Wine: the files of the shell that runs it.
        readonly string _logFile, _pidFile, _endFile;

        public SimProcess(params string[] options) : this(Loopback.NextAddress(), options) {}

        // On an address of this process's, used before.
        public static SimProcess On(string address, params string[] options)
        {
            return new SimProcess(address, options);
        }

        // A file's name for the simulator: under Wine, Z: is the Linux root.
        static string LinuxPath(string path)
        {
            if (ThroughWine && path.Length > 2 && char.ToUpperInvariant(path[0]) == 'Z' && path[1] == ':')
                path = path.Substring(2).Replace('\\', '/');
            return path;
        }

        // A file as an argument of the simulator.
        public static string File(string path)
        {
            return "\"" + LinuxPath(path) + "\"";
        }

        SimProcess(string address, string[] options)
        {
            Address = address;
            string arguments = "--bind " + Address + " " + string.Join(" ", options);
            ProcessStartInfo info;
            if (ThroughWine) {
                string stem = Path.Combine(Settings.TempDir, "sim-" + ++_count);
                _logFile = stem + ".log";
                _pidFile = stem + ".pid";
                _endFile = stem + ".end";
                string script = "exec </dev/null >/dev/null 2>&1; " +
                                "\\\"$0\\\" \\\"$@\\\" >" + File(_logFile).Replace("\"", "\\\"") + " 2>&1 & " +
                                "echo $! >" + File(_pidFile + ".part").Replace("\"", "\\\"") + "; " +
                                "mv " + File(_pidFile + ".part").Replace("\"", "\\\"") + " " + File(_pidFile).Replace("\"", "\\\"") + "; " +
                                "wait; : >" + File(_endFile).Replace("\"", "\\\"");
                info = new ProcessStartInfo("/bin/sh", "-c \"" + script + "\" " + File(Settings.SimPath) + " " + arguments);
            } else {
                info = new ProcessStartInfo(Settings.SimPath, arguments);
                info.RedirectStandardError = true;
                info.RedirectStandardOutput = true;
            }
            info.UseShellExecute = false;
            // A sanitizer runtime preloaded for this process is not the one
            // vorx-sim carries.
            info.EnvironmentVariables.Remove("LD_PRELOAD");
            _process = new Process {StartInfo = info};
            if (!ThroughWine) {
                _process.ErrorDataReceived += (sender, e) => {
                    lock (_log) {
                        if (e.Data == null) _ended = true;
                        else _log.AppendLine(e.Data);
                    }
                };
                _process.OutputDataReceived += (sender, e) => {};
            }
            _process.Start();
            if (!ThroughWine) {
                _process.BeginErrorReadLine();
                _process.BeginOutputReadLine();
            }
            var clock = Stopwatch.StartNew();
            while (!Log.Contains("listening on") || (ThroughWine && !System.IO.File.Exists(_pidFile))) {
                if (clock.ElapsedMilliseconds > 60000 || Ended) {
                    Dispose();
                    throw new Exception("vorx-sim did not start listening: " + Log);
                }
                Thread.Sleep(10);
            }
        }

        public string Log
        {
            get {
                if (!ThroughWine) lock (_log) return _log.ToString();
                try {
                    using (var stream = new FileStream(_logFile, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
                    using (var reader = new StreamReader(stream)) return reader.ReadToEnd();
                } catch (IOException) {
                    return "";
                }
            }
        }

        bool Ended
        {
            get {
                if (ThroughWine) return System.IO.File.Exists(_endFile);
                lock (_log) return _ended;
            }
        }

        public void Dispose()
        {
            if (ThroughWine) {
                string pid = System.IO.File.Exists(_pidFile) ? System.IO.File.ReadAllText(_pidFile).Trim() : null;
                if (pid != null && !Ended) {
                    // Wine may give no Process object for a Linux program.
                    // SIGINT, which a Windows simulator gets as Ctrl-C and
                    // closes its connections on: ended outright by SIGTERM,
                    // its sockets may stay open in wineserver.
                    Process kill = Process.Start(new ProcessStartInfo("/bin/kill", "-INT " + pid) {UseShellExecute = false});
                    if (kill != null) kill.Dispose();
                }
                var clock = Stopwatch.StartNew();
                while (pid != null && !Ended && clock.ElapsedMilliseconds < 60000) Thread.Sleep(10);
            } else {
                if (!_process.HasExited) _process.Kill();
                _process.WaitForExit(60000);
            }
            _process.Dispose();
        }
    }

    static class Settings
    {
        public static string SimPath;
        public static string DataDir;
        public static string TempDir;
    }

    class TestFailure : Exception
    {
        public TestFailure(string message) : base(message) {}
    }

    static class Check
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new TestFailure(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new TestFailure(what + ": expected " + Show(expected) + ", got " + Show(actual));
        }

        public static void Sequence<T>(IList<T> expected, IList<T> actual, string what)
        {
            int n = Math.Max(expected.Count, actual.Count);
            for (int i = 0; i < n; ++i) {
                if (i >= expected.Count || i >= actual.Count || !EqualityComparer<T>.Default.Equals(expected[i], actual[i]))
                    throw new TestFailure(what + ": differ at " + i + "\n  expected: " + string.Join(" | ", expected) +
                                          "\n  got:      " + string.Join(" | ", actual));
            }
        }

        public static E Throws<E>(Action action, string what) where E : Exception
        {
            try {
                action();
            } catch (E e) {
                if (e.GetType() != typeof(E) && !(typeof(E) == typeof(ArgumentException)))
                    throw new TestFailure(what + ": threw " + e.GetType().Name + " instead of " + typeof(E).Name);
                return e;
            } catch (Exception e) {
                throw new TestFailure(what + ": threw " + e.GetType().Name + " (" + e.Message + ") instead of " + typeof(E).Name);
            }
            throw new TestFailure(what + ": threw nothing, expected " + typeof(E).Name);
        }

        static string Show<T>(T v)
        {
            return v == null ? "null" : "\"" + v + "\"";
        }
    }

    static class Pump
    {
        // Polls until done() holds; false after the deadline.
        public static bool Until(Vorx.Client client, Func<bool> done, int milliseconds = 60000)
        {
            var clock = Stopwatch.StartNew();
            while (!done()) {
                if (clock.ElapsedMilliseconds > milliseconds) return false;
                if (client.IsActive) client.Poll(1000);
                if (!done()) Thread.Sleep(1);
            }
            return true;
        }
    }
}
