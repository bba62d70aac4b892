// Vorx.Client: a client of the streaming server over libvorxclientsdk_c.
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
// Nothing runs in the background: every event is raised on the caller's
// thread inside Poll, CheckForEvent, WaitForEvent, Disconnect or a request.
// All clients of a process are used from one thread, the one that created
// the first of those alive. An exception thrown by an event handler ends the
// call that raised the event and comes out of it. A client lives, with its
// connection, until it is disposed.
using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using AOT;

namespace Vorx
{
    public sealed class Client : IDisposable
    {
        // The library passes a client's slot number back as its user data; a
        // slot is free (null) once its client is destroyed.
        private static readonly List<Client> Slots = new List<Client>();
        private static readonly object CreationLock = new object();
        private static int _liveCount;
        private static int _ownerThread;

        // The library keeps plain function pointers: these delegates live as
        // long as the process.
        private static readonly Native.TextCallback ErrorCallback = OnError;
        private static readonly Native.EventCallback EstablishedCallback = OnEstablished;
        private static readonly Native.EventCallback ClosedCallback = OnClosed;
        private static readonly Native.EventCallback SkeletonCallback = OnSkeleton;
        private static readonly Native.TwoTextCallback AttachCallback = OnAttach;
        private static readonly Native.ThreeTextCallback PropertyCallback = OnProperty;
        private static readonly Native.EventCallback OnLineCallback = OnOnLine;
        private static readonly Native.EventCallback StreamingCallback = OnStreaming;
        private static readonly Native.FrameCallback FrameCallback = OnFrame;
        private static readonly Native.MarkCallback MarkCallback = OnMark;

        private static readonly float[] NoValues = new float[0];

        private readonly int _handle;
        private readonly int _slot;
        private bool _disposed;
        private bool _destroyPending;
        // Calls of this client into the library in progress (callbacks may
        // call in again).
        private int _depth;
        // Set while a call is expected to be refused: the library's message is
        // kept for the exception instead of being raised as ErrorOccurred.
        private bool _capturing;
        private string _captured;
        private ExceptionDispatchInfo _handlerException;
        private float[] _values = NoValues;
        private bool _samplingEnabled;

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
        // than the one using the clients alive.
        public Client()
        {
            lock (CreationLock) {
                int thread = Environment.CurrentManagedThreadId;
                if (_liveCount > 0 && thread != _ownerThread) throw WrongThread();
                _slot = Slots.IndexOf(null);
                if (_slot < 0) {
                    _slot = Slots.Count;
                    Slots.Add(null);
                }
                try {
                    _handle = Native.vorx_create_client(new IntPtr(_slot));
                } catch (DllNotFoundException e) {
                    throw new DllNotFoundException(Native.MissingLibraryMessage(), e);
                }
                Slots[_slot] = this;
                _ownerThread = thread;
                ++_liveCount;
            }
            Native.vorx_client_set_error_occurred_callback(_handle, ErrorCallback);
            Native.vorx_client_set_connection_established_callback(_handle, EstablishedCallback);
            Native.vorx_client_set_connection_closed_callback(_handle, ClosedCallback);
            Native.vorx_client_set_skeleton_changed_callback(_handle, SkeletonCallback);
            Native.vorx_client_set_attach_joint_callback(_handle, AttachCallback);
            Native.vorx_client_set_set_joint_property_value_callback(_handle, PropertyCallback);
            Native.vorx_client_set_on_line_changed_callback(_handle, OnLineCallback);
            Native.vorx_client_set_streaming_changed_callback(_handle, StreamingCallback);
            Native.vorx_client_set_frame_received_callback(_handle, FrameCallback);
            Native.vorx_client_set_mark_received_callback(_handle, MarkCallback);
        }

        // The time limit of Connect(host).
        public static readonly TimeSpan DefaultConnectTimeout = TimeSpan.FromSeconds(5);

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
        //
        // The library's own connect has no limit: within one, the binding first
        // resolves the name and opens a connection of its own to the address
        // the library will use, then closes it and lets the library connect.
        // So the server sees one more connection, opened and closed with
        // nothing sent, just before the client's. The limit covers that first
        // attempt; the library's then normally succeeds at once.
        public void Connect(string host, TimeSpan timeout)
        {
            byte[] text = Native.Utf8z(host, "host");
            if (timeout <= TimeSpan.Zero && timeout != System.Threading.Timeout.InfiniteTimeSpan)
                throw new ArgumentOutOfRangeException("timeout", "The time limit must be positive or infinite.");
            CheckUsable();
            if (timeout != System.Threading.Timeout.InfiniteTimeSpan && Native.vorx_client_is_active(_handle) == 0) {
                string timedOut = Probe.TimedOut(host, timeout);
                if (timedOut != null) throw new VorxConnectException(timedOut);
            }
            Enter();
            bool alreadyActive = Native.vorx_client_is_active(_handle) != 0;
            _capturing = true;
            int opened = 0;
            try {
                opened = Native.vorx_client_connect_to(_handle, text);
            } finally {
                Leave();
            }
            if (opened != 0) return;
            string message = TakeCaptured();
            if (alreadyActive) throw new VorxStateException(message);
            throw new VorxConnectException(message);
        }

