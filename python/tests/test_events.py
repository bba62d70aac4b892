import struct

import numpy as np
import pytest

import vorx
from scriptserver import frame_packet, joint_record, mark_packet, skeleton_packet, text

# Rotation orders of every kind, a joint without transforms, a channel number
# above 32767 (negative on the client) and base rotations.
RECORDS = [
    joint_record("Hips", "", "zxy", [("t", "x", 0), ("t", "y", 1), ("t", "z", 2), ("r", "y", 3),
                                     ("r", "x", 4), ("r", "z", 5)], (1.5, 2.0, -3.0), (10, 20, 30)),
    joint_record("Spine", "Hips", "yzx", [("r", "x", 65535), ("r", "z", 6)], (0, 5, 0)),
    joint_record("Spine_End", "Spine", "xyz", [], (0, 2.5, 0)),
]


def expected_skeleton():
    T = vorx.Transform
    return vorx.Skeleton(7, (
        vorx.Joint("Hips", None, "zxy", (T("translation", "x", 0), T("translation", "y", 1),
                                         T("translation", "z", 2), T("rotation", "y", 3),
                                         T("rotation", "x", 4), T("rotation", "z", 5)),
                   (1.5, 2.0, -3.0), (10.0, 20.0, 30.0)),
        vorx.Joint("Spine", "Hips", "yzx", (T("rotation", "x", -1), T("rotation", "z", 6)),
                   (0.0, 5.0, 0.0), (0.0, 0.0, 0.0)),
        vorx.Joint("Spine_End", "Spine", "xyz", (), (0.0, 2.5, 0.0), (0.0, 0.0, 0.0)),
    ))


def test_events_arrive_in_order_with_their_fields(server):
    values = [0.5, -1.25, 3e-5, 1e6, -0.0, 90.0, 123.456]
    with vorx.Client() as client:
        client.connect(server.address)
        server.start(skeleton=skeleton_packet(7, RECORDS))
        server.send(b"b", frame_packet(42, values, (10, 20, 30, 15)), mark_packet("s", -1, "take 1"),
                    frame_packet(43, values), b"j" + text("Neck") + text("prop"),
                    b"p" + text("Head") + text("color") + text("green"), b"e", b"0")
        server.close_connection()
        events = list(client.events(timeout=5))
        assert not client.active
    frame = vorx.Frame
    assert [type(e) for e in events] == [
        vorx.ConnectionEstablished, vorx.OnLineChanged, vorx.SkeletonChanged, vorx.StreamingChanged,
        frame, vorx.Mark, frame, vorx.AttachJoint, vorx.JointProperty, vorx.StreamingChanged,
        vorx.OnLineChanged, vorx.ConnectionClosed]
    assert events[1] == vorx.OnLineChanged(True)
    assert events[2].skeleton == expected_skeleton()
    assert events[3] == vorx.StreamingChanged(True)
    assert events[4].number == 42 and events[4].timecode == (10, 20, 30, 15)
    assert events[4].values.dtype == np.float32
    np.testing.assert_array_equal(events[4].values, np.array(values, np.float32))
    assert events[6].timecode is None
    # Each frame owns its values.
    assert events[4].values is not events[6].values
    events[4].values[0] = 7.0
    assert events[6].values[0] == 0.5
    assert events[5] == vorx.Mark(-1, "take 1")
    assert events[7:11] == [vorx.AttachJoint("Neck", "prop"),
                            vorx.JointProperty("Head", "color", "green"),
                            vorx.StreamingChanged(False), vorx.OnLineChanged(False)]


