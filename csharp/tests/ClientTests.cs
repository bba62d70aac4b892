// Vorx.Client against the scripted server end: events, values, requests,
// refusals, connect failures, sampling, two clients.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;
using Vorx;

namespace VorxTests
{
    static class ClientTests
    {
        // A skeleton of three joints and seven channels that exercises every
        // field, a negative channel number among them.
        internal static Packet TestSkeleton()
        {
            return SentJoint.Skeleton(7,
                new SentJoint {Name = "Hips", Order = "zxy", Transforms = new[] {"tx:0", "ty:1", "tz:2", "rz:3", "rx:4", "ry:5"},
                               BaseTranslation = new[] {1.5f, 0f, -2f}, BaseRotation = new[] {10f, 20f, 30f}},
                new SentJoint {Name = "Chest", Parent = "Hips", Order = "yxz", Transforms = new[] {"rx:6", "ry:65535"},
                               BaseTranslation = new[] {0f, 10f, 0f}},
                new SentJoint {Name = "Chest_End", Parent = "Chest", BaseTranslation = new[] {0f, 5f, 0f}});
        }

        // A client connected to server, the header and on-line handled.
        internal static Client Connected(ScriptedServer server, out Recorder recorder, bool onLine = true)
        {
            var client = new Client();
            recorder = new Recorder(client);
            client.Connect(server.Address);
            server.Accept();
            server.SendHeader();
            if (onLine) server.Send('1');
            Recorder r = recorder;
            Check.True(Pump.Until(client, () => r.Has(onLine ? "online True" : "established")), "header and on-line arrive");
            return client;
        }

        static string Bits(float[] values)
        {
            return string.Join(",", values.Select(v => BitConverter.ToInt32(BitConverter.GetBytes(v), 0).ToString("x8")));
        }

        [Test]
        static void EventsArriveInOrderWithTheirFields()
        {
            using (var server = new ScriptedServer())
            using (var client = new Client()) {
                var r = new Recorder(client);
                client.Connect(server.Address);
                server.Accept();
                Check.True(client.IsActive && !client.IsConnected, "active, header not yet there");
                var values = new[] {1.5f, -0.0f, float.NaN, float.PositiveInfinity, float.Epsilon, float.MaxValue, -123.25f};
                server.SendHeader();
                server.Send('1');
                server.Send(TestSkeleton());
                server.Send('b');
                server.Send(Packet.Frame(5, values, new[] {10, 20, 30, 15}));
                server.Send(Packet.Frame(int.MaxValue, values.Reverse().ToArray(), null));
                server.Send(new Packet('m').Char('s').I32(3).Str("take one"));
                server.Send(new Packet('m').Char('e').I32(-1).Str(""));
                server.Send(new Packet('j').Str("LeftHand").Str("Prop"));
                server.Send(new Packet('p').Str("Hips").Str("colour").Str("red"));
                server.SendRaw(new byte[] {0, 0});
                server.Send('e');
                server.Send('0');
                Check.True(Pump.Until(client, () => r.Has("online False")), "everything arrives");
                Check.True(client.IsConnected && !client.IsOnLine && !client.IsStreaming, "states after off-line");
                server.CloseConnection();
                Check.True(Pump.Until(client, () => r.Has("closed")), "the closing arrives");
                Check.Sequence(new[] {
                    "established", "online True", "skeleton 3 joints 7 channels", "streaming True",
                    "frame 5 10:20:30:15", "frame 2147483647 none", "mark 3 'take one'", "mark -1 ''",
                    "attach LeftHand Prop", "property Hips colour red", "error Invalid packet received from server.",
                    "streaming False", "online False", "closed"}, r.Events, "events");
                Check.Equal(Bits(values), Bits(r.FrameValues[0]), "first frame's values, bit for bit");
                Check.Equal(Bits(values.Reverse().ToArray()), Bits(r.FrameValues[1]), "second frame's values");
                Check.True(!client.IsActive && !client.IsConnected, "idle after the closing");
                // The frame's array is the client's own, reused for the next frame.
                Check.True(ReferenceEquals(r.Frames[0].Values, r.Frames[1].Values), "one values array for both frames");
            }
        }

