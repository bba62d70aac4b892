// Servers that stop in the middle of a packet, never send their header, or
// never answer the connection: no call of the client waits for them.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Vorx;

namespace VorxTests
{
    // The rest of a stream cut short, sent by the test when it chooses, or
    // by a timer long after: a poll that waited for it ends (and the test
    // sees that it came before the test sent it) instead of hanging the run.
    sealed class Rest : IDisposable
    {
        readonly ScriptedServer _server;
        readonly byte[] _bytes;
        readonly Timer _timer;
        int _sent;

        public Rest(ScriptedServer server, byte[] bytes)
        {
            _server = server;
            _bytes = bytes;
            _timer = new Timer(_ => Send(), null, 30000, Timeout.Infinite);
        }

        public bool Sent { get { return Volatile.Read(ref _sent) != 0; } }

        public void Send()
        {
            if (Interlocked.Exchange(ref _sent, 1) == 0) _server.SendRaw(_bytes);
        }

        public void Dispose()
        {
            _timer.Dispose();
        }
    }

    static class HostileServerTests
    {
        static byte[] Concat(params byte[][] parts)
        {
            return parts.SelectMany(p => p).ToArray();
        }

        static readonly byte[] Header = Encoding.ASCII.GetBytes("vorx");

        // A stream cut at each kind of place: each poll returns with nothing
        // while the server holds the rest, the events come whole once it
        // arrives, and a second client of a streaming server is never held up.
        [Test]
        static void AServerStoppingInTheMiddleOfAPacketHoldsNoPoll()
        {
            var values = new[] {1.5f, -2.25f, float.NaN};
            byte[] frame = Packet.Frame(7, values, new[] {1, 2, 3, 4}).Framed();
            byte[] start = Concat(Header, new Packet('1').Framed(), SentJoint.Skeleton(3, new SentJoint {Name = "Root", Transforms = new[] {"tx:0", "ty:1", "tz:2"}}).Framed(),
                                  new Packet('b').Framed());
            var cases = new[] {
                new {Name = "the header after 2 bytes", Stream = Concat(start, frame), Cut = 2},
                new {Name = "a frame in its size", Stream = Concat(start, frame), Cut = start.Length + 1},
                new {Name = "a frame after its size", Stream = Concat(start, frame), Cut = start.Length + 2},
                new {Name = "a frame in its body", Stream = Concat(start, frame), Cut = start.Length + frame.Length / 2},
                new {Name = "a frame one byte short", Stream = Concat(start, frame), Cut = start.Length + frame.Length - 1},
            };
            using (var other = new ScriptedServer()) {
                Recorder ro;
                using (Client streaming = ClientTests.Connected(other, out ro)) {
                    other.Send(SentJoint.Skeleton(1, new SentJoint {Name = "B", Transforms = new[] {"tx:0"}}));
                    other.Send('b');
                    foreach (var c in cases) {
                        using (var server = new ScriptedServer())
                        using (var client = new Client()) {
                            var r = new Recorder(client);
                            client.Connect(server.Address);
                            server.Accept();
                            server.SendRaw(c.Stream.Take(c.Cut).ToArray());
                            using (var rest = new Rest(server, c.Stream.Skip(c.Cut).ToArray())) {
                                // The bytes before the cut are handled.
                                bool whole = c.Cut >= start.Length;
                                Check.True(Pump.Until(client, () => !whole || r.Has("streaming True")), c.Name + ": what came whole arrives");
                                for (int i = 0; i < 20; ++i) {
                                    client.Poll();
                                    Check.True(!client.CheckForEvent(), c.Name + ": no packet before the rest");
                                    int before = ro.Frames.Count;
                                    other.Send(Packet.Frame(i, new[] {(float)i}, null));
                                    Check.True(Pump.Until(streaming, () => ro.Frames.Count == before + 1), c.Name + ": the other client's frame " + i);
                                }
                                Check.True(!rest.Sent, c.Name + ": every poll returned while the server held the rest");
                                Check.Equal(0, r.Frames.Count, c.Name + ": no frame yet");
                                Check.True(client.IsActive, c.Name + ": still active");
                                rest.Send();
                                Check.True(Pump.Until(client, () => r.Frames.Count == 1), c.Name + ": the frame completes");
                            }
                            Check.Sequence(new[] {"established", "online True", "skeleton 1 joints 3 channels", "streaming True", "frame 7 01:02:03:04"},
                                           r.Events, c.Name + ": events");
                            Check.Equal(string.Join(",", values.Select(v => BitConverter.ToInt32(BitConverter.GetBytes(v), 0))),
                                        string.Join(",", r.FrameValues[0].Select(v => BitConverter.ToInt32(BitConverter.GetBytes(v), 0))),
                                        c.Name + ": values bit for bit");
                        }
                    }
                }
            }
        }

