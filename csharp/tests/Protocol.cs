// The server side for the tests and the benchmark: loopback addresses of
// their own, packets built by hand, a scripted server end, a frame feed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;

namespace VorxTests
{
    // The client's port is fixed at 4161, so each test listens on addresses of
    // its own. The process claims block 127.X.Y.0/24 by holding a listening
    // socket on 127.X.Y.1 port 4160 (without SO_REUSEADDR, so that a second
    // claim fails), as every test program of the project does, and hands out
    // 127.X.Y.2 to 127.X.Y.254.
    static class Loopback
    {
        static readonly List<Socket> Claims = new List<Socket>();
        static readonly Random Random = new Random(Environment.TickCount ^ Process.GetCurrentProcess().Id << 16);
        static int _block = -1;
        static int _host = 254;

        public static string NextAddress()
        {
            if (_host == 254) {
                _block = Claim();
                _host = 1;
            }
            ++_host;
            return "127." + (_block / 256) + "." + (_block % 256) + "." + _host;
        }

        static int Claim()
        {
            for (int attempt = 0; attempt < 2000; ++attempt) {
                int x = 2 + Random.Next(253), y = Random.Next(256);
                var socket = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
                try {
                    socket.SetSocketOption(SocketOptionLevel.Socket, SocketOptionName.ReuseAddress, false);
                    socket.Bind(new IPEndPoint(IPAddress.Parse("127." + x + "." + y + ".1"), 4160));
                    socket.Listen(1);
                    Claims.Add(socket);  // held until the process ends
                    return x * 256 + y;
                } catch (SocketException) {
                    socket.Close();
                }
            }
            throw new Exception("no free block of 127.0.0.0/8 could be claimed");
        }
    }

    // One body of the protocol, built field by field (big-endian).
    sealed class Packet
    {
        readonly List<byte> _bytes = new List<byte>();

        public Packet() {}
        public Packet(char type) { _bytes.Add((byte)type); }

        public Packet U8(int v) { _bytes.Add((byte)v); return this; }
        public Packet Char(char c) { return U8(c); }
        public Packet U16(int v) { _bytes.Add((byte)(v >> 8)); _bytes.Add((byte)v); return this; }
        public Packet I32(int v)
        {
            for (int shift = 24; shift >= 0; shift -= 8) _bytes.Add((byte)(v >> shift));
            return this;
        }
        public Packet F32(float v) { return I32(BitConverter.ToInt32(BitConverter.GetBytes(v), 0)); }
        public Packet Str(string s) { _bytes.AddRange(Encoding.UTF8.GetBytes(s)); _bytes.Add(0); return this; }
        public Packet Bytes(byte[] b) { _bytes.AddRange(b); return this; }

        public byte[] Body() { return _bytes.ToArray(); }

        public byte[] Framed()
        {
            var framed = new byte[_bytes.Count + 2];
            framed[0] = (byte)(_bytes.Count >> 8);
            framed[1] = (byte)_bytes.Count;
            _bytes.CopyTo(framed, 2);
            return framed;
        }

        public static Packet Frame(int number, float[] values, int[] timecode)
        {
            var p = new Packet('f').I32(number);
            foreach (float v in values) p.F32(v);
            if (timecode == null) return p.U8(0);
            p.U8(4);
            foreach (int t in timecode) p.U8(t);
            return p;
        }
    }

    // A joint as the server sends it: order "zyx" and transforms "rx:3"
    // (rotation about x, channel 3) as text.
    sealed class SentJoint
    {
        public string Name, Parent = "", Order = "xyz";
        // When set, the names' bytes as sent (not UTF-8, say).
        public byte[] NameBytes = null, ParentBytes = null;
        public string[] Transforms = new string[0];
        public float[] BaseTranslation = {0, 0, 0}, BaseRotation = {0, 0, 0};

        public byte[] Record()
        {
            var r = new Packet();
            if (NameBytes != null) r.Bytes(NameBytes).U8(0);
            else r.Str(Name);
            r.Char(Order[0]).Char(Order[1]).Char(Order[2]).U16(Transforms.Length);
            foreach (string t in Transforms) r.Char(t[0]).Char(t[1]).U16(int.Parse(t.Substring(3)));
            foreach (float v in BaseTranslation) r.F32(v);
            foreach (float v in BaseRotation) r.F32(v);
            if (ParentBytes != null) r.Bytes(ParentBytes).U8(0);
            else r.Str(Parent);
            byte[] body = r.Body();
            return new Packet().U16(body.Length).Bytes(body).Body();
        }

