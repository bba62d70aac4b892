// The skeleton as the server defined it, copied out of the library inside
// its skeleton-changed callback, and its forward kinematics.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;

namespace Vorx
{
    public sealed class Joint
    {
        internal Joint(string name, string parent, Axis[] rotationOrder, JointTransform[] transforms,
                       Float3 baseTranslation, Float3 baseRotation)
        {
            Name = name;
            Parent = parent;
            RotationOrder = new ReadOnlyCollection<Axis>(rotationOrder);
            Transforms = new ReadOnlyCollection<JointTransform>(transforms);
            BaseTranslation = baseTranslation;
            BaseRotation = baseRotation;
            ParentIndex = -1;
        }

        public string Name { get; private set; }
        // Null for a root.
        public string Parent { get; private set; }
        // The index in Skeleton.Joints of the first joint named Parent (the
        // names compared as the server sent their bytes); -1 for a root, when
        // no joint has that name, and for the joint at which a cycle of
        // parents is cut (it counts as a root): the parents of a skeleton
        // always form a tree.
        public int ParentIndex { get; internal set; }
        // Three axes, in the order the server sent them. The joint's rotation
        // is R(RotationOrder[2]) * R(RotationOrder[1]) * R(RotationOrder[0])
        // acting on column vectors: the rotation about RotationOrder[0] is
        // applied to a point first. A BVH joint whose channels are c1 c2 c3
        // arrives as c3, c2, c1.
        public IReadOnlyList<Axis> RotationOrder { get; private set; }
        public IReadOnlyList<JointTransform> Transforms { get; private set; }
        public Float3 BaseTranslation { get; private set; }
        // In degrees, composed in the joint's rotation order.
        public Float3 BaseRotation { get; private set; }

        public override string ToString()
        {
            return Name;
        }
    }

    public sealed class Skeleton
    {
        private readonly Joint[] _joints;
        // The kinematics plan: joints in an order that puts each parent before
        // its children, and per joint the channels it reads.
        private readonly int[] _evaluationOrder;
        private readonly int[] _parent;
        // Per joint and axis, the channel of the last translation or rotation
        // about that axis, -1 for none.
        private readonly int[] _translationChannel;
        private readonly int[] _rotationChannel;
        // Per joint, the axes from the outermost rotation to the innermost.
        private readonly int[] _sequence;
        private readonly double[] _baseTranslation;
        private readonly double[] _baseRotation;
        // World rotation of each joint while WorldPositions runs.
        private readonly double[] _world;
        private readonly double[] _position;

        // parents: the core's, which matches names byte for byte (two names
        // that are not UTF-8 may decode alike).
        internal Skeleton(int channelCount, Joint[] joints, int[] parents)
        {
            ChannelCount = channelCount;
            _joints = joints;
            Joints = new ReadOnlyCollection<Joint>(joints);
            int n = joints.Length;
            _parent = new int[n];
            _evaluationOrder = new int[n];
            _translationChannel = new int[3 * n];
            _rotationChannel = new int[3 * n];
            _sequence = new int[3 * n];
            _baseTranslation = new double[3 * n];
            _baseRotation = new double[9 * n];
            _world = new double[9 * n];
            _position = new double[3 * n];

            for (int j = 0; j < n; ++j) {
                _parent[j] = parents[j] >= 0 && parents[j] < n ? parents[j] : -1;
                Plan(j, joints[j]);
            }
            OrderParentsFirst();
            for (int j = 0; j < n; ++j) joints[j].ParentIndex = _parent[j];
        }

        // The number of values in each frame of this skeleton.
        public int ChannelCount { get; private set; }
        public IReadOnlyList<Joint> Joints { get; private set; }

        // The index of the first joint with this name, or -1.
        public int IndexOf(string name)
        {
            for (int j = 0; j < _joints.Length; ++j) {
                if (_joints[j].Name == name) return j;
            }
            return -1;
        }

