// Vorx.Client: a client of the streaming server. It owns its socket
// (System.Net.Sockets) and hands what arrives to vorxcore, the protocol core,
// which gives back the events and the bytes to send.
//
//     using (var client = new Vorx.Client()) {
//         client.FrameReceived += frame => Use(frame.Values);
//         client.OnLineChanged += onLine => { if (onLine) client.BeginStreaming(); };
//         client.Connect("127.0.0.1");
//         while (client.IsActive) {
//             client.Poll();      // events are raised in here
//             ... the application's own work ...
//         }
//     }
//
// Nothing runs in the background (but the connect of ConnectAsync): every
// event is raised on the caller's thread inside Poll, CheckForEvent,
// WaitForEvent or Disconnect. Poll and CheckForEvent never wait for the
// network. All clients of a process are used from one thread, the one that
// created the first of those alive. An exception thrown by an event handler
// ends the call that raised the event and comes out of it. A client lives,
// with its connection, until it is disposed.
using System;
using System.Diagnostics;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Vorx
{
    public sealed class Client : IDisposable
    {
        private static readonly object CreationLock = new object();
        private static int _liveCount;
        private static int _ownerThread;

        private static readonly float[] NoValues = new float[0];

        // The most a poll reads, so that a server sending without pause
        // cannot hold it: the rest waits for the next poll.
        private const int ReadBudget = 4 << 20;

        private readonly IntPtr _core;
        private Socket _socket;
        // A ConnectAsync whose socket the client has not taken yet.
        private Task<Socket> _connecting;
        private bool _disposed;
        private bool _destroyPending;
        // Calls of this client in progress that raise events (handlers may call
        // in again).
        private int _depth;
        private readonly byte[] _received = new byte[64 * 1024];
        private byte[] _sending = new byte[0];
        private float[] _values = NoValues;
        private bool _samplingEnabled;
        private TimeSpan _headerTimeout = DefaultHeaderTimeout;
        // Stopwatch ticks by which the server's header must have come, and the
        // limit they came from (HeaderTimeout may change meanwhile).
        private long _headerDeadline;
        private TimeSpan _appliedHeaderTimeout;
        private readonly int[] _order = new int[3];
        private readonly float[] _xyz = new float[3];

        public event Action<Frame> FrameReceived;
        public event Action<Skeleton> SkeletonChanged;
        public event Action<bool> OnLineChanged;
        public event Action<bool> StreamingChanged;
        public event Action<int, string> MarkReceived;
        public event Action<string> ErrorOccurred;
        public event Action ConnectionEstablished;
        public event Action ConnectionClosed;
        public event Action<string, string> AttachJoint;
        // Joint name, property name, value.
        public event Action<string, string, string> JointPropertyValue;

        // An idle client. Throws InvalidOperationException on a thread other
        // than the one using the clients alive, DllNotFoundException naming
        // the core library and where it goes when the runtime cannot find it.
        public Client()
        {
            lock (CreationLock) {
                int thread = Environment.CurrentManagedThreadId;
                if (_liveCount > 0 && thread != _ownerThread) throw WrongThread();
                int version;
                try {
                    version = Native.vorx_core_abi_version();
                } catch (DllNotFoundException e) {
                    throw new DllNotFoundException(Native.MissingLibraryMessage(), e);
                } catch (EntryPointNotFoundException e) {
                    throw new DllNotFoundException(Native.MissingLibraryMessage(), e);
                }
                if (version != Native.AbiVersion)
                    throw new DllNotFoundException("The native library vorxcore found has interface version " + version +
                                                   "; this binding needs version " + Native.AbiVersion + ". " +
                                                   Native.MissingLibraryMessage());
                _core = Native.vorx_core_create();
                if (_core == IntPtr.Zero) throw new OutOfMemoryException("The protocol core could not be created.");
                _ownerThread = thread;
                ++_liveCount;
            }
        }

        // The time limit of Connect(host) and ConnectAsync(host).
        public static readonly TimeSpan DefaultConnectTimeout = TimeSpan.FromSeconds(5);
        // The default of HeaderTimeout.
        public static readonly TimeSpan DefaultHeaderTimeout = TimeSpan.FromSeconds(5);

        // How long the server may take to send its header once the connection
        // is open (Timeout.InfiniteTimeSpan: no limit). At the limit the
        // connection ends: ErrorOccurred gets "No header from server within
        // N s." and the client is idle, as after a bad header (no
        // ConnectionClosed). A header that arrived in time counts however
        // late the application polls. Takes effect at the next connection.
        public TimeSpan HeaderTimeout
        {
            get {
                CheckUsable();
                return _headerTimeout;
            }
            set {
                CheckLimit(value, "value");
                CheckUsable();
                _headerTimeout = value;
            }
        }

        // Opens the connection to host, port 4161, within DefaultConnectTimeout.
        public void Connect(string host)
        {
            Connect(host, DefaultConnectTimeout);
        }

        // Opens the connection to host (a name or an IPv4 address), port 4161;
        // blocks while connecting, at most about timeout
        // (Timeout.InfiniteTimeSpan: as long as the system tries).
        // ConnectionEstablished follows once the server's header arrives.
        // Throws VorxConnectException with the library's message when the
        // connection cannot be opened ("... Connection timed out (...)" at the
        // limit), VorxStateException when active.
        public void Connect(string host, TimeSpan timeout)
        {
            CheckConnect(host, timeout);
            Adopt(Connection.Open(host, timeout));
        }

        public Task ConnectAsync(string host)
        {
            return ConnectAsync(host, DefaultConnectTimeout);
        }

        // Connect without blocking the caller: the name lookup and the
        // connection run on the thread pool, and the task ends when the
        // connection is open (faulted with VorxConnectException when it cannot
        // be). From the call on the client is active; events begin once the
        // client has taken the socket, at the first call on it from its own
        // thread after the task ended (the await's continuation, on Unity's
        // main thread, does). Arguments and the state are checked at once, as
        // Connect does. A Poll, CheckForEvent or WaitForEvent that finds the
        // connect failed handles nothing and returns (the task has the
        // failure); the next call throws, as when idle.
        public Task ConnectAsync(string host, TimeSpan timeout)
        {
            CheckConnect(host, timeout);
            Task<Socket> connecting = Task.Run(() => Connection.Open(host, timeout));
            _connecting = connecting;
            return Completion(connecting);
        }

        private async Task Completion(Task<Socket> connecting)
        {
            try {
                await connecting.ConfigureAwait(true);
            } finally {
                if (Environment.CurrentManagedThreadId == _ownerThread && !_disposed && _connecting == connecting) TakeConnected();
            }
        }

        private void CheckConnect(string host, TimeSpan timeout)
        {
            if (host == null) throw new ArgumentNullException("host");
            if (host.IndexOf('\0') >= 0) throw new ArgumentException("The text contains a NUL character.", "host");
            CheckLimit(timeout, "timeout");
            CheckUsable();
            if (_connecting != null) throw new VorxStateException("Already active.");
            if (Native.vorx_core_is_active(_core) != 0) {
                // The core refuses, in its words, and changes nothing.
                Native.vorx_core_connection_opened(_core);
                throw new VorxStateException(Message());
            }
        }

        private static void CheckLimit(TimeSpan limit, string name)
        {
            if (limit <= TimeSpan.Zero && limit != Timeout.InfiniteTimeSpan)
                throw new ArgumentOutOfRangeException(name, "The time limit must be positive or infinite.");
        }

        private void Adopt(Socket socket)
        {
            // A handler of the closing event may connect before the socket of
            // the connection that closed is.
            CloseSocket();
            Native.vorx_core_connection_opened(_core);
            _socket = socket;
            _appliedHeaderTimeout = _headerTimeout;
            long now = Stopwatch.GetTimestamp();
            double ticks = _headerTimeout.TotalSeconds * Stopwatch.Frequency;
            // A limit beyond the clock's range is none.
            _headerDeadline = _headerTimeout == Timeout.InfiniteTimeSpan || ticks >= long.MaxValue - now
                                  ? long.MaxValue
                                  : now + (long)ticks;
        }

        // Takes the socket of a ConnectAsync that has ended (its failure is the
        // task's, and leaves the client idle).
        private void TakeConnected()
        {
            Task<Socket> connecting = _connecting;
            if (connecting == null || !connecting.IsCompleted) return;
            _connecting = null;
            if (connecting.Status == TaskStatus.RanToCompletion) Adopt(connecting.Result);
            else GC.KeepAlive(connecting.Exception);  // observed: the awaiter has it
        }

        // Closes an open connection (ConnectionClosed); otherwise nothing. A
        // ConnectAsync under way is abandoned.
        public void Disconnect()
        {
            CheckUsable();
            Abandon();
            if (Native.vorx_core_is_active(_core) == 0) return;
            Enter();
            try {
                Native.vorx_core_disconnect(_core);
                // What the requests before queued still goes out.
                Flush();
                CloseSocket();
                while (!_disposed && TakeEvent()) {}
            } finally {
                Leave();
            }
        }

        private void Abandon()
        {
            Task<Socket> connecting = _connecting;
            _connecting = null;
            if (connecting != null)
                connecting.ContinueWith(t => { if (t.Status == TaskStatus.RanToCompletion) t.Result.Close(); });
        }

        // Destroys the client; its connection closes without any event. Inside
        // one of its own events the client is destroyed once that call returns.
        public void Dispose()
        {
            if (_disposed) return;
            CheckThread();
            _disposed = true;
            Abandon();
            if (_depth > 0) {
                _destroyPending = true;
                return;
            }
            Destroy();
        }

        // The connection is open (from Connect or ConnectAsync until it
        // closes).
        public bool IsActive
        {
            get {
                CheckUsable();
                return _connecting != null || Native.vorx_core_is_active(_core) != 0;
            }
        }

        // The server's header has arrived on the open connection.
        public bool IsConnected
        {
            get {
                CheckUsable();
                return Native.vorx_core_is_connected(_core) != 0;
            }
        }

        public bool IsOnLine
        {
            get {
                CheckUsable();
                return Native.vorx_core_is_on_line(_core) != 0;
            }
        }

        public bool IsStreaming
        {
            get {
                CheckUsable();
                return Native.vorx_core_is_streaming(_core) != 0;
            }
        }

        // Handles at most one header or packet, from what has arrived; never
        // waits. True when one was handled. Throws VorxStateException when not
        // active.
        public bool CheckForEvent()
        {
            if (!CheckActive()) return false;
            Enter();
            try {
                long start = Stopwatch.GetTimestamp();
                if (!Prepare()) return false;
                if (TakeEvent()) return true;
                if (_socket == null) return false;
                int got = Receive();
                if (_disposed) return false;
                if (TakeEvent()) return true;
                if (got == 0) EndIfNoHeader(start);
                return false;
            } finally {
                Leave();
            }
        }

        // Handles what has arrived, at most maxPackets headers or packets;
        // returns how many. Never waits: a packet not yet whole stays for a
        // later poll. Stops when the connection closes. Throws
        // VorxStateException when not active.
        public int Poll(int maxPackets = int.MaxValue)
        {
            if (!CheckActive()) return 0;
            Enter();
            int n = 0;
            try {
                long start = Stopwatch.GetTimestamp();
                if (!Prepare()) return 0;
                int budget = ReadBudget;
                while (n < maxPackets && !_disposed) {
                    if (TakeEvent()) {
                        ++n;
                        continue;
                    }
                    if (_socket == null || budget <= 0) break;
                    int got = Receive();
                    if (got == 0) {
                        EndIfNoHeader(start);
                        break;
                    }
                    if (got > 0) budget -= got;
                }
                if (!_disposed) Flush();
            } finally {
                Leave();
            }
            return n;
        }

        // Waits until one header or packet has arrived and handles it (or the
        // header's time limit ends the connection). Throws VorxStateException
        // when not active.
        public void WaitForEvent()
        {
            if (!CheckActive()) return;
            Enter();
            try {
                if (_connecting != null) {
                    try {
                        _connecting.Wait();
                    } catch (AggregateException) {
                    }
                    TakeConnected();
                }
                for (;;) {
                    if (!Prepare() || TakeEvent() || _socket == null) return;
                    long start = Stopwatch.GetTimestamp();
                    long wait = 1000000;
                    if (Native.vorx_core_is_connected(_core) == 0 && _headerDeadline != long.MaxValue) {
                        // Clamped to the longest wait first: a limit of days
                        // would overflow in microseconds.
                        long ticks = Math.Max(0, Math.Min(_headerDeadline - start, Stopwatch.Frequency));
                        wait = Math.Min(wait, ticks * 1000000 / Stopwatch.Frequency + 1);
                    }
                    if (_socket.Poll((int)wait, SelectMode.SelectRead)) Receive();
                    else if (EndIfNoHeader(start)) return;
                }
            } finally {
                Leave();
            }
        }

        // Before a poll: a finished ConnectAsync taken, the output sent. False
        // when there is nothing to do now.
        private bool Prepare()
        {
            if (_connecting != null) TakeConnected();
            if (_socket == null) return Native.vorx_core_is_active(_core) != 0;
            Flush();
            return true;
        }

        // Called once the socket had nothing more and the core no event. The
        // header's limit is judged by when the header arrived, not by when the
        // application polls: a header that came in time was read by now, so
        // the connection ends only if the limit had passed when the call began
        // (start). True when it ended.
        private bool EndIfNoHeader(long start)
        {
            if (_socket == null || start < _headerDeadline || Native.vorx_core_is_connected(_core) != 0 ||
                Native.vorx_core_is_active(_core) == 0)
                return false;
            // Ends as a bad header does: the error, no ConnectionClosed.
            Native.vorx_core_disconnect(_core);
            CloseSocket();
            Native.Event e;
            while (Native.vorx_core_next_event(_core, out e) != 0) {}
            string message = "No header from server within " +
                             _appliedHeaderTimeout.TotalSeconds.ToString("0.###", System.Globalization.CultureInfo.InvariantCulture) + " s.";
            Action<string> handler = ErrorOccurred;
            if (handler != null) handler(message);
            return true;
        }

        // One read of what has arrived, handed to the core; the bytes read, 0
        // when nothing had arrived, -1 when the connection ended (the core
        // then has its last events).
        private int Receive()
        {
            SocketError error;
            int got = _socket.Receive(_received, 0, _received.Length, SocketFlags.None, out error);
            if (error == SocketError.WouldBlock || error == SocketError.Interrupted) return 0;
            if (error != SocketError.Success || got <= 0) {
                Native.vorx_core_connection_ended(_core, error == SocketError.Success ? Native.EndClosed : Native.EndFailed);
                return -1;
            }
            Native.vorx_core_feed(_core, _received, new UIntPtr((uint)got), Stopwatch.GetTimestamp() / (double)Stopwatch.Frequency);
            return got;
        }

        // Sends what the core offers, as much as the socket takes now; the
        // rest goes at the next poll.
        private void Flush()
        {
            while (_socket != null) {
                IntPtr bytes;
                int n = (int)Native.vorx_core_output(_core, out bytes);
                if (n == 0) return;
                if (_sending.Length < n) _sending = new byte[Math.Max(n, 2 * _sending.Length)];
                Marshal.Copy(bytes, _sending, 0, n);
                SocketError error;
                int sent = _socket.Send(_sending, 0, n, SocketFlags.None, out error);
                if (error == SocketError.WouldBlock || error == SocketError.Interrupted) return;
                if (error != SocketError.Success) {
                    // The core reports the end; what it had to send is moot.
                    if (Native.vorx_core_is_active(_core) != 0)
                        Native.vorx_core_connection_ended(_core, Native.EndFailed);
                    return;
                }
                Native.vorx_core_consume_output(_core, new UIntPtr((uint)sent));
                if (sent < n) return;
            }
        }

        private void CloseSocket()
        {
            if (_socket == null) return;
            _socket.Close();
            _socket = null;
        }

        // The requests ask only: IsStreaming and the other states change when
        // the server answers. Each throws VorxStateException, having sent
        // nothing, when the server is not on-line. A mark whose name (UTF-8)
        // does not fit a packet, more than 65528 bytes, throws ArgumentException
        // with the library's message, having sent nothing.
        public void BeginStreaming()
        {
            CheckUsable();
            Sent(Native.vorx_core_begin_streaming(_core));
        }

        public void EndStreaming()
        {
            CheckUsable();
            Sent(Native.vorx_core_end_streaming(_core));
        }

        public void SendStartMark(int number, string name)
        {
            byte[] text = Native.Utf8z(name, "name");
            CheckUsable();
            Sent(Native.vorx_core_send_start_mark(_core, number, text));
        }

        public void SendEndMark(int number, string name)
        {
            byte[] text = Native.Utf8z(name, "name");
            CheckUsable();
            Sent(Native.vorx_core_send_end_mark(_core, number, text));
        }

        // Tells the server that a joint was attached. Throws VorxStateException
        // before the server's header has arrived, and ArgumentException, having
        // sent nothing, when the two names (UTF-8) do not fit a packet.
        public void JointAttached(string first, string second)
        {
            byte[] a = Native.Utf8z(first, "first"), b = Native.Utf8z(second, "second");
            CheckUsable();
            Sent(Native.vorx_core_joint_attached(_core, a, b));
        }

        // A request's status: sent at once when the socket takes it, an
        // exception with the core's message when refused.
        private void Sent(int status)
        {
            if (status == Native.WrongState) throw new VorxStateException(Message());
            // Without the parameter's name, which would change the message.
            if (status == Native.Refused) throw new ArgumentException(Message());
            Flush();
        }

        private string Message()
        {
            return Native.Text(Native.vorx_core_message(_core)) ?? "";
        }

        // While enabled, received frames feed an adaptive sampler; it is
        // emptied at every skeleton change and every start or end of
        // streaming.
        public bool SamplingEnabled
        {
            get {
                CheckUsable();
                return _samplingEnabled;
            }
            set {
                CheckUsable();
                Native.vorx_core_set_sampling_enabled(_core, value ? 1 : 0);
                _samplingEnabled = value;
            }
        }

        // The channel count of the current skeleton while sampling is enabled,
        // else 0: the size of the array Sample fills.
        public int SampleChannelCount
        {
            get {
                CheckUsable();
                return Native.vorx_core_sample_channel_count(_core);
            }
        }

        // Advances the sampler's play position by timeDelta seconds and writes
        // the values sampled there to values, at most values.Length of them.
        // Returns the number written: 0 when sampling is disabled, the client
        // is not streaming or no frame has arrived. Allocates nothing.
        public int Sample(float timeDelta, float[] values)
        {
            if (values == null) throw new ArgumentNullException("values");
            CheckUsable();
            return Native.vorx_core_sample(_core, values, values.Length, timeDelta);
        }

        // Takes the next event from the core and raises it; false when the
        // core holds no further whole packet. Every pointer is read before a
        // handler runs, since a handler's call on the client may invalidate it.
        // Once the core is done with the connection the socket closes.
        private bool TakeEvent()
        {
            Native.Event e;
            if (Native.vorx_core_next_event(_core, out e) == 0) {
                CloseWhenDone();
                return false;
            }
            try {
                Raise(ref e);
            } finally {
                CloseWhenDone();
            }
            return true;
        }

        // The core is done with the connection: what it still had to send goes
        // out if it can, and the socket closes.
        private void CloseWhenDone()
        {
            if (_socket == null || _disposed || Native.vorx_core_is_active(_core) != 0) return;
            Flush();
            CloseSocket();
        }

        private void Raise(ref Native.Event e)
        {
            switch (e.Type) {
                case Native.Frame: {
                    Action<Frame> handler = FrameReceived;
                    if (handler == null) break;
                    int n = e.Values == IntPtr.Zero || e.ValueCount < 0 ? 0 : e.ValueCount;
                    if (_values.Length != n) _values = n == 0 ? NoValues : new float[n];
                    if (n > 0) Marshal.Copy(e.Values, _values, 0, n);
                    handler(new Frame(e.Number, _values, new Timecode(e.Hours, e.Minutes, e.Seconds, e.Frames)));
                    break;
                }
                case Native.ConnectionEstablished: {
                    Action handler = ConnectionEstablished;
                    if (handler != null) handler();
                    break;
                }
                case Native.ConnectionClosed: {
                    Action handler = ConnectionClosed;
                    if (handler != null) handler();
                    break;
                }
                case Native.Error: {
                    Action<string> handler = ErrorOccurred;
                    if (handler != null) handler(Native.Text(e.Text0));
                    break;
                }
                case Native.SkeletonChanged: {
                    Action<Skeleton> handler = SkeletonChanged;
                    if (handler != null) handler(ReadSkeleton());
                    break;
                }
                case Native.OnLineChanged: {
                    Action<bool> handler = OnLineChanged;
                    if (handler != null) handler(e.OnLine != 0);
                    break;
                }
                case Native.StreamingChanged: {
                    Action<bool> handler = StreamingChanged;
                    if (handler != null) handler(e.Streaming != 0);
                    break;
                }
                case Native.AttachJoint: {
                    Action<string, string> handler = AttachJoint;
                    if (handler != null) handler(Native.Text(e.Text0), Native.Text(e.Text1));
                    break;
                }
                case Native.JointProperty: {
                    Action<string, string, string> handler = JointPropertyValue;
                    if (handler != null) handler(Native.Text(e.Text0), Native.Text(e.Text1), Native.Text(e.Text2));
                    break;
                }
                case Native.Mark: {
                    Action<int, string> handler = MarkReceived;
                    if (handler != null) handler(e.Number, Native.Text(e.Text0));
                    break;
                }
            }
        }

        // Every index comes from the core's own counts.
        private Skeleton ReadSkeleton()
        {
            int channelCount = Native.vorx_core_channel_count(_core);
            var joints = new Joint[Math.Max(Native.vorx_core_joint_count(_core), 0)];
            for (int j = 0; j < joints.Length; ++j) {
                string name = Native.Text(Native.vorx_core_joint_name(_core, j)) ?? "";
                string parent = Native.Text(Native.vorx_core_joint_parent_name(_core, j));
                if (parent == "") parent = null;
                Native.vorx_core_joint_rotation_order(_core, j, _order);
                var rotationOrder = new[] {(Axis)_order[0], (Axis)_order[1], (Axis)_order[2]};
                var transforms = new JointTransform[Math.Max(Native.vorx_core_joint_transform_count(_core, j), 0)];
                for (int t = 0; t < transforms.Length; ++t) {
                    int type, axis, channel;
                    Native.vorx_core_joint_transform(_core, j, t, out type, out axis, out channel);
                    transforms[t] = new JointTransform((TransformType)type, (Axis)axis, channel);
                }
                Native.vorx_core_joint_base_translation(_core, j, _xyz);
                var baseTranslation = new Float3(_xyz[0], _xyz[1], _xyz[2]);
                Native.vorx_core_joint_base_rotation(_core, j, _xyz);
                var baseRotation = new Float3(_xyz[0], _xyz[1], _xyz[2]);
                joints[j] = new Joint(name, parent, rotationOrder, transforms, baseTranslation, baseRotation);
            }
            var parents = new int[joints.Length];
            Native.vorx_core_joint_parents(_core, parents, parents.Length);
            return new Skeleton(channelCount, joints, parents);
        }

        // The core's "Not active." when the client is idle. False, nothing to
        // do, when this very call took a ConnectAsync that had failed: the
        // task reports the failure, and "while (client.IsActive)
        // client.Poll();" never throws.
        private bool CheckActive()
        {
            bool connecting = _connecting != null;
            CheckUsable();
            if (_connecting != null || Native.vorx_core_is_active(_core) != 0) return true;
            if (connecting) return false;
            Native.vorx_core_feed(_core, null, UIntPtr.Zero, 0);
            throw new VorxStateException(Message());
        }

        private void Enter()
        {
            ++_depth;
        }

        // Ends a call that raises events: destroys a client disposed meanwhile.
        private void Leave()
        {
            if (--_depth > 0) return;
            if (_destroyPending) Destroy();
        }

        private void Destroy()
        {
            _destroyPending = false;
            CloseSocket();
            Native.vorx_core_destroy(_core);
            lock (CreationLock) --_liveCount;
        }

        private void CheckUsable()
        {
            if (_disposed) throw new ObjectDisposedException("Vorx.Client");
            CheckThread();
            if (_connecting != null && _connecting.IsCompleted) TakeConnected();
        }

        private static void CheckThread()
        {
            if (Environment.CurrentManagedThreadId != _ownerThread) throw WrongThread();
        }

        private static InvalidOperationException WrongThread()
        {
            return new InvalidOperationException(
                "The clients of a process are used from one thread: the one that created them.");
        }
    }
}