        public static Packet Skeleton(int channelCount, params SentJoint[] joints)
        {
            var p = new Packet('a').U16(channelCount).U16(joints.Length);
            foreach (SentJoint j in joints) p.Bytes(j.Record());
            return p.U16(joints.Length);
        }
    }

    // A listener on a loopback address of its own whose backlog is full: a
    // connection request to it is dropped, so a connect waits as long as the
    // system retries (minutes) unless a limit ends it.
    sealed class FullBacklog : IDisposable
    {
        public readonly string Address = Loopback.NextAddress();
        readonly Socket _listener = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
        readonly List<Socket> _fills = new List<Socket>();

        public FullBacklog()
        {
            _listener.Bind(new IPEndPoint(IPAddress.Parse(Address), 4161));
            _listener.Listen(0);
            // Connections that are never accepted, until one is not answered.
            // One still on its way stays in the queue ahead of the client's.
            for (int i = 0; i < 16; ++i) {
                var s = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
                _fills.Add(s);
                s.Blocking = false;
                try {
                    s.Connect(new IPEndPoint(IPAddress.Parse(Address), 4161));
                } catch (SocketException) {
                }
                if (!s.Poll(1000000, SelectMode.SelectWrite)) break;
            }
        }

        public void Dispose()
        {
            foreach (Socket s in _fills) s.Close();
            _listener.Close();
        }
    }

    // The accepting end of one test, on a loopback address of its own, driven
    // step by step from the test's thread. Every wait has a deadline.
    sealed class ScriptedServer : IDisposable
    {
        public readonly string Address;
        Socket _listener;
        Socket _connection;

        public ScriptedServer()
        {
            Address = Loopback.NextAddress();
            _listener = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
            _listener.Bind(new IPEndPoint(IPAddress.Parse(Address), 4161));
            _listener.Listen(4);
        }

        // Takes the next client; its Connect has returned already (the kernel
        // completes the handshake), so call this after it.
        public void Accept()
        {
            if (_connection != null) _connection.Close();
            _connection = null;
            if (!_listener.Poll(60000000, SelectMode.SelectRead)) throw new Exception("no client to accept");
            _connection = _listener.Accept();
            _connection.NoDelay = true;
        }

        // Whether a connection is waiting in the listener.
        public bool Pending(int milliseconds)
        {
            return _listener.Poll(milliseconds * 1000, SelectMode.SelectRead);
        }

        public void SendRaw(byte[] bytes)
        {
            int sent = 0;
            while (sent < bytes.Length) sent += _connection.Send(bytes, sent, bytes.Length - sent, SocketFlags.None);
        }

        public void SendHeader() { SendRaw(Encoding.ASCII.GetBytes("vorx")); }
        public void Send(Packet p) { SendRaw(p.Framed()); }
        public void Send(char type) { Send(new Packet(type)); }

        // The next packet body the client sent, or null when none came in time.
        public byte[] ReadPacket(int milliseconds = 60000)
        {
            byte[] size = ReadRaw(2, milliseconds);
            if (size == null) return null;
            return ReadRaw(size[0] << 8 | size[1], milliseconds);
        }

        // Whether the client closed the connection, having sent nothing more,
        // within the time given.
        public bool ClosedByClient(int milliseconds = 60000)
        {
            if (!_connection.Poll(milliseconds * 1000, SelectMode.SelectRead)) return false;
            try {
                return _connection.Receive(new byte[1]) == 0;
            } catch (SocketException) {
                return true;
            }
        }

        public bool NothingArrives(int milliseconds = 50)
        {
            return !_connection.Poll(milliseconds * 1000, SelectMode.SelectRead);
        }

        byte[] ReadRaw(int n, int milliseconds)
        {
            var bytes = new byte[n];
            int got = 0;
            var clock = Stopwatch.StartNew();
            while (got < n) {
                int left = milliseconds - (int)clock.ElapsedMilliseconds;
                if (left <= 0 || !_connection.Poll(left * 1000, SelectMode.SelectRead)) return null;
                int r = _connection.Receive(bytes, got, n - got, SocketFlags.None);
                if (r <= 0) return null;
                got += r;
            }
            return bytes;
        }

