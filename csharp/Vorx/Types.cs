// The small value types and exceptions of the binding.
using System;
using System.Globalization;

namespace Vorx
{
    public enum Axis
    {
        X = 0,
        Y = 1,
        Z = 2
    }

    public enum TransformType
    {
        // A translation along the transform's axis.
        Translation = 0,
        // A rotation about the transform's axis, in degrees.
        Rotation = 1
    }

    // Three floats. Not named Vector3, which a Unity script has already.
    public struct Float3
    {
        public readonly float X;
        public readonly float Y;
        public readonly float Z;

        public Float3(float x, float y, float z)
        {
            X = x;
            Y = y;
            Z = z;
        }

        public override string ToString()
        {
            return "(" + X.ToString("R", CultureInfo.InvariantCulture) + ", " +
                   Y.ToString("R", CultureInfo.InvariantCulture) + ", " +
                   Z.ToString("R", CultureInfo.InvariantCulture) + ")";
        }
    }

    // One animated degree of freedom of a joint (not named Transform, which
    // a Unity script has already).
    public struct JointTransform
    {
        public readonly TransformType Type;
        public readonly Axis Axis;
        // The index of this transform's value in every frame; a channel number
        // that travelled as 32768..65535 is negative here.
        public readonly int Channel;

        public JointTransform(TransformType type, Axis axis, int channel)
        {
            Type = type;
            Axis = axis;
            Channel = channel;
        }
    }

    // A frame's timecode; IsValid is false for a frame sent without one (the
    // four fields then hold 255).
    public struct Timecode
    {
        public readonly int Hours;
        public readonly int Minutes;
        public readonly int Seconds;
        public readonly int Frames;

        public Timecode(int hours, int minutes, int seconds, int frames)
        {
            Hours = hours;
            Minutes = minutes;
            Seconds = seconds;
            Frames = frames;
        }

        public bool IsValid
        {
            get { return Hours != 255; }
        }

        public override string ToString()
        {
            return IsValid ? Hours.ToString("00") + ":" + Minutes.ToString("00") + ":" +
                                 Seconds.ToString("00") + ":" + Frames.ToString("00")
                           : "none";
        }
    }

    // A received frame. Values belongs to the client and is overwritten by the
    // next frame: copy it to keep it. It holds one value per channel.
    public struct Frame
    {
        public readonly int Number;
        public readonly float[] Values;
        public readonly Timecode Timecode;

        public Frame(int number, float[] values, Timecode timecode)
        {
            Number = number;
            Values = values;
            Timecode = timecode;
        }
    }

    public class VorxException : Exception
    {
        public VorxException(string message) : base(message) {}
    }

    // Connect failed: the message is the library's ("Error connecting to HOST
    // on port 4161: ...").
    public class VorxConnectException : VorxException
    {
        public VorxConnectException(string message) : base(message) {}
    }

    // A call made in a state that does not allow it; the message is the
    // library's ("Not active.", "Already active.", "Not connected." or "Server
    // is not on-line."). Nothing was sent.
    public class VorxStateException : VorxException
    {
        public VorxStateException(string message) : base(message) {}
    }
}
