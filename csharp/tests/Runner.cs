// Runs every method marked [Test] and ends with "N passed, M failed".
// Usage: mono VorxTests.exe --sim PATH --data DIR [--temp DIR] [PART OF A NAME...]
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;

namespace VorxTests
{
    [AttributeUsage(AttributeTargets.Method)]
    sealed class TestAttribute : Attribute {}

    static class Runner
    {
        static int Main(string[] args)
        {
            // The child of MisuseTests' missing-library test.
            if (args.Length == 1 && args[0] == "--create-a-client") {
                try {
                    new Vorx.Client().Dispose();
                    Console.WriteLine("no exception");
                } catch (DllNotFoundException e) {
                    Console.WriteLine(e.Message);
                }
                return 0;
            }
            var only = new List<string>();
            string temp = Path.GetTempPath();
            for (int i = 0; i < args.Length; ++i) {
                if (args[i] == "--sim" && i + 1 < args.Length) Settings.SimPath = args[++i];
                else if (args[i] == "--data" && i + 1 < args.Length) Settings.DataDir = args[++i];
                else if (args[i] == "--temp" && i + 1 < args.Length) temp = args[++i];
                else only.Add(args[i]);
            }
            // Process ids repeat between Wine prefixes: the name takes a GUID too.
            Settings.TempDir = Path.Combine(temp, "vorx-csharp-test-" + System.Diagnostics.Process.GetCurrentProcess().Id + "-" +
                                                      Guid.NewGuid().ToString("N").Substring(0, 8));
            Directory.CreateDirectory(Settings.TempDir);
            var tests = typeof(Runner).Assembly.GetTypes()
                            .SelectMany(t => t.GetMethods(BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic))
                            .Where(m => m.GetCustomAttributes(typeof(TestAttribute), false).Length > 0)
                            .Where(m => only.Count == 0 || only.Any(o => (m.DeclaringType.Name + "." + m.Name).Contains(o)))
                            .OrderBy(m => m.DeclaringType.Name + "." + m.Name)
                            .ToList();
            int passed = 0, failed = 0;
            foreach (MethodInfo test in tests) {
                string name = test.DeclaringType.Name + "." + test.Name;
                try {
                    test.Invoke(null, null);
                    ++passed;
                    Console.WriteLine("ok   " + name);
                } catch (TargetInvocationException e) {
                    ++failed;
                    Exception inner = e.InnerException;
                    Console.WriteLine("FAIL " + name + ": " + (inner is TestFailure ? inner.Message : inner.ToString()));
                }
            }
            try {
                Directory.Delete(Settings.TempDir, true);
            } catch (IOException) {
            }
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 && passed > 0 ? 0 : 1;
        }
    }
}
