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
        static Skeleton Receive(params JointSpec[] joints)
        {
            int channels = joints.SelectMany(j => j.Transforms).Select(t => int.Parse(t.Substring(3))).Where(c => c < 32768).DefaultIfEmpty(-1).Max() + 1;
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = ClientTests.Connected(server, out r)) {
                    server.Send(JointSpec.Skeleton(channels, joints));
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
                new {Joints = new[] {new JointSpec {Name = "R", Transforms = new[] {"rz:0"}, BaseTranslation = new[] {1f, 2f, 3f}, BaseRotation = new[] {0f, 0f, 90f}},
                                     new JointSpec {Name = "C", Parent = "R", BaseTranslation = new[] {1f, 0f, 0f}}},
                     Values = new[] {0f}, Expected = "1 2 3 1 3 3"},
                // ... and a channel turns it further.
                new {Joints = new[] {new JointSpec {Name = "R", Transforms = new[] {"rz:0"}, BaseTranslation = new[] {1f, 2f, 3f}, BaseRotation = new[] {0f, 0f, 90f}},
                                     new JointSpec {Name = "C", Parent = "R", BaseTranslation = new[] {1f, 0f, 0f}}},
                     Values = new[] {90f}, Expected = "1 2 3 0 2 3"},
                // Order "xyz": R(z) R(y) R(x), x applied first: (0,1,0) -> (0,0,1) -> (0,0,1).
                new {Joints = new[] {new JointSpec {Name = "R", Order = "xyz", Transforms = new[] {"rx:0", "rz:1"}},
                                     new JointSpec {Name = "C", Parent = "R", BaseTranslation = new[] {0f, 1f, 0f}}},
                     Values = new[] {90f, 90f}, Expected = "0 0 0 0 0 1"},
                // Order "zyx": x applied last: (0,1,0) -> (-1,0,0) -> (-1,0,0).
                new {Joints = new[] {new JointSpec {Name = "R", Order = "zyx", Transforms = new[] {"rx:0", "rz:1"}},
                                     new JointSpec {Name = "C", Parent = "R", BaseTranslation = new[] {0f, 1f, 0f}}},
                     Values = new[] {90f, 90f}, Expected = "0 0 0 -1 0 0"},
                // Translation channels add to the base translation; the last
                // transform of a kind wins; a channel not in the frame, or
                // negative, counts as 0.
                new {Joints = new[] {new JointSpec {Name = "R", Transforms = new[] {"tx:0", "tx:1", "ty:5", "tz:65535"}, BaseTranslation = new[] {1f, 1f, 1f}}},
                     Values = new[] {7f, 2f}, Expected = "3 1 1"},
                // A child listed before its parent, and a parent name no joint has.
                new {Joints = new[] {new JointSpec {Name = "C", Parent = "R", BaseTranslation = new[] {0f, 1f, 0f}},
                                     new JointSpec {Name = "R", BaseTranslation = new[] {5f, 0f, 0f}},
                                     new JointSpec {Name = "O", Parent = "Nobody", BaseTranslation = new[] {0f, 0f, 2f}}},
                     Values = new float[0], Expected = "5 1 0 5 0 0 0 0 2"},
            };
            foreach (var c in cases) {
                Skeleton s = Receive(c.Joints);
                var positions = new float[3 * s.Joints.Count];
                s.WorldPositions(c.Values, positions);
                Check.Equal(c.Expected, Show(positions), string.Join(",", c.Joints.Select(j => j.Name + ":" + j.Order)));
            }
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
                using (var sim = new SimProcess("--bvh", "\"" + path + "\"", "--quiet"))
                using (var client = new Client()) {
                    var r = new Recorder(client);
                    client.OnLineChanged += on => { if (on && !client.IsStreaming) client.BeginStreaming(); };
                    client.Connect(sim.Address);
                    Check.True(Pump.Until(client, () => r.Frames.Count >= 5, 20000), "frames from vorx-sim: " + sim.Log);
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
                    var positions = new float[3 * s.Joints.Count];
                    foreach (float[] values in r.FrameValues) {
                        Check.True(bvh.Frames.Any(line => line.Zip(values, (a, v) => Math.Abs(a - v) <= 1e-5 * Math.Max(1, Math.Abs(a))).All(x => x)),
                                   clip + ": a frame's values are a line of the clip");
                        s.WorldPositions(values, positions);
                        double[] reference = bvh.Positions(values);
                        for (int k = 0; k < positions.Length; ++k) {
                            double tolerance = 1e-4 * Math.Max(1, Math.Abs(reference[k]));
                            Check.True(Math.Abs(positions[k] - reference[k]) <= tolerance,
                                       clip + ": " + s.Joints[k / 3].Name + " coordinate " + k % 3 + ": " + positions[k] + " against " + reference[k]);
                        }
                    }
                }
            }
        }
    }
}