        // Closes an open connection (ConnectionClosed); otherwise nothing.
        public void Disconnect()
        {
            Enter();
            try {
                Native.vorx_client_disconnect(_handle);
            } finally {
                Leave();
            }
        }

        // Destroys the client; its connection closes without any event. Inside
        // one of its own events the client is destroyed once that call returns.
        public void Dispose()
        {
            if (_disposed) return;
            CheckThread();
            _disposed = true;
            if (_depth > 0) {
                _destroyPending = true;
                return;
            }
            Destroy();
        }

        // The connection is open (from Connect until it closes).
        public bool IsActive
        {
            get {
                CheckUsable();
                return Native.vorx_client_is_active(_handle) != 0;
            }
        }

        // The server's header has arrived on the open connection.
        public bool IsConnected
        {
            get {
                CheckUsable();
                return Native.vorx_client_is_connected(_handle) != 0;
            }
        }

        public bool IsOnLine
        {
            get {
                CheckUsable();
                return Native.vorx_client_is_on_line(_handle) != 0;
            }
        }

        public bool IsStreaming
        {
            get {
                CheckUsable();
                return Native.vorx_client_is_streaming(_handle) != 0;
            }
        }

        // Handles at most one header or packet. Returns false at once when
        // nothing has arrived; once a packet has begun to arrive, it waits for
        // the rest of it, with no time limit: a server that stops in the middle
        // of a packet holds this call until the rest comes or the connection
        // closes (see the README for what an application can do). True when
        // one was handled. Throws VorxStateException when not active.
        public bool CheckForEvent()
        {
            Enter();
            bool refused = BeginRefusable(Native.vorx_client_is_active(_handle) == 0);
            int handled;
            try {
                handled = Native.vorx_client_check_for_event(_handle);
            } finally {
                Leave();
            }
            EndRefusable(refused);
            return handled != 0;
        }

        // Handles what has arrived, at most maxPackets headers or packets;
        // returns how many. Waits for nothing that has not begun to arrive, but
        // like CheckForEvent waits for the rest of a packet that has. Stops
        // when the connection closes. Throws VorxStateException when not
        // active.
        public int Poll(int maxPackets = int.MaxValue)
        {
            Enter();
            bool refused = BeginRefusable(Native.vorx_client_is_active(_handle) == 0);
            int n = 0;
            try {
                if (refused) {
                    Native.vorx_client_check_for_event(_handle);
                } else {
                    while (n < maxPackets && !_disposed && _handlerException == null &&
                           Native.vorx_client_check_for_event(_handle) != 0) {
                        ++n;
                        if (Native.vorx_client_is_active(_handle) == 0) break;
                    }
                }
            } finally {
                Leave();
            }
            EndRefusable(refused);
            return n;
        }

        // Waits until one header or packet has arrived and handles it. Throws
        // VorxStateException when not active.
        public void WaitForEvent()
        {
            Enter();
            bool refused = BeginRefusable(Native.vorx_client_is_active(_handle) == 0);
            try {
                Native.vorx_client_wait_for_event(_handle);
            } finally {
                Leave();
            }
            EndRefusable(refused);
        }

        // The requests ask only: IsStreaming and the other states change when
        // the server answers. Each throws VorxStateException, having sent
        // nothing, when the server is not on-line. A mark whose name (UTF-8)
        // does not fit a packet, more than 65528 bytes, throws ArgumentException
        // with the library's message, having sent nothing.
        public void BeginStreaming()
        {
            Request(RequestKind.BeginStreaming, 0, null, null);
        }

        public void EndStreaming()
        {
            Request(RequestKind.EndStreaming, 0, null, null);
        }

        public void SendStartMark(int number, string name)
        {
            Request(RequestKind.StartMark, number, Native.Utf8z(name, "name"), null);
        }

        public void SendEndMark(int number, string name)
        {
            Request(RequestKind.EndMark, number, Native.Utf8z(name, "name"), null);
        }

        // Tells the server that a joint was attached. Throws VorxStateException
        // before the server's header has arrived, and ArgumentException, having
        // sent nothing, when the two names (UTF-8) do not fit a packet.
        public void JointAttached(string first, string second)
        {
            Request(RequestKind.JointAttached, 0, Native.Utf8z(first, "first"),
                    Native.Utf8z(second, "second"));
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
                Native.vorx_client_set_sampling_enabled(_handle, value ? 1 : 0);
                _samplingEnabled = value;
            }
        }

