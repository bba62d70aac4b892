"""Faults a server or a program could once cause: a connection cut inside a
packet, a flood of long marks or joint properties that nobody reads, Ctrl-C
inside collect, calls on a closed client, time limits beyond any clock,
diagnostics on stderr; and two clients that share no lock."""

import logging
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import vorx
from loopback import next_address
from scriptserver import ScriptServer, frame_packet, framed, joint_record, mark_packet, skeleton_packet, text
from test_hostile import LONG, frames, numbers_of, streaming

SIX_CHANNELS = skeleton_packet(6, [joint_record("Root", "", "xyz", [("t", "x", k) for k in range(6)])])


def reset(server):
    """Ends the server's side with a reset instead of a close."""
    server.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    server.close_connection()


ENDS = {"close": ScriptServer.close_connection, "reset": reset}


@pytest.mark.parametrize("sent, end", [(16, "close"), (9, "reset"), (1, "close"), (31, "reset")])
def test_a_connection_cut_inside_a_packet_ends_and_holds_no_other_client(sent, end):
    # The cut client's server sends part of a 32-byte frame packet (six
    # channels) and ends; another client streams on meanwhile.
    packet = framed(frame_packet(7, [1.0] * 6))
    assert len(packet) == 32
    cut, other = ScriptServer(next_address()), ScriptServer(next_address())
    try:
        with vorx.Client() as a, vorx.Client(max_queued=10**6) as b:
            streaming(a, cut, SIX_CHANNELS)
            streaming(b, other)
            cut.send_raw(packet[:sent])
            ENDS[end](cut)
            events = list(a.events(timeout=LONG))
            assert events[-1] == vorx.ConnectionClosed() and not a.active
            assert numbers_of(events) == []
            other.send(*frames(0, 200))
            assert b.collect(frames=200, seconds=LONG).frames.tolist() == list(range(200))
    finally:
        cut.close()
        other.close()


def test_a_flood_of_long_marks_nobody_reads_keeps_the_queue_within_its_bytes(server):
    # 50 small frames, then 300 marks of 60,000-byte names (18 MB) while the
    # program reads nothing: the package's reader keeps the queue within
    # 2 MiB, dropping the frames first, then the oldest marks, each run
    # counted in its place.
    bound = 2 * 1024 * 1024
    name = "n" * 60000
    with vorx.Client(max_queued=10**6, max_queued_bytes=bound) as client:
        streaming(client, server)
        server.conn.settimeout(LONG)
        server.send(*frames(0, 50))
        for k in range(300):
            server.send(mark_packet("s", k, name))
        deadline = time.monotonic() + LONG
        while client.frames_dropped + client.marks_dropped + len(client._queue) < 352 and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        assert client._queued_bytes <= bound
        server.close_connection()
        events = list(client.events(timeout=LONG))
    assert client.frames_dropped == 50
    kept = [e.number for e in events if isinstance(e, vorx.Mark)]
    assert 0 < len(kept) * 60000 <= bound and kept == list(range(300 - len(kept), 300))
    assert client.marks_dropped == 300 - len(kept)


def test_a_flood_of_joint_properties_nobody_reads_waits_in_the_socket_and_loses_none(server):
    # 300 joint properties of 60,000-byte values (18 MB) while the program
    # reads nothing. None may be dropped: the package's reader stops reading
    # once the queue is over its 2 MiB (beyond it by at most the events of
    # one read), the rest waits in the sockets and the server's sends with
    # it, and every one comes, in order, once the program reads.
    bound = 2 * 1024 * 1024
    value = "v" * 60000
    with vorx.Client(max_queued_bytes=bound) as client:
        streaming(client, server)
        server.conn.settimeout(LONG)
        sender = threading.Thread(target=lambda: server.send(
            *[b"p" + text("Hips") + text(str(k)) + text(value) for k in range(300)]))
        sender.start()
        # Until the queue has stopped growing (or everything was read).
        deadline, last, still_since = time.monotonic() + LONG, -1, time.monotonic()
        while sender.is_alive() and time.monotonic() < deadline and time.monotonic() - still_since < 0.5:
            if client._queued_bytes != last:
                last, still_since = client._queued_bytes, time.monotonic()
            time.sleep(0.02)
        assert client._queued_bytes < bound + 2 * 65536
        names = []
        for event in client.events(timeout=LONG):
            if isinstance(event, vorx.JointProperty):
                names.append(event.name)
                if len(names) == 300:
                    break
        sender.join(LONG)
    assert names == [str(k) for k in range(300)] and not sender.is_alive()


def test_wide_frames_nobody_reads_are_bounded_in_bytes(server):
    # Each 10-byte frame packet becomes 65,535 values (256 KiB).
    widest = skeleton_packet(65535, [joint_record("Root", "", "xyz", [("t", "x", 0)])])
    bound = 8 * 1024 * 1024
    dropped = []

    class Counter(vorx.Client):
        def on_frames_dropped(self, count):
            dropped.append(count)

    with Counter(max_queued=10**6, max_queued_bytes=bound) as client:
        streaming(client, server, widest)
        server.send(*frames(0, 100, n_values=0))
        server.close_connection()
        deadline = time.monotonic() + LONG
        while client.active and time.monotonic() < deadline:
            time.sleep(0.05)
        assert client._queued_bytes <= bound
        got = numbers_of(client.events(timeout=LONG))
    assert dropped == [client.frames_dropped] and got == list(range(100 - len(got), 100))
    assert client.frames_dropped + len(got) == 100 and len(got) * 65535 * 4 <= bound


