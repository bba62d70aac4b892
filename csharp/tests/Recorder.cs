using System;
using System.Collections.Generic;
using System.Linq;
using Vorx;

namespace VorxTests
{
    // Every event of a client as one line of text, in order; frames and
    // skeletons are kept too.
    sealed class Recorder
    {
        public readonly List<string> Events = new List<string>();
        public readonly List<float[]> FrameValues = new List<float[]>();
        public readonly List<Frame> Frames = new List<Frame>();
        public readonly List<Skeleton> Skeletons = new List<Skeleton>();

        public Recorder(Client client)
        {
            client.ConnectionEstablished += () => Events.Add("established");
            client.ConnectionClosed += () => Events.Add("closed");
            client.ErrorOccurred += m => Events.Add("error " + m);
            client.OnLineChanged += on => Events.Add("online " + on);
            client.StreamingChanged += on => Events.Add("streaming " + on);
            client.SkeletonChanged += s => {
                Skeletons.Add(s);
                Events.Add("skeleton " + s.Joints.Count + " joints " + s.ChannelCount + " channels");
            };
            client.FrameReceived += f => {
                Frames.Add(f);
                FrameValues.Add((float[])f.Values.Clone());
                Events.Add("frame " + f.Number + " " + f.Timecode);
            };
            client.MarkReceived += (n, name) => Events.Add("mark " + n + " '" + name + "'");
            client.AttachJoint += (a, b) => Events.Add("attach " + a + " " + b);
            client.JointPropertyValue += (j, p, v) => Events.Add("property " + j + " " + p + " " + v);
        }

        public bool Has(string e) { return Events.Contains(e); }
        public int Count(string prefix) { return Events.Count(e => e.StartsWith(prefix)); }
    }
}
