"""Servers that test the package: backlogs, floods, large and half packets,
hooks that close; and arguments that are not what they should be."""

import asyncio
import threading
import time

import pytest

import vorx
from scriptserver import frame_packet, joint_record, mark_packet, skeleton_packet

LONG = 60.0
ONE_CHANNEL = skeleton_packet(1, [joint_record("Root", "", "xyz", [("t", "x", 0)])])


def frames(first, count, n_values=1):
    return [frame_packet(first + k, [float(first + k)] * n_values) for k in range(count)]


def streaming(client, server, skeleton=ONE_CHANNEL):
    """Connects and gets the stream going: header, on-line, skeleton,
    streaming on (all handed over)."""
    client.connect(server.address)
    server.start(skeleton=skeleton)
    server.send(b"b")
    deadline = time.monotonic() + LONG
    while not client.streaming and time.monotonic() < deadline:
        client.wait(0.5)
    while client.poll():
        pass
    assert client.streaming


def numbers_of(events):
    return [e.number for e in events if isinstance(e, vorx.Frame)]


# Tests of what is kept use a queue far bigger than their streams: what a
# full queue drops has a test of its own.
BIG = 10**6


def test_leaving_an_events_loop_early_keeps_the_rest_for_the_next_call(server):
    with vorx.Client(max_queued=BIG) as client:
        streaming(client, server)
        server.send(*frames(0, 40), mark_packet("s", 7, "take"))
        server.close_connection()
        taken = []
        for event in client.events(timeout=LONG):
            taken.append(event)
            if len(numbers_of(taken)) == 2:
                break
        recording = client.collect(frames=30, seconds=LONG)
        assert numbers_of(taken) + recording.frames.tolist() == list(range(32))
        rest = list(client.events(timeout=LONG))
    assert numbers_of(rest) == list(range(32, 40))
    assert rest[-2:] == [vorx.Mark(7, "take"), vorx.ConnectionClosed()]


def test_chunked_collects_with_work_between_them_leave_no_gap(server):
    stop = threading.Event()

    def stream():
        k = 0
        while not stop.is_set() and k < 5000:
            server.send(frame_packet(k, [0.0]))
            k += 1
            time.sleep(0.002)

    with vorx.Client(max_queued=BIG) as client:
        streaming(client, server)
        sender = threading.Thread(target=stream)
        sender.start()
        try:
            got = []
            for _ in range(10):
                got += client.collect(frames=5, seconds=LONG).frames.tolist()
                time.sleep(0.05)  # the program's own work
        finally:
            stop.set()
            sender.join(LONG)
    assert got == list(range(got[0], got[0] + 50))


@pytest.mark.parametrize("interruption", [RuntimeError, KeyboardInterrupt])
@pytest.mark.parametrize("at", ["frame", "mark"])
def test_a_collect_a_hook_ends_puts_its_frames_back_before_the_event_it_was_on(server, interruption, at):
    hooked = []

    class Interrupted(vorx.Client):
        def on_frame(self, frame):
            hooked.append(frame.number)
            if at == "frame" and frame.number == 5 and hooked.count(5) == 1:
                raise interruption()

        def on_mark(self, number, name):
            hooked.append(name)
            if at == "mark" and hooked.count(name) == 1:
                raise interruption()

    with Interrupted(max_queued=BIG) as client:
        streaming(client, server)
        server.send(*frames(0, 5), mark_packet("s", 1, "m"), *frames(5, 5), mark_packet("s", 1, "m"))
        server.close_connection()
        with pytest.raises(interruption):
            client.collect(frames=10, seconds=LONG)
        rest = [e.number if isinstance(e, vorx.Frame) else e for e in client.events(timeout=LONG)]
    # The frames recorded, then the event it was on; a mark that it handed
    # over before is the program's.
    mark = vorx.Mark(1, "m")
    assert rest == [0, 1, 2, 3, 4] + [mark] * (at == "mark") + [5, 6, 7, 8, 9, mark, vorx.ConnectionClosed()]
    # Each hook once, the second of two equal marks too.
    assert hooked == [0, 1, 2, 3, 4, "m", 5, 6, 7, 8, 9, "m"]