COLLECT_INTERRUPTED = r"""
import os, signal, sys, threading, vorx
client = vorx.Client(max_queued=10**6)
client.connect(sys.argv[1])
hooked = []
client.on_frame = lambda frame: hooked.append(frame.number)
first = []

def interrupt_soon(frame):
    hooked.append(frame.number)
    if len(hooked) == 100:
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()

client.on_frame = interrupt_soon
try:
    client.collect(seconds=60)
    print("not interrupted")
    sys.exit(3)
except KeyboardInterrupt:
    pass
before = len(hooked)
recording = client.collect(frames=before + 50, seconds=60)
numbers = recording.frames.tolist()
print(before >= 100, numbers[0] == hooked[0], numbers == list(range(numbers[0], numbers[0] + len(numbers))),
      len(set(hooked)) == len(hooked), len(numbers) == before + 50, flush=True)
"""


def test_ctrl_c_during_collect_leaves_what_it_recorded_queued(sim):
    address = sim("--fps", "500")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", COLLECT_INTERRUPTED, address], env=env,
                           capture_output=True, text=True, timeout=120)
    # Every frame recorded before the Ctrl-C comes again, first, its hook
    # not run twice, and the stream goes on without a gap.
    assert (child.returncode, child.stdout) == (0, "True True True True True\n"), child.stderr


ENDS_UNCLOSED = r"""
import sys, time, vorx
client = vorx.Client()
client.connect(sys.argv[1])
for event in client.events(timeout=60):
    if isinstance(event, vorx.StreamingChanged):
        break
time.sleep(0.2)
# It ends without close(), while the package's reader reads the flood.
"""


def test_a_program_that_ends_without_closing_while_its_client_reads_exits_cleanly(server):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", ENDS_UNCLOSED, server.address], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    batch = b"".join(framed(frame_packet(k, [1.0])) for k in range(5000))

    def flood():
        try:
            while True:
                server.send_raw(batch)
        except OSError:  # the child has gone
            pass

    server.start(skeleton=skeleton_packet(1, [joint_record("Root", "", "xyz", [("t", "x", 0)])]))
    server.send(b"b")
    server.conn.settimeout(LONG)
    flooder = threading.Thread(target=flood)
    flooder.start()
    try:
        out, err = child.communicate(timeout=LONG)
    finally:
        child.kill()
        child.wait()
        server.close_connection()
        flooder.join(LONG)
    # (A sanitized core reports a use after free here when the finalizer
    # frees the core under the reader.)
    assert (child.returncode, err) == (0, b""), err.decode()


STATES = ["active", "connected", "on_line", "streaming", "sampling"]


def test_a_closed_client_answers_its_states_and_a_loop_on_another_thread_ends(server):
    client = vorx.Client()
    client.sampling = True
    streaming(client, server)
    assert all(getattr(client, name) for name in STATES)
    outcome = []

    def follow():
        try:
            deadline = time.monotonic() + LONG
            while client.active and time.monotonic() < deadline:
                time.sleep(0.001)
            outcome.append("ended")
        except BaseException as error:  # reported below
            outcome.append(error)

    follower = threading.Thread(target=follow)
    follower.start()
    time.sleep(0.05)
    client.close()
    follower.join(LONG)
    assert outcome == ["ended"]
    assert [getattr(client, name) for name in STATES] == [False] * len(STATES)
    assert client.closed and client.frames_dropped == 0 and client.marks_dropped == 0


def test_close_in_on_frame_ends_the_events_loop(server):
    class Closer(vorx.Client):
        def on_frame(self, frame):
            if frame.number == 3:
                self.close()

    with Closer() as client:
        streaming(client, server)
        server.send(*frames(0, 10))
        assert numbers_of(client.events(timeout=LONG)) == [0, 1, 2, 3]
        assert client.closed


@pytest.mark.parametrize("call", [
    lambda c: c.wait(1e10),
    lambda c: list(c.events(timeout=1e300)),
    lambda c: c.collect(frames=1, seconds=1e10),
    lambda c: vorx.wait([c], 1e10),
    lambda c: c.wait(10**400),
])
def test_time_limits_beyond_any_clock_are_waited_like_none(server, call):
    with vorx.Client() as client:
        client.connect(server.address, timeout=1e300)
        server.start(on_line=False)
        while client.wait(0.2):
            pass
        waker = threading.Timer(0.3, client.wake)
        waker.start()
        call(client)  # ended by the wake, without an OverflowError
        waker.join()


def test_diagnostics_go_to_the_vorx_logger_never_to_stderr(server, capfd, caplog):
    # Unknown packet types: each is a diagnostic line of the core.
    caplog.set_level(logging.DEBUG, logger="vorx")
    with vorx.Client() as client:
        streaming(client, server)
        server.send(*([b"z"] * 100), *frames(0, 3))
        server.close_connection()
        assert numbers_of(client.events(timeout=LONG)) == [0, 1, 2]
    with vorx.Client() as refused:
        with pytest.raises(vorx.ConnectError):
            refused.connect(next_address())
    assert capfd.readouterr().err == ""
    lines = [r.getMessage() for r in caplog.records if r.name == "vorx"]
    assert len(lines) >= 100 and all("nknown packet type" in line for line in lines[:100])


def test_two_clients_on_two_threads_share_no_lock(server):
    # One client's lock held by this thread for the whole test: the other
    # client, on its own thread and server, streams all the same.
    other = ScriptServer(next_address())
    got = []
    try:
        with vorx.Client() as held, vorx.Client(max_queued=10**6) as free:
            streaming(held, server)

            def use():
                streaming(free, other)
                other.send(*frames(0, 500))
                got.extend(free.collect(frames=500, seconds=LONG).frames.tolist())

            with held._lock:
                worker = threading.Thread(target=use)
                worker.start()
                worker.join(LONG)
                assert not worker.is_alive()
    finally:
        other.close()
    assert got == list(range(500))
