// The Unity example, compiled against stub UnityEngine types, driven as
// Unity would against vorx-sim.
using System;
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

        [Test]
        static void TheBehaviourMovesAHierarchyOfTransforms()
        {
            foreach (bool sampler in new[] {false, true}) {
                using (var sim = new SimProcess("--quiet")) {
                    var b = new VorxSkeletonBehaviour {host = sim.Address, scale = 0.5f, useSampler = sampler};
                    Message(b, "OnEnable");
                    var root = b.transform;
                    var clock = System.Diagnostics.Stopwatch.StartNew();
                    Func<int> moved = () => root.children.Count(c => c.localPosition.x != 0 || c.localPosition.y != 0 || c.localPosition.z != 0);
                    while ((root.children.Count == 0 || moved() == 0) && clock.ElapsedMilliseconds < 20000) {
                        Message(b, "Update");
                        Thread.Sleep(5);
                    }
                    Check.True(root.children.Count == 1 && moved() == 1, "the root joint moves (sampler " + sampler + "): " + string.Join("; ", UnityEngine.Debug.Lines));
                    // Every joint of the skeleton sits in the hierarchy under the root.
                    var field = b.GetType().GetField("_skeleton", BindingFlags.Instance | BindingFlags.NonPublic);
                    var skeleton = (Vorx.Skeleton)field.GetValue(b);
                    var joints = (UnityEngine.Transform[])b.GetType().GetField("_joints", BindingFlags.Instance | BindingFlags.NonPublic).GetValue(b);
                    Check.Equal(skeleton.Joints.Count, joints.Length, "a transform a joint");
                    for (int j = 0; j < joints.Length; ++j) {
                        int parent = skeleton.Joints[j].ParentIndex;
                        Check.True(joints[j].parent == (parent < 0 ? root : joints[parent]), skeleton.Joints[j].Name + "'s parent");
                        Check.Equal(skeleton.Joints[j].Name, joints[j].gameObject.name, "names");
                    }
                    // At the positions of the values shown, mirrored in x and scaled.
                    var values = (float[])b.GetType().GetField("_values", BindingFlags.Instance | BindingFlags.NonPublic).GetValue(b);
                    var positions = new float[3 * joints.Length];
                    skeleton.WorldPositions(values, positions);
                    for (int j = 0; j < joints.Length; ++j) {
                        Vector3 p = joints[j].position;
                        Check.True(Math.Abs(p.x + 0.5f * positions[3 * j]) < 1e-3 && Math.Abs(p.y - 0.5f * positions[3 * j + 1]) < 1e-3 &&
                                   Math.Abs(p.z - 0.5f * positions[3 * j + 2]) < 1e-3, skeleton.Joints[j].Name + "'s position");
                    }
                    Message(b, "OnDisable");
                    Check.Equal(0, root.children.Count, "the joints go with the component");
                }
            }
        }
    }
}