        // The channel count of the current skeleton while sampling is enabled,
        // else 0: the size of the array Sample fills.
        public int SampleChannelCount
        {
            get {
                CheckUsable();
                return Native.vorx_client_sample_channel_count(_handle);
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
            return Native.vorx_client_sample(_handle, values, values.Length, timeDelta);
        }

        private enum RequestKind
        {
            BeginStreaming,
            EndStreaming,
            StartMark,
            EndMark,
            JointAttached
        }

        // The largest body a packet holds (its size travels in 16 bits).
        private const int MaxBodySize = 65535;

        private void Request(RequestKind kind, int number, byte[] first, byte[] second)
        {
            Enter();
            bool refused = kind == RequestKind.JointAttached
                               ? Native.vorx_client_is_connected(_handle) == 0
                               : Native.vorx_client_is_on_line(_handle) == 0;
            // The library checks the state first, then the size, and sends
            // nothing when either fails. The texts carry their NUL already:
            // 'm', the kind, a 32-bit number and the name; 'j' and two names.
            int body = kind == RequestKind.JointAttached ? 1 + first.Length + second.Length
                       : first != null ? 6 + first.Length : 0;
            bool tooLarge = !refused && body > MaxBodySize;
            _capturing = refused || tooLarge;
            try {
                switch (kind) {
                    case RequestKind.BeginStreaming:
                        Native.vorx_client_begin_streaming(_handle);
                        break;
                    case RequestKind.EndStreaming:
                        Native.vorx_client_end_streaming(_handle);
                        break;
                    case RequestKind.StartMark:
                        Native.vorx_client_send_start_mark(_handle, number, first);
                        break;
                    case RequestKind.EndMark:
                        Native.vorx_client_send_end_mark(_handle, number, first);
                        break;
                    case RequestKind.JointAttached:
                        Native.vorx_client_joint_attached(_handle, first, second);
                        break;
                }
            } finally {
                Leave();
            }
            EndRefusable(refused);
            // Without the parameter's name, which would change the message.
            if (tooLarge) throw new ArgumentException(TakeCaptured());
        }

        // The library checks the same condition and reports its message, which
        // becomes the exception.
        private bool BeginRefusable(bool refused)
        {
            _capturing = refused;
            return refused;
        }

        private void EndRefusable(bool refused)
        {
            if (refused) throw new VorxStateException(TakeCaptured());
        }

        private string TakeCaptured()
        {
            string message = _captured ?? "The library refused the call.";
            _captured = null;
            return message;
        }

        private void Enter()
        {
            CheckUsable();
            ++_depth;
        }

        // Ends a call into the library: destroys a client disposed meanwhile
        // and rethrows what an event handler threw.
        private void Leave()
        {
            _capturing = false;
            if (--_depth > 0) return;
            if (_destroyPending) Destroy();
            ExceptionDispatchInfo thrown = _handlerException;
            if (thrown != null) {
                _handlerException = null;
                _captured = null;
                thrown.Throw();
            }
        }

        private void Destroy()
        {
            _destroyPending = false;
            Native.vorx_client_destroy(_handle);
            lock (CreationLock) {
                Slots[_slot] = null;
                --_liveCount;
            }
        }

        private void CheckUsable()
        {
            if (_disposed) throw new ObjectDisposedException("Vorx.Client");
            CheckThread();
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

        // The client whose event the library raises, or null when none should
        // see it (disposed already, or a handler has thrown in this call).
        private static Client Receiver(IntPtr userData)
        {
            long slot = userData.ToInt64();
            if (slot < 0 || slot >= Slots.Count) return null;
            Client client = Slots[(int)slot];
            if (client == null || client._disposed || client._handlerException != null) return null;
            return client;
        }

        // An exception must not unwind through the library's frames: it is
        // kept and rethrown when the call into the library returns.
        private void Keep(Exception e)
        {
            if (_handlerException == null) _handlerException = ExceptionDispatchInfo.Capture(e);
        }

        [MonoPInvokeCallback(typeof(Native.TextCallback))]
        private static void OnError(IntPtr userData, IntPtr message)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                if (c._capturing) {
                    if (c._captured == null) c._captured = Native.Text(message);
                    return;
                }
                Action<string> handler = c.ErrorOccurred;
                if (handler != null) handler(Native.Text(message));
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        [MonoPInvokeCallback(typeof(Native.EventCallback))]
        private static void OnEstablished(IntPtr userData)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action handler = c.ConnectionEstablished;
                if (handler != null) handler();
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        [MonoPInvokeCallback(typeof(Native.EventCallback))]
        private static void OnClosed(IntPtr userData)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action handler = c.ConnectionClosed;
                if (handler != null) handler();
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        [MonoPInvokeCallback(typeof(Native.EventCallback))]
        private static void OnSkeleton(IntPtr userData)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action<Skeleton> handler = c.SkeletonChanged;
                // The accessors work only now, inside the callback.
                if (handler != null) handler(ReadSkeleton(c._handle));
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        [MonoPInvokeCallback(typeof(Native.TwoTextCallback))]
        private static void OnAttach(IntPtr userData, IntPtr first, IntPtr second)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action<string, string> handler = c.AttachJoint;
                if (handler != null) handler(Native.Text(first), Native.Text(second));
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        [MonoPInvokeCallback(typeof(Native.ThreeTextCallback))]
        private static void OnProperty(IntPtr userData, IntPtr joint, IntPtr property, IntPtr value)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action<string, string, string> handler = c.JointPropertyValue;
                if (handler != null) handler(Native.Text(joint), Native.Text(property), Native.Text(value));
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        [MonoPInvokeCallback(typeof(Native.EventCallback))]
        private static void OnOnLine(IntPtr userData)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action<bool> handler = c.OnLineChanged;
                if (handler != null) handler(Native.vorx_client_is_on_line(c._handle) != 0);
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        [MonoPInvokeCallback(typeof(Native.EventCallback))]
        private static void OnStreaming(IntPtr userData)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action<bool> handler = c.StreamingChanged;
                if (handler != null) handler(Native.vorx_client_is_streaming(c._handle) != 0);
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        // The per-frame path: no allocation once the values array has the
        // skeleton's channel count.
        [MonoPInvokeCallback(typeof(Native.FrameCallback))]
        private static void OnFrame(IntPtr userData, int frame, int valueCount, IntPtr values,
                                    int timecodeCount, IntPtr timecode)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action<Frame> handler = c.FrameReceived;
                if (handler == null) return;
                int n = values == IntPtr.Zero || valueCount < 0 ? 0 : valueCount;
                if (c._values.Length != n) c._values = n == 0 ? NoValues : new float[n];
                if (n > 0) Marshal.Copy(values, c._values, 0, n);
                var t = new Timecode(255, 255, 255, 255);
                if (timecodeCount >= 4 && timecode != IntPtr.Zero) {
                    t = new Timecode(Marshal.ReadInt32(timecode, 0), Marshal.ReadInt32(timecode, 4),
                                     Marshal.ReadInt32(timecode, 8), Marshal.ReadInt32(timecode, 12));
                }
                handler(new Frame(frame, c._values, t));
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        [MonoPInvokeCallback(typeof(Native.MarkCallback))]
        private static void OnMark(IntPtr userData, int number, IntPtr name)
        {
            Client c = Receiver(userData);
            if (c == null) return;
            try {
                Action<int, string> handler = c.MarkReceived;
                if (handler != null) handler(number, Native.Text(name));
            } catch (Exception e) {
                c.Keep(e);
            }
        }

        // Every index comes from the library's own counts, so no accessor
        // sees one out of range.
        private static Skeleton ReadSkeleton(int handle)
        {
            int channelCount = Native.vorx_client_get_channel_count(handle);
            int jointCount = Native.vorx_client_get_joint_count(handle);
            var joints = new Joint[Math.Max(jointCount, 0)];
            var order = new int[3];
            var xyz = new float[3];
            for (int j = 0; j < joints.Length; ++j) {
                string name = Native.Text(Native.vorx_client_get_joint_name(handle, j)) ?? "";
                string parent = Native.Text(Native.vorx_client_get_parent_joint_name(handle, j));
                if (parent == "") parent = null;
                Native.vorx_client_get_joint_rotation_order(handle, j, order);
                var rotationOrder = new[] {(Axis)order[0], (Axis)order[1], (Axis)order[2]};
                var transforms = new JointTransform[Math.Max(Native.vorx_client_get_joint_transform_count(handle, j), 0)];
                for (int t = 0; t < transforms.Length; ++t) {
                    transforms[t] = new JointTransform(
                        (TransformType)Native.vorx_client_get_joint_transform_type(handle, j, t),
                        (Axis)Native.vorx_client_get_joint_transform_axis(handle, j, t),
                        Native.vorx_client_get_joint_transform_channel_number(handle, j, t));
                }
                Native.vorx_client_get_joint_base_translation(handle, j, xyz);
                var baseTranslation = new Float3(xyz[0], xyz[1], xyz[2]);
                Native.vorx_client_get_joint_base_rotation(handle, j, xyz);
                var baseRotation = new Float3(xyz[0], xyz[1], xyz[2]);
                joints[j] = new Joint(name, parent, rotationOrder, transforms, baseTranslation, baseRotation);
            }
            return new Skeleton(channelCount, joints);
        }
    }
}
