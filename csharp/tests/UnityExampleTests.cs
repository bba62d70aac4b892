// The Unity example, compiled against stub UnityEngine types, driven as
// Unity would against vorx-sim.
using System;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Threading;
using UnityEngine;

namespace VorxTests
{
    static class UnityExampleTests
    {
        static void Message(object behaviour, string name)
        {
            behaviour.GetType().GetMethod(name, BindingFlags.Instance | BindingFlags.NonPublic).Invoke(behaviour, null);
        }

        static T Field<T>(object behaviour, string name)
        {
            return (T)behaviour.GetType().GetField(name, BindingFlags.Instance | BindingFlags.NonPublic).GetValue(behaviour);
        }

        static Func<bool> Moving(VorxSkeletonBehaviour b)
        {
            return () => b.transform.children.Count > 0 &&
                         b.transform.children.Any(c => c.localPosition.x != 0 || c.localPosition.y != 0 || c.localPosition.z != 0);
        }

        // Updates until done() holds; false after the deadline.
        static bool UpdateUntil(VorxSkeletonBehaviour b, Func<bool> done)
        {
            var clock = System.Diagnostics.Stopwatch.StartNew();
            while (!done()) {
                if (clock.ElapsedMilliseconds > 60000) return false;
                Message(b, "Update");
                Thread.Sleep(5);
            }
            return true;
        }

        static bool Near(Vector3 a, Vector3 b, float tolerance)
        {
            return Math.Abs(a.x - b.x) <= tolerance && Math.Abs(a.y - b.y) <= tolerance && Math.Abs(a.z - b.z) <= tolerance;
        }

        // q and -q are one rotation.
        static bool Near(Quaternion a, Quaternion b, float tolerance)
        {
            float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
            return 1 - Math.Abs(dot) <= tolerance;
        }

        static string Show(Vector3 v) { return "(" + v.x + ", " + v.y + ", " + v.z + ")"; }

        // Unity's hierarchy, fed the local positions and rotations, puts every
        // joint where the skeleton's forward kinematics does, in Unity's frame.
        static void CheckPose(VorxSkeletonBehaviour b, string what)
        {
            var skeleton = Field<Vorx.Skeleton>(b, "_skeleton");
            var joints = Field<UnityEngine.Transform[]>(b, "_joints");
            Check.Equal(skeleton.Joints.Count, joints.Length, what + ": a transform a joint");
            for (int j = 0; j < joints.Length; ++j) {
                int parent = skeleton.Joints[j].ParentIndex;
                Check.True(joints[j].parent == (parent < 0 ? b.transform : joints[parent]), what + ": " + skeleton.Joints[j].Name + "'s parent");
                Check.Equal(skeleton.Joints[j].Name, joints[j].gameObject.name, what + ": names");
            }
            var values = Field<float[]>(b, "_values");
            var positions = new float[3 * joints.Length];
            var rotations = new float[4 * joints.Length];
            skeleton.Pose(values, null, null, positions, rotations);
            float size = positions.Select(Math.Abs).Max() * b.scale;
            for (int j = 0; j < joints.Length; ++j) {
                Vector3 expected = VorxToUnity.Position(positions, j) * b.scale;
                Check.True(Near(joints[j].position, expected, 1e-4f * Math.Max(1, size)),
                           what + ": " + skeleton.Joints[j].Name + " at " + Show(joints[j].position) + ", expected " + Show(expected));
                Check.True(Near(joints[j].rotation, VorxToUnity.Rotation(rotations, j), 1e-5f), what + ": " + skeleton.Joints[j].Name + "'s rotation");
            }
        }

        [Test]
        static void TheBehaviourDrivesTheRotationsAndPositionsOfAHierarchy()
        {
            foreach (bool sampler in new[] {false, true}) {
                using (var sim = new SimProcess("--quiet")) {
                    var b = new VorxSkeletonBehaviour {host = sim.Address, scale = 0.5f, useSampler = sampler};
                    Message(b, "OnEnable");
                    Check.True(UpdateUntil(b, Moving(b)), "the joints move (sampler " + sampler + "): " + string.Join("; ", UnityEngine.Debug.Lines));
                    Check.Equal(1, b.transform.children.Count, "one root under the component");
                    var rotations = new float[4 * Field<UnityEngine.Transform[]>(b, "_joints").Length];
                    Field<Vorx.Skeleton>(b, "_skeleton").LocalRotations(Field<float[]>(b, "_values"), rotations);
                    Check.True(rotations.Where((v, k) => k % 4 != 3).Any(v => Math.Abs(v) > 0.01f), "the pose shown turns joints");
                    CheckPose(b, "sampler " + sampler);
                    Message(b, "OnDisable");
                    Check.Equal(0, b.transform.children.Count, "the joints go with the component");
                }
            }
        }

