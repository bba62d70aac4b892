// An independent reading of BVH and its usual forward kinematics, to check
// the binding's against: each joint is its parent's matrix, times a
// translation by OFFSET plus its position channels, times one rotation per
// rotation channel in the order the channels stand, as 4x4 matrices.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;

namespace VorxTests
{
    sealed class BvhJoint
    {
        public string Name;
        public int Parent = -1;
        public double[] Offset = new double[3];
        public List<string> Channels = new List<string>();
        public int FirstChannel;
    }

    sealed class Bvh
    {
        public readonly List<BvhJoint> Joints = new List<BvhJoint>();
        public readonly List<float[]> Frames = new List<float[]>();
        public int ChannelCount;

        public static Bvh Read(string path)
        {
            var words = File.ReadAllText(path).Split(new[] {' ', '\t', '\r', '\n'}, StringSplitOptions.RemoveEmptyEntries);
            var bvh = new Bvh();
            var stack = new Stack<int>();
            int i = 0;
            Func<double> number = () => double.Parse(words[i++], CultureInfo.InvariantCulture);
            while (words[i] != "MOTION") {
                string w = words[i++];
                if (w == "ROOT" || w == "JOINT" || w == "End") {
                    var j = new BvhJoint {Parent = stack.Count > 0 ? stack.Peek() : -1};
                    j.Name = w == "End" ? bvh.Joints[j.Parent].Name + "_End" : words[i];
                    ++i;  // the name, or "Site"
                    bvh.Joints.Add(j);
                    stack.Push(bvh.Joints.Count - 1);
                } else if (w == "}") {
                    stack.Pop();
                } else if (w == "OFFSET") {
                    for (int k = 0; k < 3; ++k) bvh.Joints[stack.Peek()].Offset[k] = number();
                } else if (w == "CHANNELS") {
                    int n = int.Parse(words[i++]);
                    BvhJoint j = bvh.Joints[stack.Peek()];
                    j.FirstChannel = bvh.ChannelCount;
                    for (int k = 0; k < n; ++k) j.Channels.Add(words[i++]);
                    bvh.ChannelCount += n;
                }
            }
            i += 2;  // MOTION Frames:
            int frames = int.Parse(words[i++]);
            i += 3;  // Frame Time: t
            for (int f = 0; f < frames; ++f) {
                var values = new float[bvh.ChannelCount];
                for (int k = 0; k < values.Length; ++k) values[k] = float.Parse(words[i++], CultureInfo.InvariantCulture);
                bvh.Frames.Add(values);
            }
            return bvh;
        }

        // Positions, 3 a joint, for one frame.
        public double[] Positions(float[] values)
        {
            double[][,] local, world;
            return Evaluate(values, out local, out world);
        }

        // Positions, and each joint's 4x4 matrix relative to its parent and in
        // the world.
        public double[] Evaluate(float[] values, out double[][,] locals, out double[][,] world)
        {
            world = new double[Joints.Count][,];
            locals = new double[Joints.Count][,];
            var positions = new double[3 * Joints.Count];
            for (int j = 0; j < Joints.Count; ++j) {
                BvhJoint joint = Joints[j];
                double[] t = (double[])joint.Offset.Clone();
                double[,] rotation = Identity();
                for (int c = 0; c < joint.Channels.Count; ++c) {
                    string name = joint.Channels[c];
                    int axis = name[0] - 'X';
                    double v = values[joint.FirstChannel + c];
                    if (name.EndsWith("position")) t[axis] += v;
                    else rotation = Multiply(rotation, Rotation(axis, v));
                }
                double[,] local = Multiply(Translation(t), rotation);
                locals[j] = local;
                world[j] = joint.Parent < 0 ? local : Multiply(world[joint.Parent], local);
                for (int k = 0; k < 3; ++k) positions[3 * j + k] = world[j][k, 3];
            }
            return positions;
        }

        static double[,] Identity()
        {
            var m = new double[4, 4];
            for (int k = 0; k < 4; ++k) m[k, k] = 1;
            return m;
        }

        static double[,] Translation(double[] t)
        {
            double[,] m = Identity();
            for (int k = 0; k < 3; ++k) m[k, 3] = t[k];
            return m;
        }

        static double[,] Rotation(int axis, double degrees)
        {
            double a = degrees * Math.PI / 180, c = Math.Cos(a), s = Math.Sin(a);
            double[,] m = Identity();
            int p = (axis + 1) % 3, q = (axis + 2) % 3;
            m[p, p] = c;
            m[p, q] = -s;
            m[q, p] = s;
            m[q, q] = c;
            return m;
        }

        static double[,] Multiply(double[,] a, double[,] b)
        {
            var m = new double[4, 4];
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    for (int k = 0; k < 4; ++k) m[r, c] += a[r, k] * b[k, c];
            return m;
        }
    }
}