        // Writes each joint's world position, x y z, to positions[3 j ..
        // 3 j + 2], for the channel values of one frame. A joint is its
        // parent's transform, then a translation by its base translation
        // plus its translation channels, then its base rotation, then the
        // rotation of its rotation channels (Joint.RotationOrder). A channel
        // that values does not hold counts as 0; for a clip that vorx-sim
        // streams from a BVH file this is the file's usual forward kinematics.
        // Allocates nothing. Not for two threads at once on one skeleton.
        public void WorldPositions(float[] values, float[] positions)
        {
            if (positions == null) throw new ArgumentNullException("positions");
            Pose(values, null, null, positions, null);
        }

        // Writes each joint's rotation relative to its parent (for a root, to
        // the world) as a unit quaternion x y z w, w >= 0, to rotations[4 j ..
        // 4 j + 3]: its base rotation, then its rotation channels.
        public void LocalRotations(float[] values, float[] rotations)
        {
            if (rotations == null) throw new ArgumentNullException("rotations");
            Pose(values, null, rotations, null, null);
        }

        // Writes each joint's rotation in the world, the product of its
        // parents' local rotations and its own, as a unit quaternion x y z w,
        // w >= 0, to rotations[4 j .. 4 j + 3].
        public void WorldRotations(float[] values, float[] rotations)
        {
            if (rotations == null) throw new ArgumentNullException("rotations");
            Pose(values, null, null, null, rotations);
        }

        // All of a frame's pose in one pass; each array may be null, and gets
        // 3 (positions) or 4 (rotations, x y z w) floats a joint.
        // localPositions: where a joint sits in its parent's frame (its base
        // translation plus its translation channels; for a root, in the
        // world). So the world position of a joint is its parent's world
        // position plus its local position turned by its parent's world
        // rotation, and its world rotation is its parent's times its local
        // rotation: what a scene graph (a Unity hierarchy) computes from the
        // local values. Allocates nothing. Not for two threads at once on one
        // skeleton.
        public void Pose(float[] values, float[] localPositions, float[] localRotations, float[] worldPositions,
                         float[] worldRotations)
        {
            if (values == null) throw new ArgumentNullException("values");
            CheckLength(localPositions, 3, "localPositions");
            CheckLength(localRotations, 4, "localRotations");
            CheckLength(worldPositions, 3, "worldPositions");
            CheckLength(worldRotations, 4, "worldRotations");
            for (int k = 0; k < _evaluationOrder.Length; ++k) {
                int j = _evaluationOrder[k];
                int t3 = 3 * j, r9 = 9 * j;
                double tx = _baseTranslation[t3] + Value(values, _translationChannel[t3]);
                double ty = _baseTranslation[t3 + 1] + Value(values, _translationChannel[t3 + 1]);
                double tz = _baseTranslation[t3 + 2] + Value(values, _translationChannel[t3 + 2]);
                if (localPositions != null) {
                    localPositions[t3] = (float)tx;
                    localPositions[t3 + 1] = (float)ty;
                    localPositions[t3 + 2] = (float)tz;
                }
                // local = base rotation * R(sequence[0]) * R(sequence[1]) * R(sequence[2])
                Copy(_baseRotation, r9, _world, r9);
                for (int p = 0; p < 3; ++p) {
                    int axis = _sequence[t3 + p];
                    double degrees = Value(values, _rotationChannel[t3 + axis]);
                    if (degrees != 0.0) MultiplyByElementary(_world, r9, axis, degrees);
                }
                if (localRotations != null) WriteQuaternion(_world, r9, localRotations, 4 * j);
                int parent = _parent[j];
                if (parent < 0) {
                    _position[t3] = tx;
                    _position[t3 + 1] = ty;
                    _position[t3 + 2] = tz;
                } else {
                    int p3 = 3 * parent, p9 = 9 * parent;
                    double[] w = _world;
                    _position[t3] = _position[p3] + w[p9] * tx + w[p9 + 1] * ty + w[p9 + 2] * tz;
                    _position[t3 + 1] = _position[p3 + 1] + w[p9 + 3] * tx + w[p9 + 4] * ty + w[p9 + 5] * tz;
                    _position[t3 + 2] = _position[p3 + 2] + w[p9 + 6] * tx + w[p9 + 7] * ty + w[p9 + 8] * tz;
                    PreMultiply(w, p9, w, r9);
                }
                if (worldRotations != null) WriteQuaternion(_world, r9, worldRotations, 4 * j);
                if (worldPositions != null) {
                    worldPositions[t3] = (float)_position[t3];
                    worldPositions[t3 + 1] = (float)_position[t3 + 1];
                    worldPositions[t3 + 2] = (float)_position[t3 + 2];
                }
            }
        }