        public void CloseConnection()
        {
            if (_connection != null) _connection.Close();
            _connection = null;
        }

        public void CloseListener()
        {
            if (_listener != null) _listener.Close();
            _listener = null;
        }

        public void Dispose()
        {
            CloseConnection();
            CloseListener();
        }
    }


}

namespace VorxTests
{
    // A connected, streaming client and its scripted server, for measuring
    // the steady state: frames of one skeleton, sent in batches that fit the
    // kernel's buffers, handled by Poll. Only the time and the managed bytes
    // allocated inside Poll count.
    sealed class FrameFeed : IDisposable
    {
        public readonly ScriptedServer Server = new ScriptedServer();
        public readonly Vorx.Client Client = new Vorx.Client();
        public int Received;
        public float Sum;
        public Vorx.Skeleton Skeleton;
        readonly byte[] _batch;
        readonly int _batchFrames;

        // The managed bytes this thread has allocated, where the runtime
        // counts them (Mono and .NET Core do); null elsewhere.
        public static readonly Func<long> AllocatedBytes = FindAllocatedBytes();

        static Func<long> FindAllocatedBytes()
        {
            var method = typeof(GC).GetMethod("GetAllocatedBytesForCurrentThread",
                                              System.Reflection.BindingFlags.Public | System.Reflection.BindingFlags.Static);
            return method == null ? null : (Func<long>)Delegate.CreateDelegate(typeof(Func<long>), method);
        }

        public FrameFeed(int channels, bool handler = true, int batchFrames = 50)
        {
            _batchFrames = batchFrames;
            if (handler) Client.FrameReceived += OnFrame;
            Client.SkeletonChanged += s => Skeleton = s;
            Client.Connect(Server.Address);
            Server.Accept();
            Server.SendHeader();
            Server.Send('1');
            var joints = new List<SentJoint>();
            for (int first = 0; first < channels; first += 6) {
                var t = new List<string>();
                for (int c = first; c < Math.Min(channels, first + 6); ++c) t.Add((c % 6 < 3 ? "t" : "r") + "xyz"[c % 3] + ":" + c);
                joints.Add(new SentJoint {Name = "J" + first, Parent = first == 0 ? "" : "J" + (first - 6), Transforms = t.ToArray()});
            }
            Server.Send(SentJoint.Skeleton(channels, joints.ToArray()));
            Server.Send('b');
            var values = new float[channels];
            for (int i = 0; i < channels; ++i) values[i] = i * 0.5f;
            var bytes = new List<byte>();
            for (int f = 0; f < batchFrames; ++f) bytes.AddRange(Packet.Frame(f, values, new[] {1, 2, 3, 4}).Framed());
            _batch = bytes.ToArray();
            var clock = Stopwatch.StartNew();
            while ((!Client.IsStreaming || Skeleton == null) && clock.ElapsedMilliseconds < 60000) Client.Poll();
            if (!Client.IsStreaming) throw new Exception("the client did not start streaming");
            Run(4 * batchFrames, out double seconds);  // warm-up: code compiled, arrays sized
        }

        void OnFrame(Vorx.Frame frame)
        {
            ++Received;
            Sum += frame.Values[frame.Values.Length - 1];
        }

        // Receives n frames (rounded up to whole batches); returns the bytes
        // allocated inside Poll (-1 when the runtime does not count them).
        public long Run(int n, out double seconds)
        {
            long bytes = 0;
            var inPoll = new Stopwatch();
            var deadline = Stopwatch.StartNew();
            Func<long> allocated = AllocatedBytes;
            for (int done = 0; done < n; done += _batchFrames) {
                Server.SendRaw(_batch);
                int polled = 0;
                while (polled < _batchFrames) {
                    if (deadline.ElapsedMilliseconds > 60000) throw new Exception("frames stopped arriving");
                    long before = allocated != null ? allocated() : 0;
                    inPoll.Start();
                    polled += Client.Poll(_batchFrames - polled);
                    inPoll.Stop();
                    if (allocated != null) bytes += allocated() - before;
                }
            }
            seconds = inPoll.Elapsed.TotalSeconds;
            return allocated != null ? bytes : -1;
        }

        public void Dispose()
        {
            Client.Dispose();
            Server.Dispose();
        }
    }
}