@pytest.mark.parametrize("loop, call", [
    ("events", "collect"), ("events", "poll"), ("events", "wait"), ("events", "events"),
    ("events_async", "collect"),
])
def test_a_call_inside_an_events_loop_takes_the_events_after_the_current_one(server, loop, call):
    hooked = []

    class Hooked(vorx.Client):
        def on_frame(self, frame):
            hooked.append(frame.number)

        def on_connection_closed(self):
            hooked.append("closed")

    def inside(client):
        """What the call hands over, each event once, through its hook."""
        if call == "collect":
            return client.collect(frames=1, seconds=LONG).frames.tolist()
        if call == "events":
            return [next(client.events(timeout=LONG)).number]
        first = len(hooked)
        n = client.poll() if call == "poll" else client.wait(LONG)
        assert n == len(hooked) - first
        return hooked[first:]

    seen = []

    def body(client, event):
        seen.append(event.number if isinstance(event, vorx.Frame) else "closed")
        if seen == [0]:
            seen.extend(inside(client))

    with Hooked(max_queued=BIG) as client:
        streaming(client, server)
        server.send(*frames(0, 3))
        server.close_connection()
        if loop == "events":
            for event in client.events(timeout=LONG):
                body(client, event)
        else:
            async def run():
                async for event in client.events_async(timeout=LONG):
                    body(client, event)
            asyncio.run(run())
    assert seen == [0, 1, 2, "closed"]
    assert hooked == [0, 1, 2, "closed"]


def test_a_full_queue_drops_its_oldest_frames_in_their_place_and_keeps_other_events(server):
    seen = []

    class Keeper(vorx.Client):
        def on_frame(self, frame):
            seen.append(frame.number)

        def on_frames_dropped(self, count):
            seen.append(("dropped", count))

        def on_mark(self, number, name):
            seen.append(name)

    with Keeper(max_queued=10) as client:
        streaming(client, server)
        server.send(*frames(0, 30), mark_packet("e", 1, "kept"), *frames(30, 5))
        deadline = time.monotonic() + LONG
        while client.frames_dropped < 25 and time.monotonic() < deadline:
            time.sleep(0.05)
        while client.poll():
            pass
    # The oldest frames went, counted where they were; the mark stayed.
    assert client.frames_dropped == 25
    assert seen == [("dropped", 25)] + list(range(25, 30)) + ["kept"] + list(range(30, 35))


def test_drops_behind_a_long_run_of_other_events_land_where_the_frames_were(server):
    # Thousands of on-line events ahead of the frames and between them; the
    # program takes part of the queue between two floods.
    on_line, run = vorx.OnLineChanged(True), [b"1"] * 3000

    def kind(event):
        return event.number if isinstance(event, vorx.Frame) else event

    def flood_until(dropped):
        deadline = time.monotonic() + LONG
        while client.frames_dropped < dropped and time.monotonic() < deadline:
            time.sleep(0.01)

    with vorx.Client(max_queued=10) as client:
        streaming(client, server)
        server.send(*run, *frames(0, 15), mark_packet("s", 1, "a"), *run, *frames(15, 25))
        flood_until(30)
        head = []
        for event in client.events(timeout=LONG):
            head.append(kind(event))
            if len(head) == 3001:
                break
        server.send(*frames(40, 10))
        flood_until(40)
        server.close_connection()
        rest = [kind(e) for e in client.events(timeout=LONG)]
    assert head == [on_line] * 3000 + [vorx.FramesDropped(15)]
    assert rest == [vorx.Mark(1, "a")] + [on_line] * 3000 + [vorx.FramesDropped(25)] + list(range(40, 50)) + \
        [vorx.ConnectionClosed()]
    assert client.frames_dropped == 40