        // A server that accepts and says nothing: at the limit the connection
        // ends with its error, whichever call is waiting, and the client can
        // connect again.
        [Test]
        static void AServerThatNeverSendsItsHeaderIsLeftAtTheLimit()
        {
            using (var client = new Client()) {
                Check.Equal(TimeSpan.FromSeconds(5), Client.DefaultHeaderTimeout, "the default limit");
                Check.Equal(Client.DefaultHeaderTimeout, client.HeaderTimeout, "a new client's limit");
                Check.Throws<ArgumentOutOfRangeException>(() => client.HeaderTimeout = TimeSpan.Zero, "a limit of 0");
                Check.Throws<ArgumentOutOfRangeException>(() => client.HeaderTimeout = TimeSpan.FromSeconds(-1), "a negative limit");
                client.HeaderTimeout = Timeout.InfiniteTimeSpan;
                Check.Equal(Timeout.InfiniteTimeSpan, client.HeaderTimeout, "no limit");
                // Limits too long for the clock are no limit, not one past.
                foreach (TimeSpan limit in new[] {Timeout.InfiniteTimeSpan, TimeSpan.MaxValue}) {
                    using (var server = new ScriptedServer()) {
                        client.HeaderTimeout = limit;
                        client.Connect(server.Address, TimeSpan.MaxValue);
                        server.Accept();
                        Check.True(client.Poll() == 0 && client.IsActive, limit + ": waiting for the header");
                        server.SendHeader();
                        Check.True(Pump.Until(client, () => client.IsConnected), limit + ": the header arrives");
                        client.Disconnect();
                    }
                }
            }
            foreach (string waiting in new[] {"Poll", "CheckForEvent", "WaitForEvent"}) {
                using (var server = new ScriptedServer())
                using (var client = new Client()) {
                    var r = new Recorder(client);
                    client.HeaderTimeout = TimeSpan.FromSeconds(0.2);
                    var clock = System.Diagnostics.Stopwatch.StartNew();
                    client.Connect(server.Address);
                    server.Accept();
                    // For the next connection: this one keeps its limit, and
                    // its message names that one.
                    client.HeaderTimeout = TimeSpan.FromSeconds(10);
                    // A header long after the limit: a call that waited for it
                    // would see it.
                    using (var late = new Rest(server, Header)) {
                        if (waiting == "WaitForEvent") {
                            client.WaitForEvent();
                        } else {
                            while (client.IsActive && clock.ElapsedMilliseconds < 60000) {
                                if (waiting == "Poll") client.Poll();
                                else client.CheckForEvent();
                                Thread.Sleep(1);
                            }
                        }
                        Check.True(!late.Sent, waiting + ": ended before the server spoke");
                        Check.True(clock.Elapsed >= TimeSpan.FromSeconds(0.2), waiting + ": not before the limit");
                    }
                    Check.Sequence(new[] {"error No header from server within 0.2 s."}, r.Events, waiting + ": events");
                    Check.True(!client.IsActive && !client.IsConnected, waiting + ": idle");
                    Check.True(server.ClosedByClient(), waiting + ": the connection is closed");
                    Check.Throws<VorxStateException>(() => client.Poll(), waiting + ": Poll when idle");
                    // The limit counts from each connection.
                    client.Connect(server.Address);
                    server.Accept();
                    server.SendHeader();
                    Check.True(Pump.Until(client, () => client.IsConnected), waiting + ": the next connection");
                    Check.Equal(1, r.Count("error"), waiting + ": one error");
                }
            }
        }

        // A header that came in time counts however late the application
        // first calls: the limit is judged by when the header arrived.
        [Test]
        static void AHeaderThatCameInTimeIsTakenAfterTheLimit()
        {
            foreach (string waiting in new[] {"Poll", "CheckForEvent", "WaitForEvent"}) {
                using (var server = new ScriptedServer())
                using (var client = new Client()) {
                    var r = new Recorder(client);
                    client.HeaderTimeout = TimeSpan.FromSeconds(0.2);
                    client.Connect(server.Address);
                    var clock = System.Diagnostics.Stopwatch.StartNew();
                    server.Accept();
                    server.SendHeader();
                    // The application's own work, past the limit.
                    while (clock.Elapsed < TimeSpan.FromSeconds(0.3)) Thread.Sleep(100);
                    if (waiting == "Poll") client.Poll();
                    else if (waiting == "CheckForEvent") Check.True(client.CheckForEvent(), waiting + ": an event");
                    else client.WaitForEvent();
                    Check.Sequence(new[] {"established"}, r.Events, waiting + ": events");
                    Check.True(client.IsConnected, waiting + ": connected");
                }
            }
        }