        [Test]
        static void SkeletonHoldsEveryFieldAndStaysReadableAfterItsEvent()
        {
            using (var server = new ScriptedServer()) {
                Recorder r;
                Skeleton s;
                using (Client client = Connected(server, out r)) {
                    server.Send(TestSkeleton());
                    Check.True(Pump.Until(client, () => r.Skeletons.Count == 1), "the skeleton arrives");
                    s = r.Skeletons[0];
                }
                // Read outside the callback, after the client is gone: a snapshot.
                Check.Equal(7, s.ChannelCount, "channel count");
                Check.Sequence(new[] {"Hips", "Chest", "Chest_End"}, s.Joints.Select(j => j.Name).ToList(), "names");
                Check.Sequence(new[] {null, "Hips", "Chest"}, s.Joints.Select(j => j.Parent).ToList(), "parents");
                Check.Sequence(new[] {-1, 0, 1}, s.Joints.Select(j => j.ParentIndex).ToList(), "parent indices");
                Check.Sequence(new[] {Axis.Z, Axis.X, Axis.Y}, s.Joints[0].RotationOrder.ToList(), "Hips rotation order");
                Check.Sequence(new[] {Axis.Y, Axis.X, Axis.Z}, s.Joints[1].RotationOrder.ToList(), "Chest rotation order");
                Check.Sequence(new[] {
                    new JointTransform(TransformType.Translation, Axis.X, 0), new JointTransform(TransformType.Translation, Axis.Y, 1),
                    new JointTransform(TransformType.Translation, Axis.Z, 2), new JointTransform(TransformType.Rotation, Axis.Z, 3),
                    new JointTransform(TransformType.Rotation, Axis.X, 4), new JointTransform(TransformType.Rotation, Axis.Y, 5)},
                    s.Joints[0].Transforms.ToList(), "Hips transforms");
                Check.Sequence(new[] {new JointTransform(TransformType.Rotation, Axis.X, 6), new JointTransform(TransformType.Rotation, Axis.Y, -1)},
                               s.Joints[1].Transforms.ToList(), "Chest transforms, the last with channel 65535 as -1");
                Check.Equal(0, s.Joints[2].Transforms.Count, "an end joint has no transforms");
                Check.Equal(new Float3(1.5f, 0f, -2f), s.Joints[0].BaseTranslation, "base translation");
                Check.Equal(new Float3(10f, 20f, 30f), s.Joints[0].BaseRotation, "base rotation");
                Check.Equal(1, s.IndexOf("Chest"), "IndexOf");
                Check.Equal(-1, s.IndexOf("Nose"), "IndexOf a name not there");
            }
        }