def test_marks_dropped_behind_a_long_run_of_other_events_keep_the_newest(server):
    on_line, long_name = vorx.OnLineChanged(True), "m" * 1000
    # Room for the on-line events, ten marks, the count of those dropped and
    # the end of the connection.
    bound = 3000 * 200 + 10 * (1000 + 200) + 200 + 200
    with vorx.Client(max_queued_bytes=bound) as client:
        streaming(client, server)
        server.send(*[b"1"] * 3000, *(mark_packet("s", k, long_name) for k in range(30)))
        deadline = time.monotonic() + LONG
        while client.marks_dropped < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        server.close_connection()
        rest = list(client.events(timeout=LONG))
    assert rest == [on_line] * 3000 + [vorx.MarksDropped(20)] + \
        [vorx.Mark(k, long_name) for k in range(20, 30)] + [vorx.ConnectionClosed()]
    assert client.marks_dropped == 20


def test_the_counts_of_dropped_frames_taken_leave_the_bound_in_bytes_as_it_was(server):
    with vorx.Client(max_queued=1, max_queued_bytes=20000) as client:
        streaming(client, server)
        for round_ in range(100):
            # The reader queues three frames, two of them dropped into one
            # FramesDropped; the program takes the queue.
            server.send(*frames(round_ * 3, 3))
            deadline = time.monotonic() + LONG
            while client.frames_dropped < 2 * (round_ + 1) and time.monotonic() < deadline:
                time.sleep(0.005)
            while client.poll():
                pass
        assert client.frames_dropped == 200
        # 36,000 bytes of marks in a queue of 20,000: the oldest go.
        server.send(*(mark_packet("s", k, "m" * 1000) for k in range(30)))
        deadline = time.monotonic() + LONG
        while client.marks_dropped == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert client.marks_dropped > 0


def test_large_packets_back_to_back_all_arrive(server):
    # 46 packets of 65,000-byte bodies, then frames of 16,000 channels (64 KB).
    name = "x" * (65000 - 7)
    wide = skeleton_packet(16000, [joint_record("Root", "", "xyz", [("t", "x", 0)])])
    with vorx.Client() as client:
        streaming(client, server)
        server.send(*(mark_packet("s", k, name) for k in range(46)))
        server.send(wide, *frames(0, 20, n_values=16000))
        server.close_connection()
        events = list(client.events(timeout=LONG))
    marks = [e for e in events if isinstance(e, vorx.Mark)]
    assert [m.number for m in marks] == list(range(46)) and all(m.name == name for m in marks)
    got = [e for e in events if isinstance(e, vorx.Frame)]
    assert [f.number for f in got] == list(range(20)) and got[-1].values.shape == (16000,)
    assert events[-1] == vorx.ConnectionClosed()


def test_short_frames_of_a_wide_skeleton_overflow_no_store_and_keep_their_order(server):
    # Each 10-byte frame packet becomes 65,535 values (256 KiB): one read
    # brings far more frames than the package's native store holds at once.
    widest = skeleton_packet(65535, [joint_record("Root", "", "xyz", [("t", "x", 0)])])
    with vorx.Client(max_queued=BIG) as client:
        streaming(client, server)
        server.send(widest, *frames(0, 20, n_values=0), mark_packet("s", 1, "middle"),
                    *frames(20, 20, n_values=0))
        server.close_connection()
        events = list(client.events(timeout=LONG))
    kinds = [e.number if isinstance(e, vorx.Frame) else type(e).__name__ for e in events]
    assert kinds == ["SkeletonChanged", *range(20), "Mark", *range(20, 40), "ConnectionClosed"]
    assert all(e.values.shape == (65535,) for e in events if isinstance(e, vorx.Frame))
    assert client.frames_dropped == 0


def test_a_half_packet_holds_no_wait_and_its_rest_completes_it(server):
    packet = vorx_framed(frame_packet(9, [1.5]))
    with vorx.Client() as client:
        streaming(client, server)
        server.send_raw(packet[:5])
        start = time.monotonic()
        assert client.wait(0.2) == 0 and client.poll() == 0
        assert time.monotonic() - start < LONG / 2
        server.send_raw(packet[5:])
        recording = client.collect(frames=1, seconds=LONG)
    assert recording.frames.tolist() == [9]