        // The exception a task ended with (waiting at most a minute), or null.
        static Exception Failure(Task task)
        {
            try {
                Check.True(task.Wait(TimeSpan.FromSeconds(60)), "the task ends");
                return null;
            } catch (AggregateException e) {
                return e.InnerException;
            }
        }

        // ConnectAsync: the client is active at once, polls answer while the
        // connection is made, and a failure is the task's, with the library's
        // message.
        [Test]
        static void ConnectAsyncConnectsWithoutHoldingTheCaller()
        {
            using (var server = new ScriptedServer())
            using (var client = new Client()) {
                var r = new Recorder(client);
                Task connecting = client.ConnectAsync(server.Address);
                Check.True(client.IsActive, "active from the call on");
                Check.Equal("Already active.", Check.Throws<VorxStateException>(() => client.Connect(server.Address), "a second connect").Message,
                            "the message");
                server.Accept();
                Check.True(Failure(connecting) == null && connecting.Status == TaskStatus.RanToCompletion, "connected");
                Check.True(!server.Pending(50), "one connection");
                server.SendHeader();
                Check.True(Pump.Until(client, () => r.Has("established")), "the header arrives");
                Check.Equal("Already active.", Check.Throws<VorxStateException>(() => client.ConnectAsync(server.Address), "while connected").Message,
                            "the core's message");
            }
            string refused = Loopback.NextAddress();
            using (var backlog = new FullBacklog())
            using (var client = new Client()) {
                int errors = 0;
                client.ErrorOccurred += m => ++errors;
                Exception e = Failure(client.ConnectAsync(refused));
                Check.True(e is VorxConnectException, "refused: " + e);
                Check.Equal("Error connecting to " + refused + " on port 4161: Connection refused", e.Message, "refused: the message");
                Check.True(!client.IsActive, "idle after the refusal");
                // The loop "while (client.IsActive) client.Poll();" with the
                // failure between the two: the call that finds it returns.
                foreach (string call in new[] {"Poll", "CheckForEvent", "WaitForEvent"}) {
                    Check.True(Failure(client.ConnectAsync(refused)) is VorxConnectException, call + ": refused");
                    if (call == "Poll") Check.Equal(0, client.Poll(), call + ": nothing handled");
                    else if (call == "CheckForEvent") Check.True(!client.CheckForEvent(), call + ": no event");
                    else client.WaitForEvent();
                    Check.True(!client.IsActive, call + ": idle");
                    Check.Equal("Not active.", Check.Throws<VorxStateException>(() => client.Poll(), call + ": the next call").Message,
                                call + ": the core's message");
                }

                // A connect that nothing answers within its minute.
                Task waiting = client.ConnectAsync(backlog.Address, TimeSpan.FromSeconds(60));
                for (int i = 0; i < 10; ++i) {
                    Check.True(client.IsActive, "active while connecting");
                    Check.Equal(0, client.Poll(), "nothing to poll while connecting");
                    Check.True(!client.CheckForEvent(), "no event while connecting");
                    Thread.Sleep(1);
                }
                Check.True(!waiting.IsCompleted, "still connecting");
                client.Disconnect();
                Check.True(!client.IsActive, "idle once given up");

                Task connecting = client.ConnectAsync(backlog.Address, TimeSpan.FromSeconds(0.5));
                e = Failure(connecting);
                Check.True(e is VorxConnectException, "timed out: " + e);
                Check.Equal("Error connecting to " + backlog.Address + " on port 4161: Connection timed out (the connection took longer than 0.5 s)",
                            e.Message, "timed out: the message");
                Check.True(!client.IsActive && errors == 0, "idle, and no ErrorOccurred besides the exception");
                Check.Throws<ArgumentOutOfRangeException>(() => client.ConnectAsync(backlog.Address, TimeSpan.Zero), "a limit of 0");
                Check.Throws<ArgumentNullException>(() => client.ConnectAsync(null), "no host");
            }
            // Given up: Disconnect while connecting, or Dispose.
            using (var server = new ScriptedServer())
            using (var client = new Client()) {
                Task connecting = client.ConnectAsync(server.Address);
                client.Disconnect();
                Check.True(!client.IsActive, "idle after Disconnect");
                server.Accept();
                Check.True(Failure(connecting) == null, "the connect itself ended");
                Check.True(server.ClosedByClient(), "the abandoned connection is closed");
                Check.True(!client.IsActive, "still idle");
            }
        }
    }
}