        // Each request's packet, byte for byte, once the server is on-line.
        [Test]
        static void RequestsSendTheirPackets()
        {
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = Connected(server, out r)) {
                    var cases = new List<KeyValuePair<Action, byte[]>> {
                        new KeyValuePair<Action, byte[]>(client.BeginStreaming, new Packet('b').Body()),
                        new KeyValuePair<Action, byte[]>(() => client.SendStartMark(3, "take \u00e9"),
                                                         new Packet('m').Char('s').I32(3).Str("take \u00e9").Body()),
                        new KeyValuePair<Action, byte[]>(() => client.SendEndMark(-1, ""), new Packet('m').Char('e').I32(-1).Str("").Body()),
                        new KeyValuePair<Action, byte[]>(() => client.JointAttached("LeftHand", "Prop"),
                                                         new Packet('j').Str("LeftHand").Str("Prop").Body()),
                        new KeyValuePair<Action, byte[]>(client.EndStreaming, new Packet('e').Body()),
                    };
                    foreach (var c in cases) {
                        c.Key();
                        byte[] got = server.ReadPacket();
                        Check.True(got != null, "a packet for " + Encoding.ASCII.GetString(c.Value, 0, 1));
                        Check.Equal(BitConverter.ToString(c.Value), BitConverter.ToString(got), "request packet");
                    }
                    Check.Equal(0, r.Count("error"), "no error event");
                }
            }
        }

        static byte[] Bytes(params int[] b)
        {
            return b.Select(v => (byte)v).ToArray();
        }

        // Texts are decoded without loss: a byte outside well-formed UTF-8
        // stands as U+DC00 + byte, and a name the server sent goes back to it
        // byte for byte. A caller's own lone surrogate U+DC80..U+DCFF goes as
        // its byte, any other as U+FFFD.
        [Test]
        static void TextsThatAreNotUtf8GoBackAsTheyCame()
        {
            var received = new[] {
                new {Bytes = Bytes('H', 'i', 'p', 's'), Text = "Hips"},
                new {Bytes = Bytes(0xC3, 0xA9, 0xE2, 0x82, 0xAC), Text = "\u00e9\u20ac"},
                new {Bytes = Bytes(0xF0, 0x9F, 0x98, 0x80), Text = "\uD83D\uDE00"},
                new {Bytes = Bytes('R', 0xE9, 'n', 'e'), Text = "R\uDCE9ne"},
                new {Bytes = Bytes(0xFF, 0xFE, 0x80), Text = "\uDCFF\uDCFE\uDC80"},
                new {Bytes = Bytes(0xE2, 0x82, 'x'), Text = "\uDCE2\uDC82x"},              // cut short
                new {Bytes = Bytes(0xED, 0xA0, 0x80), Text = "\uDCED\uDCA0\uDC80"},       // a surrogate
                new {Bytes = Bytes(0xC0, 0xAF, 0xE0, 0x80, 0xAF), Text = "\uDCC0\uDCAF\uDCE0\uDC80\uDCAF"},  // overlong
                new {Bytes = Bytes(0xF4, 0x90, 0x80, 0x80), Text = "\uDCF4\uDC90\uDC80\uDC80"},  // beyond U+10FFFF
                new {Bytes = Bytes('a', 0xF0, 0x9F, 0x98), Text = "a\uDCF0\uDC9F\uDC98"},     // cut at the end
            };
            var own = new[] {
                new {Text = "\uD83D\uDE00", Bytes = Bytes(0xF0, 0x9F, 0x98, 0x80)},
                new {Text = "\uDCE9", Bytes = Bytes(0xE9)},
                new {Text = "a\uD800b", Bytes = Bytes('a', 0xEF, 0xBF, 0xBD, 'b')},
                new {Text = "\uDE00\uD83D", Bytes = Bytes(0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD)},
                new {Text = "\uDC7F", Bytes = Bytes(0xEF, 0xBF, 0xBD)},
            };
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = Connected(server, out r)) {
                    string first = null, second = null;
                    client.AttachJoint += (a, b) => { first = a; second = b; };
                    foreach (var c in received) {
                        string what = BitConverter.ToString(c.Bytes);
                        first = null;
                        Packet sent = new Packet('j').Bytes(c.Bytes).U8(0).Bytes(c.Bytes.Reverse().ToArray()).U8(0);
                        server.Send(sent);
                        Check.True(Pump.Until(client, () => first != null), what + ": the event");
                        Check.Equal(c.Text, first, what + ": the text");
                        client.JointAttached(first, second);
                        Check.Equal(BitConverter.ToString(sent.Body()), BitConverter.ToString(server.ReadPacket()), what + ": sent back");
                    }
                    foreach (var c in own) {
                        client.JointAttached(c.Text, "");
                        Check.Equal(BitConverter.ToString(new Packet('j').Bytes(c.Bytes).U8(0).U8(0).Body()), BitConverter.ToString(server.ReadPacket()),
                                    BitConverter.ToString(Encoding.Unicode.GetBytes(c.Text)) + ": sent");
                    }
                }
            }
        }

        // A request too large for a packet (a body of at most 65535 bytes)
        // throws ArgumentException with the library's message, raises no
        // ErrorOccurred and sends nothing; one byte less is sent whole. Sizes
        // count UTF-8 bytes: "\u00e9" takes two.
        [Test]
        static void RequestsTooLargeForAPacketThrowAndSendNothing()
        {
            const string tooLarge = "Packet too large to send: a body may hold at most 65535 bytes.";
            Func<int, string> x = n => new string('x', n);
            Func<int, string> e = n => new string('\u00e9', n);
            var cases = new[] {
                // 'm', the kind, the number, the name and its NUL: 7 bytes and the name.
                new {Name = "start mark 65528", Call = (Action<Client>)(c => c.SendStartMark(1, x(65528))), Sent = true},
                new {Name = "start mark 65529", Call = (Action<Client>)(c => c.SendStartMark(1, x(65529))), Sent = false},
                new {Name = "start mark 70000", Call = (Action<Client>)(c => c.SendStartMark(1, x(70000))), Sent = false},
                new {Name = "end mark 65528", Call = (Action<Client>)(c => c.SendEndMark(-5, x(65528))), Sent = true},
                new {Name = "end mark 65529", Call = (Action<Client>)(c => c.SendEndMark(-5, x(65529))), Sent = false},
                new {Name = "start mark of 32764 two-byte characters", Call = (Action<Client>)(c => c.SendStartMark(2, e(32764))), Sent = true},
                new {Name = "start mark of 32765 two-byte characters", Call = (Action<Client>)(c => c.SendStartMark(2, e(32765))), Sent = false},
                // 'j' and two names with their NULs: 3 bytes and the names.
                new {Name = "joint attached 65532 + 0", Call = (Action<Client>)(c => c.JointAttached(x(65532), "")), Sent = true},
                new {Name = "joint attached 0 + 65533", Call = (Action<Client>)(c => c.JointAttached("", x(65533))), Sent = false},
                new {Name = "joint attached 30000 + 35532", Call = (Action<Client>)(c => c.JointAttached(x(30000), x(35532))), Sent = true},
                new {Name = "joint attached 30000 + 35533", Call = (Action<Client>)(c => c.JointAttached(x(30000), x(35533))), Sent = false},
            };
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = Connected(server, out r)) {
                    foreach (var c in cases) {
                        if (c.Sent) {
                            c.Call(client);
                            byte[] got = server.ReadPacket();
                            Check.True(got != null && got.Length == 65535, c.Name + ": sent whole (" + (got == null ? "nothing" : got.Length + " bytes") + ")");
                        } else {
                            var thrown = Check.Throws<ArgumentException>(() => c.Call(client), c.Name);
                            Check.Equal(typeof(ArgumentException), thrown.GetType(), c.Name + ": the exception");
                            Check.Equal(tooLarge, thrown.Message, c.Name + ": the library's message");
                            Check.True(server.NothingArrives(), c.Name + ": nothing sent");
                        }
                        Check.True(client.IsConnected, c.Name + ": still connected");
                    }
                    Check.Equal(0, r.Count("error"), "no ErrorOccurred: " + string.Join("; ", r.Events));
                    // The connection still carries requests.
                    client.SendStartMark(9, "after");
                    Check.Equal(BitConverter.ToString(new Packet('m').Char('s').I32(9).Str("after").Body()), BitConverter.ToString(server.ReadPacket()),
                                "a request afterwards");
                }
            }
        }

        // A request in a state that does not allow it throws the library's
        // message, raises no ErrorOccurred and sends nothing.
        [Test]
        static void RequestsInTheWrongStateThrowTheLibrarysMessage()
        {
            const string notOnLine = "Server is not on-line.", notConnected = "Not connected.", notActive = "Not active.";
            var cases = new[] {
                new {Name = "BeginStreaming", Call = (Action<Client>)(c => c.BeginStreaming()), Idle = notOnLine, NoHeader = notOnLine, OffLine = notOnLine},
                new {Name = "EndStreaming", Call = (Action<Client>)(c => c.EndStreaming()), Idle = notOnLine, NoHeader = notOnLine, OffLine = notOnLine},
                new {Name = "SendStartMark", Call = (Action<Client>)(c => c.SendStartMark(1, "a")), Idle = notOnLine, NoHeader = notOnLine, OffLine = notOnLine},
                new {Name = "SendEndMark", Call = (Action<Client>)(c => c.SendEndMark(1, "a")), Idle = notOnLine, NoHeader = notOnLine, OffLine = notOnLine},
                new {Name = "JointAttached", Call = (Action<Client>)(c => c.JointAttached("a", "b")), Idle = notConnected, NoHeader = notConnected, OffLine = (string)null},
                new {Name = "CheckForEvent", Call = (Action<Client>)(c => c.CheckForEvent()), Idle = notActive, NoHeader = (string)null, OffLine = (string)null},
                new {Name = "Poll", Call = (Action<Client>)(c => c.Poll()), Idle = notActive, NoHeader = (string)null, OffLine = (string)null},
                new {Name = "WaitForEvent", Call = (Action<Client>)(c => c.WaitForEvent()), Idle = notActive, NoHeader = (string)null, OffLine = (string)null},
                new {Name = "Connect", Call = (Action<Client>)(c => c.Connect("127.0.0.1")), Idle = (string)null, NoHeader = "Already active.", OffLine = "Already active."},
            };
            using (var server = new ScriptedServer())
            using (var idle = new Client())
            using (var noHeader = new Client())
            using (var offLine = new Client()) {
                var errors = new List<string>();
                foreach (Client c in new[] {idle, noHeader, offLine}) c.ErrorOccurred += errors.Add;
                noHeader.Connect(server.Address);
                server.Accept();
                var noHeaderEnd = server;
                using (var server2 = new ScriptedServer()) {
                    offLine.Connect(server2.Address);
                    server2.Accept();
                    server2.SendHeader();
                    Check.True(Pump.Until(offLine, () => offLine.IsConnected), "header arrives");
                    foreach (var c in cases) {
                        var states = new[] {Tuple.Create("idle", idle, c.Idle), Tuple.Create("awaiting the header", noHeader, c.NoHeader),
                                            Tuple.Create("off-line", offLine, c.OffLine)};
                        foreach (var s in states) {
                            if (s.Item3 == null) continue;
                            var e = Check.Throws<VorxStateException>(() => c.Call(s.Item2), c.Name + " " + s.Item1);
                            Check.Equal(s.Item3, e.Message, c.Name + " " + s.Item1);
                        }
                    }
                    Check.Equal(0, errors.Count, "no ErrorOccurred for a refusal: " + string.Join("; ", errors));
                    Check.True(noHeaderEnd.NothingArrives() && server2.NothingArrives(), "nothing sent");
                    Check.True(noHeader.IsActive && offLine.IsConnected, "connections untouched");
                    // Allowed off-line: joint attached.
                    offLine.JointAttached("a", "b");
                    Check.True(server2.ReadPacket() != null, "joint attached is sent off-line");
                }
            }
        }

        [Test]
        static void FailedConnectsThrowTheLibrarysMessage()
        {
            string refused = Loopback.NextAddress();  // nothing listens there
            var cases = new[] {
                Tuple.Create(refused, "Error connecting to " + refused + " on port 4161: Connection refused"),
                // Names the resolver rejects without asking a name server, so
                // that nothing leaves the loopback network.
                Tuple.Create("no such host.invalid", "Error connecting to no such host.invalid on port 4161: "),
            };
            using (var client = new Client()) {
                int errors = 0;
                client.ErrorOccurred += m => ++errors;
                foreach (var c in cases) {
                    var e = Check.Throws<VorxConnectException>(() => client.Connect(c.Item1), c.Item1);
                    Check.True(e.Message.StartsWith(c.Item2) && e.Message.Length >= c.Item2.Length, "message: " + e.Message);
                    Check.True(!client.IsActive, "idle after " + c.Item1);
                }
                Check.Equal(0, errors, "no ErrorOccurred besides the exception");
                using (var server = new ScriptedServer()) {
                    client.Connect(server.Address);
                    Check.True(client.IsActive, "the same client connects afterwards");
                }
            }
        }

        // A listener whose backlog is full drops the connection request, so a
        // connect waits as long as the system retries (minutes): the limit
        // ends it instead, having opened nothing.
        [Test]
        static void ConnectGivesUpAtItsTimeLimit()
        {
            using (var backlog = new FullBacklog())
            using (var client = new Client()) {
                int errors = 0;
                client.ErrorOccurred += m => ++errors;
                var limit = TimeSpan.FromSeconds(1);
                var clock = System.Diagnostics.Stopwatch.StartNew();
                var e = Check.Throws<VorxConnectException>(() => client.Connect(backlog.Address, limit), "a connect that is not answered");
                // Not before the limit; that it ends at all, long before
                // the system's own time-out, the message shows.
                Check.True(clock.Elapsed >= limit, "not before the limit: " + clock.Elapsed);
                Check.Equal("Error connecting to " + backlog.Address + " on port 4161: Connection timed out (the connection took longer than 1 s)",
                            e.Message, "the message");
                Check.True(!client.IsActive && errors == 0, "idle, and no ErrorOccurred besides the exception");
                Check.Throws<ArgumentOutOfRangeException>(() => client.Connect(backlog.Address, TimeSpan.Zero), "a limit of 0");
                Check.Throws<ArgumentOutOfRangeException>(() => client.Connect(backlog.Address, TimeSpan.FromSeconds(-2)), "a negative limit");
            }
            // With a limit or without, the client's is the only connection.
            foreach (TimeSpan limit in new[] {TimeSpan.FromSeconds(1), System.Threading.Timeout.InfiniteTimeSpan}) {
                using (var server = new ScriptedServer())
                using (var client = new Client()) {
                    client.Connect(server.Address, limit);
                    server.Accept();
                    Check.True(!server.Pending(50), "one connection");
                    server.SendHeader();
                    Check.True(Pump.Until(client, () => client.IsConnected), "the header arrives");
                }
            }
        }

        [Test]
        static void PollCountsWhatItHandlesAndWaitForEventHandlesOne()
        {
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = Connected(server, out r, onLine: false)) {
                    server.Send('1');
                    client.WaitForEvent();
                    Check.Equal("online True", r.Events.Last(), "one packet handled");
                    server.Send('b');
                    client.WaitForEvent();
                    Check.Equal("streaming True", r.Events.Last(), "the next one");

                    for (int i = 0; i < 4; ++i) server.Send(new Packet('m').Char('s').I32(i).Str(""));
                    int total = 0, before = r.Events.Count;
                    var clock = System.Diagnostics.Stopwatch.StartNew();
                    while (r.Events.Count < before + 4 && clock.ElapsedMilliseconds < 60000) {
                        int n = client.Poll(1);
                        Check.True(n <= 1 && r.Events.Count == before + total + n, "Poll(1) handles at most one packet");
                        total += n;
                    }
                    Check.Equal(4, total, "Poll's counts add up to the packets");
                    Check.Equal(0, client.Poll(), "nothing left");
                }
            }
        }

        [Test]
        static void DisconnectAndABadHeaderEndTheConnection()
        {
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = Connected(server, out r)) {
                    client.Disconnect();
                    Check.Equal("closed", r.Events.Last(), "Disconnect raises ConnectionClosed");
                    Check.True(!client.IsActive && !client.IsConnected && !client.IsOnLine, "idle");
                    client.Disconnect();
                    Check.Equal(1, r.Count("closed"), "a second Disconnect does nothing");
                    Check.Throws<VorxStateException>(() => client.Poll(), "Poll when idle");

                    // A bad header closes the connection with an error and no
                    // ConnectionClosed: Poll stops there.
                    client.Connect(server.Address);
                    server.Accept();
                    server.SendRaw(Encoding.ASCII.GetBytes("vorX"));
                    Check.True(Pump.Until(client, () => !client.IsActive), "the bad header is handled");
                    Check.Sequence(new[] {"error Invalid header from server."}, r.Events.Skip(r.Events.LastIndexOf("closed") + 1).ToList(),
                                   "events after the bad header");
                }
            }
        }

        // A handler that connects again when the connection closes gets a
        // connection that works, whichever way the last one ended.
        [Test]
        static void ConnectingAgainInsideConnectionClosedKeepsTheNewConnection()
        {
            foreach (string end in new[] {"server", "Disconnect"}) {
                using (var server = new ScriptedServer()) {
                    Recorder r;
                    using (Client client = Connected(server, out r)) {
                        client.ConnectionClosed += () => client.Connect(server.Address);
                        if (end == "server") server.CloseConnection();
                        else client.Disconnect();
                        Check.True(Pump.Until(client, () => r.Has("closed")), end + ": the closing arrives");
                        server.Accept();
                        Check.True(client.IsActive, end + ": active again");
                        server.SendHeader();
                        server.Send('1');
                        Check.True(Pump.Until(client, () => r.Count("online True") == 2), end + ": the new connection's events");
                        client.BeginStreaming();
                        Check.Equal("62", BitConverter.ToString(server.ReadPacket()), end + ": a request on the new connection");
                    }
                }
            }
        }

        [Test]
        static void SamplingFollowsTheFrames()
        {
            using (var server = new ScriptedServer()) {
                Recorder r;
                using (Client client = Connected(server, out r)) {
                    server.Send(SentJoint.Skeleton(2, new SentJoint {Name = "Root", Transforms = new[] {"tx:0", "rz:1"}}));
                    Check.True(Pump.Until(client, () => r.Skeletons.Count == 1), "skeleton");
                    var buffer = new float[4];
                    Check.Equal(0, client.SampleChannelCount, "channel count while disabled");
                    Check.Equal(0, client.Sample(0.01f, buffer), "disabled");
                    client.SamplingEnabled = true;
                    Check.True(client.SamplingEnabled, "enabled");
                    Check.Equal(2, client.SampleChannelCount, "channel count while enabled");
                    Check.Equal(0, client.Sample(0.01f, buffer), "not streaming");
                    server.Send('b');
                    server.Send(Packet.Frame(0, new[] {0f, 0f}, null));
                    server.Send(Packet.Frame(1, new[] {10f, 20f}, null));
                    Check.True(Pump.Until(client, () => r.Frames.Count == 2), "frames");
                    // The first sample is the newest frame.
                    Check.Equal(2, client.Sample(0f, buffer), "count written");
                    Check.Equal("10 20", buffer[0] + " " + buffer[1], "newest frame");
                    var one = new float[1];
                    Check.Equal(1, client.Sample(0f, one), "no more than the array holds");
                    Check.Equal(0, client.Sample(0f, new float[0]), "an empty array");
                    client.SamplingEnabled = false;
                    Check.Equal(0, client.Sample(0f, buffer), "disabled again");
                }
            }
        }

        // Events reach the client whose server sent them.
        [Test]
        static void TwoClientsAtOnceEachGetTheirOwnEvents()
        {
            using (var serverA = new ScriptedServer())
            using (var serverB = new ScriptedServer()) {
                Recorder ra, rb;
                Client a = Connected(serverA, out ra);
                using (Client b = Connected(serverB, out rb)) {
                    foreach (var s in new[] {serverA, serverB}) {
                        s.Send(SentJoint.Skeleton(1, new SentJoint {Name = s == serverA ? "A" : "B", Transforms = new[] {"tx:0"}}));
                        s.Send('b');
                    }
                    for (int i = 0; i < 3; ++i) {
                        serverA.Send(Packet.Frame(i, new[] {1f + i}, null));
                        serverB.Send(Packet.Frame(100 + i, new[] {-1f - i}, null));
                    }
                    Check.True(Pump.Until(a, () => ra.Frames.Count == 3) && Pump.Until(b, () => rb.Frames.Count == 3), "frames");
                    Check.Equal("A", ra.Skeletons[0].Joints[0].Name, "A's skeleton");
                    Check.Equal("B", rb.Skeletons[0].Joints[0].Name, "B's skeleton");
                    Check.Equal("1 2 3", string.Join(" ", ra.FrameValues.Select(v => v[0])), "A's values");
                    Check.Equal("-1 -2 -3", string.Join(" ", rb.FrameValues.Select(v => v[0])), "B's values");
                    Check.Equal("0 1 2", string.Join(" ", ra.Frames.Select(f => f.Number)), "A's numbers");
                    // One goes; the other keeps working.
                    a.Dispose();
                    serverB.Send(Packet.Frame(103, new[] {-4f}, null));
                    Check.True(Pump.Until(b, () => rb.Frames.Count == 4), "B after A's end");
                    Check.Equal(3, ra.Frames.Count, "nothing more for A");
                }
            }
            // Two clients of one vorx-sim, both streaming.
            using (var sim = new SimProcess("--quiet"))
            using (var a = new Client())
            using (var b = new Client()) {
                var recorders = new[] {new Recorder(a), new Recorder(b)};
                foreach (Client c in new[] {a, b}) {
                    Client self = c;
                    c.OnLineChanged += on => { if (on && !self.IsStreaming) self.BeginStreaming(); };
                    c.Connect(sim.Address);
                }
                var clock = System.Diagnostics.Stopwatch.StartNew();
                while (recorders.Any(x => x.Frames.Count < 10) && clock.ElapsedMilliseconds < 60000) {
                    a.Poll();
                    b.Poll();
                    System.Threading.Thread.Sleep(1);
                }
                Check.True(recorders.All(x => x.Frames.Count >= 10), "both stream: " + recorders[0].Frames.Count + ", " + recorders[1].Frames.Count);
                Check.True(recorders.All(x => x.Skeletons.Count == 1 && x.Skeletons[0].Joints.Count == recorders[0].Skeletons[0].Joints.Count),
                           "both get the skeleton");
            }
        }
    }
}