        private void CheckLength(float[] array, int perJoint, string name)
        {
            if (array != null && array.Length < perJoint * _joints.Length)
                throw new ArgumentException(name + " needs " + perJoint + " floats a joint (" + perJoint * _joints.Length +
                                            ")", name);
        }

        // The unit quaternion x y z w (w >= 0) of the rotation matrix m[o],
        // from its largest diagonal term, so that no division is by a number
        // near zero (half turns included).
        private static void WriteQuaternion(double[] m, int o, float[] q, int at)
        {
            double m00 = m[o], m01 = m[o + 1], m02 = m[o + 2];
            double m10 = m[o + 3], m11 = m[o + 4], m12 = m[o + 5];
            double m20 = m[o + 6], m21 = m[o + 7], m22 = m[o + 8];
            double x, y, z, w, trace = m00 + m11 + m22;
            if (trace > 0) {
                double s = 2 * Math.Sqrt(1 + trace);
                w = 0.25 * s;
                x = (m21 - m12) / s;
                y = (m02 - m20) / s;
                z = (m10 - m01) / s;
            } else if (m00 > m11 && m00 > m22) {
                double s = 2 * Math.Sqrt(1 + m00 - m11 - m22);
                w = (m21 - m12) / s;
                x = 0.25 * s;
                y = (m01 + m10) / s;
                z = (m02 + m20) / s;
            } else if (m11 > m22) {
                double s = 2 * Math.Sqrt(1 + m11 - m00 - m22);
                w = (m02 - m20) / s;
                x = (m01 + m10) / s;
                y = 0.25 * s;
                z = (m12 + m21) / s;
            } else {
                double s = 2 * Math.Sqrt(1 + m22 - m00 - m11);
                w = (m10 - m01) / s;
                x = (m02 + m20) / s;
                y = (m12 + m21) / s;
                z = 0.25 * s;
            }
            // One of the two quaternions of a rotation: the one with w >= 0.
            double norm = Math.Sqrt(x * x + y * y + z * z + w * w);
            if (w < 0) norm = -norm;
            q[at] = (float)(x / norm);
            q[at + 1] = (float)(y / norm);
            q[at + 2] = (float)(z / norm);
            q[at + 3] = (float)(w / norm);
        }

        private static double Value(float[] values, int channel)
        {
            return channel >= 0 && channel < values.Length ? values[channel] : 0.0;
        }