        // The server stops; another comes up on the same address with another
        // skeleton: the behaviour connects to it and shows that one.
        [Test]
        static void TheBehaviourConnectsAgainWhenTheServerComesBack()
        {
            string address;
            var b = new VorxSkeletonBehaviour {scale = 1f, useSampler = false, reconnectSeconds = 0.05f};
            using (var sim = new SimProcess("--quiet")) {
                address = sim.Address;
                b.host = address;
                Message(b, "OnEnable");
                Check.True(UpdateUntil(b, Moving(b)), "the first server's skeleton moves");
            }
            var client = Field<Vorx.Client>(b, "_client");
            Check.True(UpdateUntil(b, () => !client.IsActive), "the behaviour sees the server go");
            int lines = UnityEngine.Debug.Lines.Count;
            Check.True(UpdateUntil(b, () => UnityEngine.Debug.Lines.Count >= lines + 2), "it keeps trying while nothing listens");
            Check.True(UnityEngine.Debug.Lines.Skip(lines).All(l => l.Contains("Connection refused")), "refused: " + UnityEngine.Debug.Lines.Last());
            string clip = Path.Combine(Settings.DataDir, "cmu_small_clip_75f.bvh");
            int clipJoints = Bvh.Read(clip).Joints.Count;
            using (var sim = SimProcess.On(address, "--bvh", SimProcess.File(clip), "--quiet")) {
                Check.True(UpdateUntil(b, () => Field<UnityEngine.Transform[]>(b, "_joints").Length == clipJoints && Moving(b)()),
                           "the second server's skeleton moves: " + UnityEngine.Debug.Lines.Last());
                CheckPose(b, "after reconnecting");
            }
            Message(b, "OnDisable");
        }

        static Vector3[] LocalPositions(VorxSkeletonBehaviour b)
        {
            return Field<UnityEngine.Transform[]>(b, "_joints").Select(t => t.localPosition).ToArray();
        }

        // The hostile servers, one after the other on one address: one that
        // accepts and says nothing (told once, tried again), then one that
        // streams, stops in the middle of a frame and goes. No Update waits
        // for any of them, and the last pose stays while the server is away.
        [Test]
        static void TheBehaviourIsHeldByNoServer()
        {
            var b = new VorxSkeletonBehaviour {scale = 1f, useSampler = false, reconnectSeconds = 0.05f, headerTimeoutSeconds = 0.2f};
            using (var server = new ScriptedServer()) {
                b.host = server.Address;
                int lines = UnityEngine.Debug.Lines.Count;
                Message(b, "OnEnable");
                int accepted = 0;
                Check.True(UpdateUntil(b, () => {
                    if (server.Pending(0)) {
                        server.Accept();
                        ++accepted;
                    }
                    return accepted >= 4;
                }), "it tries again while the server says nothing");
                var told = UnityEngine.Debug.Lines.Skip(lines).ToList();
                Check.Equal(1, told.Count(l => l.Contains("No header from server within 0.2 s.")), "told once: " + string.Join("; ", told));
                Check.Equal(told.Count, told.Count(l => l.Contains("No header")), "nothing else told: " + string.Join("; ", told));

                // A server that answers.
                var values = new[] {1f, 2f, 3f};
                bool serving = false;
                Check.True(UpdateUntil(b, () => {
                    if (server.Pending(0)) {
                        server.Accept();
                        server.SendHeader();
                        server.Send('1');
                        server.Send(SentJoint.Skeleton(3, new SentJoint {Name = "Root", Transforms = new[] {"tx:0", "ty:1", "tz:2"}}));
                        server.Send('b');
                        server.Send(Packet.Frame(0, values, null));
                        serving = true;
                    }
                    return serving && Moving(b)();
                }), "the pose of the server that answers");
                Vector3[] pose = LocalPositions(b);
                Check.True(Near(pose[0], new Vector3(-1, 2, 3), 0), "the frame's pose: " + Show(pose[0]));

                // It stops in the middle of a frame.
                byte[] next = Packet.Frame(1, new[] {7f, 8f, 9f}, null).Framed();
                server.SendRaw(next.Take(next.Length / 2).ToArray());
                using (var rest = new Rest(server, next.Skip(next.Length / 2).ToArray())) {
                    for (int i = 0; i < 20; ++i) {
                        Message(b, "Update");
                        Thread.Sleep(5);
                    }
                    Check.True(!rest.Sent, "every Update returned while the server held the rest");
                }
                Check.True(LocalPositions(b).SequenceEqual(pose), "the last pose stays during the stall");

                // It goes.
                var client = Field<Vorx.Client>(b, "_client");
                server.CloseConnection();
                server.CloseListener();
                Check.True(UpdateUntil(b, () => !client.IsActive), "the behaviour sees the server go");
                for (int i = 0; i < 10; ++i) Message(b, "Update");
                Check.True(LocalPositions(b).SequenceEqual(pose), "the last pose stays while the server is away");
            }
            Message(b, "OnDisable");
        }

