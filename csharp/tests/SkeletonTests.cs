// Forward kinematics: small cases worked by hand, and BVH clips streamed by
// vorx-sim against the independent reading in BvhReference.cs.
using System;
using System.IO;
using System.Linq;
using Vorx;

namespace VorxTests
{
    static class SkeletonTests
    {
        static Skeleton Receive(params SentJoint[] joints)
        {
            int channels = joints.SelectMany(j => j.Transforms).Select(t => int.Parse(t.Substring(3))).Where(c => c < 32768).DefaultIfEmpty(-1).Max() + 1;
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = ClientTests.Connected(server, out r)) {
                    server.Send(SentJoint.Skeleton(channels, joints));
                    Check.True(Pump.Until(client, () => r.Skeletons.Count == 1), "skeleton");
                    return r.Skeletons[0];
                }
            }
        }

        static string Show(float[] p)
        {
            return string.Join(" ", p.Select(v => (Math.Round(v, 4) + 0.0).ToString(System.Globalization.CultureInfo.InvariantCulture)));
        }

        [Test]
        static void WorldPositionsOfSmallSkeletonsWorkedByHand()
        {
            var cases = new[] {
                // A base rotation of 90 degrees about z turns the child's offset.
                new {Joints = new[] {new SentJoint {Name = "R", Transforms = new[] {"rz:0"}, BaseTranslation = new[] {1f, 2f, 3f}, BaseRotation = new[] {0f, 0f, 90f}},
                                     new SentJoint {Name = "C", Parent = "R", BaseTranslation = new[] {1f, 0f, 0f}}},
                     Values = new[] {0f}, Expected = "1 2 3 1 3 3"},
                // ... and a channel turns it further.
                new {Joints = new[] {new SentJoint {Name = "R", Transforms = new[] {"rz:0"}, BaseTranslation = new[] {1f, 2f, 3f}, BaseRotation = new[] {0f, 0f, 90f}},
                                     new SentJoint {Name = "C", Parent = "R", BaseTranslation = new[] {1f, 0f, 0f}}},
                     Values = new[] {90f}, Expected = "1 2 3 0 2 3"},
                // Order "xyz": R(z) R(y) R(x), x applied first: (0,1,0) -> (0,0,1) -> (0,0,1).
                new {Joints = new[] {new SentJoint {Name = "R", Order = "xyz", Transforms = new[] {"rx:0", "rz:1"}},
                                     new SentJoint {Name = "C", Parent = "R", BaseTranslation = new[] {0f, 1f, 0f}}},
                     Values = new[] {90f, 90f}, Expected = "0 0 0 0 0 1"},
                // Order "zyx": x applied last: (0,1,0) -> (-1,0,0) -> (-1,0,0).
                new {Joints = new[] {new SentJoint {Name = "R", Order = "zyx", Transforms = new[] {"rx:0", "rz:1"}},
                                     new SentJoint {Name = "C", Parent = "R", BaseTranslation = new[] {0f, 1f, 0f}}},
                     Values = new[] {90f, 90f}, Expected = "0 0 0 -1 0 0"},
                // Translation channels add to the base translation; the last
                // transform of a kind wins; a channel not in the frame, or
                // negative, counts as 0.
                new {Joints = new[] {new SentJoint {Name = "R", Transforms = new[] {"tx:0", "tx:1", "ty:5", "tz:65535"}, BaseTranslation = new[] {1f, 1f, 1f}}},
                     Values = new[] {7f, 2f}, Expected = "3 1 1"},
                // A child listed before its parent, and a parent name no joint has.
                new {Joints = new[] {new SentJoint {Name = "C", Parent = "R", BaseTranslation = new[] {0f, 1f, 0f}},
                                     new SentJoint {Name = "R", BaseTranslation = new[] {5f, 0f, 0f}},
                                     new SentJoint {Name = "O", Parent = "Nobody", BaseTranslation = new[] {0f, 0f, 2f}}},
                     Values = new float[0], Expected = "5 1 0 5 0 0 0 0 2"},
            };
            foreach (var c in cases) {
                Skeleton s = Receive(c.Joints);
                var positions = new float[3 * s.Joints.Count];
                s.WorldPositions(c.Values, positions);
                Check.Equal(c.Expected, Show(positions), string.Join(",", c.Joints.Select(j => j.Name + ":" + j.Order)));
            }
        }

        // x y z w to four places, the sign chosen as the binding does (w >= 0)
        // and, for a half turn, with the first non-zero component positive.
        static string ShowRotations(float[] q)
        {
            var parts = new System.Collections.Generic.List<string>();
            for (int j = 0; j < q.Length / 4; ++j) {
                var r = q.Skip(4 * j).Take(4).Select(v => Math.Round(v, 4) + 0.0).ToArray();
                double first = r.First(v => v != 0);
                if (r[3] == 0 && first < 0) r = r.Select(v => -v + 0.0).ToArray();
                parts.Add(string.Join(" ", r.Select(v => v.ToString(System.Globalization.CultureInfo.InvariantCulture))));
            }
            return string.Join(" | ", parts);
        }

        [Test]
        static void RotationsOfSmallSkeletonsWorkedByHand()
        {
            const string quarterZ = "0 0 0.7071 0.7071";
            var cases = new[] {
                // A quarter turn about z; the child adds none of its own.
                new {Joints = new[] {new SentJoint {Name = "R", Transforms = new[] {"rz:0"}},
                                     new SentJoint {Name = "C", Parent = "R", BaseTranslation = new[] {1f, 0f, 0f}}},
                     Values = new[] {90f}, Local = quarterZ + " | 0 0 0 1", World = quarterZ + " | " + quarterZ},
                // Half turns about each axis, either way round: the matrix's
                // trace is -1 and each diagonal term leads once.
                new {Joints = new[] {new SentJoint {Name = "X", Transforms = new[] {"rx:0"}}, new SentJoint {Name = "Y", Transforms = new[] {"ry:1"}},
                                     new SentJoint {Name = "Z", Transforms = new[] {"rz:2"}}, new SentJoint {Name = "W", Transforms = new[] {"rx:3"}}},
                     Values = new[] {180f, 180f, -180f, -180f}, Local = "1 0 0 0 | 0 1 0 0 | 0 0 1 0 | 1 0 0 0", World = "1 0 0 0 | 0 1 0 0 | 0 0 1 0 | 1 0 0 0"},
                // The base rotation, then the channel: a half turn in all.
                new {Joints = new[] {new SentJoint {Name = "R", Transforms = new[] {"rz:0"}, BaseRotation = new[] {0f, 0f, 90f}}},
                     Values = new[] {90f}, Local = "0 0 1 0", World = "0 0 1 0"},
                // Order "xyz" is R(z) R(x), "zyx" R(x) R(z).
                new {Joints = new[] {new SentJoint {Name = "R", Order = "xyz", Transforms = new[] {"rx:0", "rz:1"}}},
                     Values = new[] {90f, 90f}, Local = "0.5 0.5 0.5 0.5", World = "0.5 0.5 0.5 0.5"},
                new {Joints = new[] {new SentJoint {Name = "R", Order = "zyx", Transforms = new[] {"rx:0", "rz:1"}}},
                     Values = new[] {90f, 90f}, Local = "0.5 -0.5 0.5 0.5", World = "0.5 -0.5 0.5 0.5"},
                // A child's world rotation is its parent's, then its own: R(z) R(x).
                new {Joints = new[] {new SentJoint {Name = "R", Transforms = new[] {"rz:0"}},
                                     new SentJoint {Name = "C", Parent = "R", Transforms = new[] {"rx:1"}}},
                     Values = new[] {90f, 90f}, Local = quarterZ + " | 0.7071 0 0 0.7071", World = quarterZ + " | 0.5 0.5 0.5 0.5"},
            };
            foreach (var c in cases) {
                Skeleton s = Receive(c.Joints);
                var local = new float[4 * s.Joints.Count];
                var world = new float[4 * s.Joints.Count];
                s.LocalRotations(c.Values, local);
                s.WorldRotations(c.Values, world);
                string what = string.Join(",", c.Joints.Select(j => j.Name + ":" + j.Order));
                Check.Equal(c.Local, ShowRotations(local), what + " local");
                Check.Equal(c.World, ShowRotations(world), what + " world");
            }
            Skeleton any = Receive(new SentJoint {Name = "R"});
            Check.Throws<ArgumentException>(() => any.Pose(new float[0], null, new float[3], null, null), "rotations need 4 floats a joint");
            Check.Throws<ArgumentNullException>(() => any.LocalRotations(new float[0], null), "null rotations");
        }

        // A cycle of parents is cut at one joint, which becomes a root, and
        // ParentIndex says so: the parents always form a tree.
        [Test]
        static void ACycleOfParentsIsCutIntoATree()
        {
            Skeleton s = Receive(new SentJoint {Name = "A", Parent = "B", BaseTranslation = new[] {1f, 0f, 0f}},
                                 new SentJoint {Name = "B", Parent = "A", BaseTranslation = new[] {0f, 2f, 0f}},
                                 new SentJoint {Name = "S", Parent = "S", BaseTranslation = new[] {0f, 0f, 3f}});
            Check.Sequence(new[] {-1, 0, -1}, s.Joints.Select(j => j.ParentIndex).ToList(), "parents");
            Check.Sequence(new[] {"B", "A", "S"}, s.Joints.Select(j => j.Parent).ToList(), "the names as sent");
            var positions = new float[9];
            s.WorldPositions(new float[0], positions);
            Check.Equal("1 0 0 1 2 0 0 0 3", Show(positions), "positions");
            // A joint under a cycle is in none: it keeps its parent.
            s = Receive(new SentJoint {Name = "Under", Parent = "B", BaseTranslation = new[] {0f, 1f, 0f}},
                        new SentJoint {Name = "B", Parent = "C", BaseTranslation = new[] {10f, 0f, 0f}},
                        new SentJoint {Name = "C", Parent = "B"});
            Check.Sequence(new[] {1, -1, 1}, s.Joints.Select(j => j.ParentIndex).ToList(), "under a cycle: parents");
            s.WorldPositions(new float[0], positions);
            Check.Equal("10 1 0 10 0 0 10 0 0", Show(positions), "under a cycle: positions");
        }

        // Parents are found by the bytes of their names: two roots whose
        // names are not UTF-8 and differ in one byte are told apart.
        [Test]
        static void ParentsAreFoundByTheBytesOfTheirNames()
        {
            byte[] first = {(byte)'A', 0xE9}, second = {(byte)'A', 0xE8};
            Skeleton s = Receive(new SentJoint {NameBytes = first, Transforms = new[] {"tx:0"}},
                                 new SentJoint {NameBytes = second, BaseTranslation = new[] {10f, 0f, 0f}},
                                 new SentJoint {Name = "C", ParentBytes = second, BaseTranslation = new[] {0f, 1f, 0f}});
            Check.Sequence(new[] {-1, -1, 1}, s.Joints.Select(j => j.ParentIndex).ToList(), "parents");
            var positions = new float[9];
            s.WorldPositions(new float[] {5}, positions);
            Check.Equal("5 0 0 10 0 0 10 1 0", Show(positions), "positions");
        }

        // The 3x3 matrix of unit quaternion 4 j .. 4 j + 3 (x y z w), for
        // column vectors.
        static double[,] Matrix(float[] q, int j)
        {
            double x = q[4 * j], y = q[4 * j + 1], z = q[4 * j + 2], w = q[4 * j + 3];
            return new[,] {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
        }

        static double MatrixError(double[,] a, double[,] b)
        {
            double worst = 0;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) worst = Math.Max(worst, Math.Abs(a[r, c] - b[r, c]));
            return worst;
        }

        const string MixedOrders = @"HIERARCHY