def test_a_flood_is_read_in_bounded_steps_and_collect_keeps_its_deadline(server):
    stop = threading.Event()
    batch = b"".join(vorx_framed(p) for p in frames(0, 2000, n_values=100))

    def flood():
        server.conn.settimeout(LONG)
        while not stop.is_set():
            try:
                server.send_raw(batch)
            except OSError:
                return

    with vorx.Client(max_queued=500) as client:
        streaming(client, server)
        flooder = threading.Thread(target=flood)
        flooder.start()
        try:
            start = time.monotonic()
            recording = client.collect(seconds=0.5)
            took = time.monotonic() - start
            start = time.monotonic()
            client.poll()
            polled = time.monotonic() - start
            time.sleep(0.5)  # the reader keeps the queue within its bound meanwhile
            queued = client._n_frames
        finally:
            stop.set()
            client.close()
            flooder.join(LONG)
    assert len(recording) > 0
    # Wide margins: the bounds are what matters, not the speed.
    assert took < 0.5 + 10 and polled < 10
    assert queued <= 500


def vorx_framed(body):
    import struct
    return struct.pack(">H", len(body)) + body


def test_a_hook_that_closes_ends_collect_and_poll_without_harm(server):
    class Closer(vorx.Client):
        def on_frame(self, frame):
            if frame.number == 3:
                self.close()

    client = Closer()
    streaming(client, server)
    server.send(*frames(0, 10))
    recording = client.collect(frames=10, seconds=LONG)
    assert recording.frames.tolist() == [0, 1, 2, 3] and client.closed
    with pytest.raises(vorx.VorxError, match="closed"):
        client.poll()


@pytest.mark.parametrize("call, error", [
    (lambda c: c.wait(float("nan")), ValueError),
    (lambda c: c.wait(-1), ValueError),
    (lambda c: c.wait("1"), TypeError),
    (lambda c: list(c.events(timeout=float("nan"))), ValueError),
    (lambda c: c.collect(seconds=float("nan")), ValueError),
    (lambda c: c.collect(frames=1.5), TypeError),
    (lambda c: c.collect(frames=0), ValueError),
    (lambda c: c.collect(frames=True), TypeError),
    (lambda c: c.send_start_mark(1.9, "x"), TypeError),
    (lambda c: c.send_end_mark(2**31, "x"), ValueError),
    (lambda c: c.sample(float("nan")), ValueError),
    (lambda c: vorx.Client(max_queued=0), ValueError),
    (lambda c: vorx.wait([c], timeout=float("nan")), ValueError),
])
def test_arguments_that_are_not_numbers_or_are_out_of_range_are_refused(call, error):
    with vorx.Client() as client:
        with pytest.raises(error):
            call(client)


@pytest.mark.parametrize("request_", [
    lambda c: c.send_start_mark(1, "x" * 65529),
    lambda c: c.send_end_mark(1, "x" * 65529),
    lambda c: c.joint_attached("x" * 40000, "y" * 40000),
])
def test_a_request_the_library_refuses_raises_and_sends_nothing(server, request_):
    with vorx.Client() as client:
        streaming(client, server)
        with pytest.raises(ValueError, match="Packet too large to send"):
            request_(client)
        assert client.active and server.nothing_arrives(0.2)
        assert client.poll() == 0  # no Error event either


def test_joint_index_names_the_first_joint_of_a_name(server):
    skeleton = skeleton_packet(2, [joint_record("Hips", "", "xyz", [("t", "x", 0)]),
                                   joint_record("Spine", "Hips", "xyz", [("t", "x", 1)]),
                                   joint_record("Spine", "Hips", "xyz", [])])
    with vorx.Client() as client:
        streaming(client, server, skeleton)
        assert [client.skeleton.joint_index(n) for n in ("Hips", "Spine")] == [0, 1]
        with pytest.raises(KeyError):
            client.skeleton.joint_index("Head")


def test_frames_carry_their_arrival_and_the_client_its_rate(server):
    with vorx.Client() as client:
        streaming(client, server)
        before = time.monotonic()
        for k in range(30):
            server.send(frame_packet(k, [0.0]))
            time.sleep(0.01)
        recording = client.collect(frames=30, seconds=LONG)
        after = time.monotonic()
        rate = client.frame_rate
    assert before <= recording.received[0] <= recording.received[-1] <= after
    # At most 100 a second (the sender sleeps 10 ms between frames).
    assert 0 < rate <= 101 and 0 < recording.frame_rate <= 101