        // A server whose backlog is full never answers the connection: Update
        // goes on while the connect waits in the background, and its limit
        // is told.
        [Test]
        static void TheBehaviourIsNotHeldByAConnectThatIsNotAnswered()
        {
            using (var backlog = new FullBacklog()) {
                var b = new VorxSkeletonBehaviour {host = backlog.Address, connectTimeoutSeconds = 60f};
                Message(b, "OnEnable");
                for (int i = 0; i < 10; ++i) {
                    Message(b, "Update");
                    Thread.Sleep(5);
                }
                var connecting = Field<System.Threading.Tasks.Task>(b, "_connecting");
                Check.True(connecting != null && !connecting.IsCompleted, "every Update returned while the connect waited");
                Message(b, "OnDisable");

                b = new VorxSkeletonBehaviour {host = backlog.Address, connectTimeoutSeconds = 0.2f, reconnectSeconds = 0.05f};
                int lines = UnityEngine.Debug.Lines.Count;
                Message(b, "OnEnable");
                string timedOut = "Error connecting to " + backlog.Address + " on port 4161: Connection timed out (the connection took longer than 0.2 s)";
                Check.True(UpdateUntil(b, () => UnityEngine.Debug.Lines.Skip(lines).Any(l => l.Contains(timedOut))),
                           "the limit is told: " + string.Join("; ", UnityEngine.Debug.Lines.Skip(lines)));
                Message(b, "OnDisable");
            }
        }

        static Quaternion AxisAngle(double x, double y, double z, double degrees)
        {
            double n = Math.Sqrt(x * x + y * y + z * z), h = degrees * Math.PI / 360;
            double s = Math.Sin(h) / n;
            return new Quaternion((float)(x * s), (float)(y * s), (float)(z * s), (float)Math.Cos(h));
        }

        // The conversion is a mirror (Unity's frame is left-handed) in x (both
        // y up), and it maps rotations and points alike: turning a point and
        // then converting both gives what Unity's own product gives.
        [Test]
        static void TheConversionToUnitysFrameMirrorsXAndKeepsRotationsWithTheirPoints()
        {
            Vector3 x = VorxToUnity.Position(new[] {1f, 0f, 0f}, 0), y = VorxToUnity.Position(new[] {0f, 1f, 0f}, 0),
                    z = VorxToUnity.Position(new[] {0f, 0f, 1f}, 0);
            Check.True(Near(x, new Vector3(-1, 0, 0), 0) && Near(y, new Vector3(0, 1, 0), 0) && Near(z, new Vector3(0, 0, 1), 0), "x mirrored");
            var random = new Random(7);
            for (int i = 0; i < 200; ++i) {
                Quaternion q = AxisAngle(random.NextDouble() - 0.5, random.NextDouble() - 0.5, random.NextDouble() - 0.5, 360 * random.NextDouble() - 180);
                Quaternion r = AxisAngle(random.NextDouble() - 0.5, random.NextDouble() - 0.5, random.NextDouble() - 0.5, 360 * random.NextDouble() - 180);
                var v = new Vector3((float)random.NextDouble() * 4 - 2, (float)random.NextDouble() * 4 - 2, (float)random.NextDouble() * 4 - 2);
                Vector3 turned = q * v;
                Vector3 viaUnity = VorxToUnity.Rotation(new[] {q.x, q.y, q.z, q.w}, 0) * VorxToUnity.Position(new[] {v.x, v.y, v.z}, 0);
                Check.True(Near(viaUnity, VorxToUnity.Position(new[] {turned.x, turned.y, turned.z}, 0), 1e-5f), "a point turned, case " + i);
                Quaternion product = q * r;
                Quaternion unityProduct = VorxToUnity.Rotation(new[] {q.x, q.y, q.z, q.w}, 0) * VorxToUnity.Rotation(new[] {r.x, r.y, r.z, r.w}, 0);
                Check.True(Near(unityProduct, VorxToUnity.Rotation(new[] {product.x, product.y, product.z, product.w}, 0), 1e-5f), "a product, case " + i);
            }
        }
    }
}