ROOT Pelvis
{
  OFFSET 1 2 3
  CHANNELS 6 Xposition Yposition Zposition Yrotation Xrotation Zrotation
  JOINT Spine
  {
    OFFSET 0 10 0.5
    CHANNELS 3 Xrotation Zrotation Yrotation
    JOINT Head
    {
      OFFSET 0 8 0
      CHANNELS 2 Zrotation Xrotation
      End Site
      {
        OFFSET 0 3 1
      }
    }
  }
  JOINT Leg
  {
    OFFSET -2 -1 0
    CHANNELS 4 Xposition Zrotation Yrotation Xrotation
    End Site
    {
      OFFSET 0 -9 0
    }
  }
}
MOTION
Frames: 3
Frame Time: 0.01
0.5 90 -3 30 -45 60 10 20 -170 35 -80 1.25 15 25 -35
-4 91 2 -120 10 5 -60 75 33 -10 44 -2 90 -90 45
0 88 0 179 89 -91 0 0 0 45 45 0.5 -30 60 -150
";

        // The skeleton that vorx-sim makes of a clip, and the world positions
        // of the frames it streams, against the independent computation.
        [Test]
        static void BvhClipsStreamedByTheSimulatorGiveTheirUsualForwardKinematics()
        {
            string mixed = Path.Combine(Settings.TempDir, "mixed_orders.bvh");
            File.WriteAllText(mixed, MixedOrders);
            foreach (string path in new[] {mixed, Path.Combine(Settings.DataDir, "cmu_small_clip_75f.bvh")}) {
                Bvh bvh = Bvh.Read(path);
                using (var sim = new SimProcess("--bvh", SimProcess.File(path), "--quiet"))
                using (var client = new Client()) {
                    var r = new Recorder(client);
                    client.OnLineChanged += on => { if (on && !client.IsStreaming) client.BeginStreaming(); };
                    client.Connect(sim.Address);
                    Check.True(Pump.Until(client, () => r.Frames.Count >= 5, 60000), "frames from vorx-sim: " + sim.Log);
                    Skeleton s = r.Skeletons.Single();
                    string clip = Path.GetFileName(path);
                    Check.Equal(bvh.ChannelCount, s.ChannelCount, clip + ": channel count");
                    Check.Sequence(bvh.Joints.Select(j => j.Name).ToList(), s.Joints.Select(j => j.Name).ToList(), clip + ": names");
                    Check.Sequence(bvh.Joints.Select(j => j.Parent).ToList(), s.Joints.Select(j => j.ParentIndex).ToList(), clip + ": parents");
                    for (int j = 0; j < bvh.Joints.Count; ++j) {
                        BvhJoint b = bvh.Joints[j];
                        Joint joint = s.Joints[j];
                        Check.Equal(new Float3((float)b.Offset[0], (float)b.Offset[1], (float)b.Offset[2]), joint.BaseTranslation, b.Name + " offset");
                        var expected = b.Channels.Select((c, k) => new JointTransform(
                            c.EndsWith("rotation") ? TransformType.Rotation : TransformType.Translation, (Axis)(c[0] - 'X'), b.FirstChannel + k)).ToList();
                        Check.Sequence(expected, joint.Transforms.ToList(), b.Name + " transforms");
                        var rotations = b.Channels.Where(c => c.EndsWith("rotation")).Select(c => (Axis)(c[0] - 'X')).Reverse().ToList();
                        if (rotations.Count == 3) Check.Sequence(rotations, joint.RotationOrder.ToList(), b.Name + " rotation order");
                    }
                    int n = s.Joints.Count;
                    var positions = new float[3 * n];
                    var localPositions = new float[3 * n];
                    var localRotations = new float[4 * n];
                    var worldPositions = new float[3 * n];
                    var worldRotations = new float[4 * n];
                    var alone = new float[4 * n];
                    foreach (float[] values in r.FrameValues) {
                        Check.True(bvh.Frames.Any(line => line.Zip(values, (a, v) => Math.Abs(a - v) <= 1e-5 * Math.Max(1, Math.Abs(a))).All(x => x)),
                                   clip + ": a frame's values are a line of the clip");
                        s.WorldPositions(values, positions);
                        double[][,] referenceLocal, referenceWorld;
                        double[] reference = bvh.Evaluate(values, out referenceLocal, out referenceWorld);
                        for (int k = 0; k < positions.Length; ++k) {
                            double tolerance = 1e-4 * Math.Max(1, Math.Abs(reference[k]));
                            Check.True(Math.Abs(positions[k] - reference[k]) <= tolerance,
                                       clip + ": " + s.Joints[k / 3].Name + " coordinate " + k % 3 + ": " + positions[k] + " against " + reference[k]);
                        }
                        // The rotations against the reference's matrices, and
                        // the local values composing into the world ones.
                        s.Pose(values, localPositions, localRotations, worldPositions, worldRotations);
                        Check.Sequence(positions, worldPositions, clip + ": Pose's world positions");
                        s.LocalRotations(values, alone);
                        Check.Sequence(localRotations, alone, clip + ": LocalRotations");
                        s.WorldRotations(values, alone);
                        Check.Sequence(worldRotations, alone, clip + ": WorldRotations");
                        for (int j = 0; j < n; ++j) {
                            string joint = clip + ": " + s.Joints[j].Name;
                            foreach (float[] q in new[] {localRotations, worldRotations}) {
                                double norm = Math.Sqrt(q.Skip(4 * j).Take(4).Sum(v => (double)v * v));
                                Check.True(Math.Abs(norm - 1) < 1e-6 && q[4 * j + 3] >= 0, joint + ": a unit quaternion with w >= 0");
                            }
                            Check.True(MatrixError(Matrix(localRotations, j), referenceLocal[j]) < 1e-5, joint + ": local rotation");
                            Check.True(MatrixError(Matrix(worldRotations, j), referenceWorld[j]) < 1e-5, joint + ": world rotation");
                            for (int k = 0; k < 3; ++k) {
                                double expected = referenceLocal[j][k, 3];
                                Check.True(Math.Abs(localPositions[3 * j + k] - expected) <= 1e-5 * Math.Max(1, Math.Abs(expected)), joint + ": local position");
                            }
                            int p = s.Joints[j].ParentIndex;
                            double[,] parentWorld = p < 0 ? new double[,] {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}} : Matrix(worldRotations, p);
                            for (int k = 0; k < 3; ++k) {
                                double composed = (p < 0 ? 0 : worldPositions[3 * p + k]);
                                for (int m = 0; m < 3; ++m) composed += parentWorld[k, m] * localPositions[3 * j + m];
                                Check.True(Math.Abs(worldPositions[3 * j + k] - composed) <= 1e-4 * Math.Max(1, Math.Abs(composed)), joint + ": world position from the local values");
                            }
                        }
                    }
                }
            }
        }
    }
}