def test_hooks_of_a_subclass_run_inside_poll_and_wait(server):
    class Recorder(vorx.Client):
        def __init__(self):
            super().__init__()
            self.seen = []

        def on_connection_established(self):
            self.seen.append("established")

        def on_on_line_changed(self, on_line):
            self.seen.append(("on-line", on_line))
            if on_line:
                self.begin_streaming()

        def on_skeleton_changed(self, skeleton):
            self.seen.append(("skeleton", skeleton.channel_names()))

        def on_frame(self, frame):
            self.seen.append(("frame", frame.number, frame.values.tolist()))

        def on_error(self, message):
            self.seen.append(("error", message))

        def on_connection_closed(self):
            self.seen.append("closed")

    with Recorder() as client:
        client.connect(server.address)
        assert client.poll() == 0
        server.start(skeleton=skeleton_packet(7, RECORDS))
        total = 0
        for _ in range(10):
            if len(client.seen) == 3:
                break
            total += client.wait(timeout=5)
        assert server.read_packet() == b"b"
        server.send(frame_packet(1, [1, 2, 3, 4, 5, 6, 7]))
        server.send_raw(struct.pack(">H", 0))  # an empty packet: an error, not the end
        server.close_connection()
        for _ in range(100):
            if "closed" in client.seen:
                break
            total += client.wait(timeout=5)
        assert client.wait(timeout=0.01) == 0
    assert total == len(client.seen)
    assert client.seen == [
        "established", ("on-line", True),
        ("skeleton", ["Hips.Xposition", "Hips.Yposition", "Hips.Zposition", "Hips.Yrotation",
                      "Hips.Xrotation", "Hips.Zrotation", "Spine.Zrotation"]),
        ("frame", 1, [1, 2, 3, 4, 5, 6, 7]),
        ("error", "Invalid packet received from server."), "closed"]


def test_events_iterator_ends_after_a_timeout_without_events(server):
    with vorx.Client() as client:
        client.connect(server.address)
        server.accept()
        assert list(client.events(timeout=0.05)) == []
        server.send_raw(b"vorx")
        assert list(client.events(timeout=0.2)) == [vorx.ConnectionEstablished()]


def test_a_bad_header_ends_the_connection_with_an_error(server):
    with vorx.Client() as client:
        client.connect(server.address)
        server.accept()
        server.send_raw(b"nope")
        assert list(client.events(timeout=5)) == [vorx.Error("Invalid header from server.")]
        assert not client.active


def test_an_exception_in_a_hook_reaches_the_caller(server):
    class Failing(vorx.Client):
        def on_on_line_changed(self, on_line):
            raise RuntimeError("from the hook")

    with Failing() as client:
        client.connect(server.address)
        server.start()
        with pytest.raises(RuntimeError, match="from the hook"):
            for _ in range(10):
                client.wait(timeout=5)
        assert client.active


def test_frames_cut_anywhere_arrive_whole_and_in_order(server):
    # The sender is a thread of this process, so a call into the library
    # that waited for the rest of a packet while holding the interpreter
    # lock would never end.
    import random
    import threading
    import time

    from scriptserver import framed

    stream = b"".join(framed(frame_packet(n, [float(n), -float(n), 0.5, 1.0, 2.0, 3.0, n / 7.0],
                                          (0, 0, n % 60, n % 30))) for n in range(3000))
    rng = random.Random(4161)

    def send_in_pieces():
        at = 0
        while at < len(stream):
            size = rng.choice([1, 2, 3, 7, 40, 500, 4000])
            server.send_raw(stream[at:at + size])
            at += size
            if rng.random() < 0.05:
                time.sleep(0.001)

    with vorx.Client(max_queued=5000) as client:  # a test of framing, not of the bound
        client.connect(server.address)
        server.start(skeleton=skeleton_packet(7, RECORDS))
        sender = threading.Thread(target=send_in_pieces)
        sender.start()
        frames = []
        for event in client.events(timeout=5):
            if isinstance(event, vorx.Frame):
                frames.append(event)
                if len(frames) == 3000:
                    break
        sender.join(timeout=30)
    assert [f.number for f in frames] == list(range(3000))
    assert all(f.values[0] == f.number and f.timecode == (0, 0, f.number % 60, f.number % 30)
               for f in frames)