        private void Plan(int j, Joint joint)
        {
            int t3 = 3 * j;
            for (int k = 0; k < 3; ++k) _translationChannel[t3 + k] = _rotationChannel[t3 + k] = -1;
            foreach (JointTransform t in joint.Transforms) {
                int axis = (int)t.Axis;
                if (axis < 0 || axis > 2) continue;
                if (t.Type == TransformType.Translation) _translationChannel[t3 + axis] = t.Channel;
                else if (t.Type == TransformType.Rotation) _rotationChannel[t3 + axis] = t.Channel;
            }
            // Outermost first: the reverse of the order sent. An axis named twice
            // counts once, and an axis not named goes innermost, where no channel
            // of a well-formed skeleton gives it an angle.
            var seen = new bool[3];
            int n = 0;
            for (int k = 2; k >= 0; --k) {
                int axis = (int)joint.RotationOrder[k];
                if (axis < 0 || axis > 2 || seen[axis]) continue;
                seen[axis] = true;
                _sequence[t3 + n++] = axis;
            }
            for (int axis = 0; axis < 3; ++axis) {
                if (!seen[axis]) _sequence[t3 + n++] = axis;
            }
            _baseTranslation[t3] = joint.BaseTranslation.X;
            _baseTranslation[t3 + 1] = joint.BaseTranslation.Y;
            _baseTranslation[t3 + 2] = joint.BaseTranslation.Z;
            int r9 = 9 * j;
            _baseRotation[r9] = _baseRotation[r9 + 4] = _baseRotation[r9 + 8] = 1.0;
            var baseAngles = new double[] {joint.BaseRotation.X, joint.BaseRotation.Y, joint.BaseRotation.Z};
            for (int p = 0; p < 3; ++p) {
                int axis = _sequence[t3 + p];
                if (baseAngles[axis] != 0.0) MultiplyByElementary(_baseRotation, r9, axis, baseAngles[axis]);
            }
        }

        // Parents before children; a joint caught in a cycle of parents counts
        // as a root, so that every joint gets a position.
        private void OrderParentsFirst()
        {
            int n = _joints.Length;
            var placed = new bool[n];
            int count = 0;
            bool progress = true;
            while (count < n) {
                if (!progress) {
                    // Every joint left waits on a parent left, so n steps up
                    // from one of them land in a cycle; a joint hanging under
                    // the cycle keeps its parent. The cycle is cut at its first
                    // joint.
                    int j = 0;
                    while (placed[j]) ++j;
                    for (int step = 0; step < n; ++step) j = _parent[j];
                    int cut = j;
                    for (int k = _parent[j]; k != j; k = _parent[k]) cut = Math.Min(cut, k);
                    _parent[cut] = -1;
                }
                progress = false;
                for (int j = 0; j < n; ++j) {
                    if (placed[j] || (_parent[j] >= 0 && !placed[_parent[j]])) continue;
                    placed[j] = true;
                    _evaluationOrder[count++] = j;
                    progress = true;
                }
            }
        }

        private static void Copy(double[] from, int f, double[] to, int t)
        {
            for (int i = 0; i < 9; ++i) to[t + i] = from[f + i];
        }

        // m = m * R(axis, degrees), column vectors, row-major storage.
        private static void MultiplyByElementary(double[] m, int o, int axis, double degrees)
        {
            double radians = degrees * (Math.PI / 180.0);
            double c = Math.Cos(radians), s = Math.Sin(radians);
            // Columns a and b of m mix; R's 2x2 block is [c -s; s c] in (a, b).
            int a = axis == 0 ? 1 : axis == 1 ? 2 : 0;
            int b = axis == 0 ? 2 : axis == 1 ? 0 : 1;
            for (int row = 0; row < 3; ++row) {
                double ma = m[o + 3 * row + a], mb = m[o + 3 * row + b];
                m[o + 3 * row + a] = ma * c + mb * s;
                m[o + 3 * row + b] = mb * c - ma * s;
            }
        }

        // m[o] = p[q] * m[o].
        private static void PreMultiply(double[] p, int q, double[] m, int o)
        {
            double m0 = m[o], m1 = m[o + 1], m2 = m[o + 2];
            double m3 = m[o + 3], m4 = m[o + 4], m5 = m[o + 5];
            double m6 = m[o + 6], m7 = m[o + 7], m8 = m[o + 8];
            for (int row = 0; row < 3; ++row) {
                double x = p[q + 3 * row], y = p[q + 3 * row + 1], z = p[q + 3 * row + 2];
                m[o + 3 * row] = x * m0 + y * m3 + z * m6;
                m[o + 3 * row + 1] = x * m1 + y * m4 + z * m7;
                m[o + 3 * row + 2] = x * m2 + y * m5 + z * m8;
            }
        }
    }
}
