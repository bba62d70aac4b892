"""Connecting within a time limit, Ctrl-C during connect, and clients used
from any thread (closing included), asyncio and selectors."""

import asyncio
import os
import re
import selectors
import signal
import socket
import threading
import time

import pytest

import vorx
from loopback import next_address
from scriptserver import PORT, ScriptServer, joint_record, skeleton_packet

# Generous bounds: a loaded machine may be slow, never this slow.
LONG = 60.0


@pytest.fixture
def silent_listener():
    """A loopback address whose listener takes no more connections: its
    accept queue is full, so the kernel drops every further SYN and a
    connect waits until its time limit."""
    address = next_address()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((address, PORT))
    listener.listen(0)
    filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    filler.settimeout(LONG)
    filler.connect((address, PORT))  # queued, never accepted: the queue is full
    fillers = [filler]
    yield address
    for s in fillers:
        s.close()
    listener.close()


def run_later(seconds, action):
    """action() on a timer thread after seconds; the thread is returned."""
    timer = threading.Timer(seconds, action)
    timer.start()
    return timer


def assert_usable(client):
    """A client whose connect ended without a connection connects again."""
    server = ScriptServer(next_address())
    try:
        client.connect(server.address, timeout=LONG)
        assert client.active
    finally:
        server.close()


def test_a_connect_to_a_host_that_drops_syns_ends_at_its_time_limit(silent_listener):
    with vorx.Client() as client:
        start = time.monotonic()
        with pytest.raises(vorx.ConnectError, match=r"Timed out connecting to .* after 0.5 s"):
            client.connect(silent_listener, timeout=0.5)
        took = time.monotonic() - start
        assert 0.45 <= took < LONG and not client.active
        assert_usable(client)


@pytest.mark.parametrize("target, outcome", [
    ("server", None),
    ("silent", r"Timed out connecting to .* after 0.3 s"),
    ("nobody", r"Error connecting to .* on port 4161: Connection refused"),
])
def test_begin_connect_never_waits_and_connect_done_tells_the_outcome(silent_listener, target, outcome):
    server = ScriptServer(next_address()) if target == "server" else None
    host = {"server": server and server.address, "silent": silent_listener, "nobody": next_address()}[target]
    try:
        with vorx.Client() as client:
            start = time.monotonic()
            client.begin_connect(host, timeout=0.3)
            looks = 0
            deadline = start + LONG
            try:
                while not client.connect_done() and time.monotonic() < deadline:
                    looks += 1
                    time.sleep(0.01)
            except vorx.ConnectError as error:
                assert outcome is not None and re.fullmatch(outcome, str(error)), error
                assert not client.active and not client.connect_done()
            else:
                assert outcome is None and client.active
                server.start()
                assert vorx.ConnectionEstablished() in list(client.events(timeout=0.5))
            if target == "silent":
                assert looks > 0 and time.monotonic() - start >= 0.3
    finally:
        if server is not None:
            server.close()


@pytest.mark.parametrize("how", ["process", "another thread"])
def test_ctrl_c_during_connect_raises_keyboard_interrupt(silent_listener, how, capfd):
    # "process": the kernel picks the thread; "another thread": the signal
    # is handled by the timer's thread, and only the wake-up reaches the
    # connecting one.
    def interrupt():
        if how == "process":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    with vorx.Client() as client:
        timer = run_later(0.3, interrupt)
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            client.connect(silent_listener, timeout=LONG)
        assert time.monotonic() - start < LONG / 2
        timer.join()
        assert not client.active
    assert "ignored" not in capfd.readouterr().err


def test_close_from_another_thread_cuts_a_connect_short(silent_listener):
    client = vorx.Client()
    timer = run_later(0.3, client.close)
    start = time.monotonic()
    with pytest.raises(vorx.ConnectError, match="cut short"):
        client.connect(silent_listener, timeout=LONG)
    assert time.monotonic() - start < LONG / 2
    timer.join()
    assert client.closed


@pytest.mark.parametrize("timeout", [float("nan"), -1, "1", True])
def test_connect_refuses_a_time_limit_that_is_not_one(server, timeout):
    with vorx.Client() as client:
        with pytest.raises((ValueError, TypeError)):
            client.connect(server.address, timeout=timeout)
        assert not client.active


def start_stream(server, name="Root"):
    server.start(skeleton=skeleton_packet(1, [joint_record(name, "", "xyz", [("t", "x", 0)])]))


def test_a_client_made_on_a_thread_that_ended_is_closed_from_another(server):
    made = []
    worker = threading.Thread(target=lambda: made.append(vorx.Client()) or made[0].connect(server.address))
    worker.start()
    start_stream(server)
    worker.join(LONG)
    client = made[0]
    # Readable and closable here; the server sees the connection end.
    deadline = time.monotonic() + LONG
    while not client.on_line and time.monotonic() < deadline:
        client.wait(0.1)
    assert client.on_line and not client.streaming
    client.close()
    server.conn.settimeout(LONG)
    assert server.conn.recv(16) == b""


def test_a_wait_on_one_thread_ends_when_another_wakes_or_closes_the_client(server):
    with vorx.Client() as client:
        client.connect(server.address)
        server.start()
        while client.wait(0.2):
            pass
        for end in (client.wake, client.close):
            result = []
            waiter = threading.Thread(target=lambda: result.append(client.wait(LONG)))
            waiter.start()
            deadline = time.monotonic() + LONG
            while client._res.sleepers == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            end()
            waiter.join(LONG)
            assert not waiter.is_alive() and result == [0]


def test_clients_on_several_threads_each_get_their_servers_stream_while_others_connect():
    # Each client's server sends a skeleton of its own name; meanwhile
    # another thread keeps opening plain connections to other servers.
    servers = [ScriptServer(next_address()) for _ in range(8)]
    others = [ScriptServer(next_address()) for _ in range(2)]
    stop = threading.Event()

    def connect_elsewhere():
        for _ in range(2000):
            if stop.wait(0.005):
                return
            for other in others:
                with socket.create_connection((other.address, PORT), timeout=LONG):
                    other.listener.accept()[0].close()

    def serve(server, k):
        server.start(skeleton=skeleton_packet(1, [joint_record(f"joint{k}", "", "xyz", [("t", "x", 0)])]),
                     timeout=LONG)

    def use(server, k, results):
        with vorx.Client() as client:
            client.connect(server.address, timeout=LONG)
            deadline = time.monotonic() + LONG
            while client.skeleton is None and time.monotonic() < deadline:
                client.wait(0.5)
            results[k] = client.skeleton.joints[0].name if client.skeleton else None

    results = {}
    noise = threading.Thread(target=connect_elsewhere)
    noise.start()
    threads = []
    try:
        for k, server in enumerate(servers):
            threads.append(threading.Thread(target=serve, args=(server, k)))
            threads.append(threading.Thread(target=use, args=(server, k, results)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(LONG)
    finally:
        stop.set()
        noise.join(LONG)
        for s in servers + others:
            s.close()
    assert results == {k: f"joint{k}" for k in range(len(servers))}


@pytest.mark.parametrize("end, raised", [
    ("time limit", r"Timed out connecting to .* after 0.3 s"),
    ("close", r"Connecting to .* was cut short: the client was closed"),
    ("cancel", None),
])
def test_connect_async_to_a_host_that_drops_syns_ends_without_holding_the_loop(silent_listener, end, raised):
    async def main():
        client = vorx.Client()
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        ticker = asyncio.ensure_future(tick())
        task = asyncio.ensure_future(client.connect_async(silent_listener, timeout=0.3 if end == "time limit" else LONG))
        await asyncio.sleep(0.1)
        if end == "close":
            threading.Thread(target=client.close).start()
        elif end == "cancel":
            task.cancel()
        try:
            await asyncio.wait_for(task, LONG)
            outcome = "connected"
        except asyncio.CancelledError:
            outcome = None
        except vorx.ConnectError as error:
            outcome = str(error)
        ticker.cancel()
        return client, outcome, ticks

    client, outcome, ticks = asyncio.run(main())
    assert ticks >= 5  # the loop ran meanwhile
    assert (outcome is None) if raised is None else re.fullmatch(raised, outcome), outcome
    assert not client.active
    if end == "cancel":
        assert_usable(client)
    client.close()


def test_asyncio_to_thread_and_add_reader_work_across_a_reconnect(sim):
    address = sim("--fps", "200")

    async def main():
        client = vorx.Client()
        frames = []
        got_frames = asyncio.Event()

        await client.connect_async(address, timeout=LONG)
        fd = client.fileno()
        loop = asyncio.get_running_loop()

        def readable():
            client.poll()

        client.on_frame = lambda frame: (frames.append(frame.number),
                                         len(frames) >= 20 and got_frames.set())
        client.on_on_line_changed = lambda on: on and client.begin_streaming()
        loop.add_reader(fd, readable)
        await asyncio.wait_for(got_frames.wait(), LONG)
        # Pool threads may call anything.
        for _ in range(10):
            assert await asyncio.to_thread(lambda: client.active)
            await asyncio.to_thread(client.poll)
        # Again after a reconnect: the same descriptor.
        client.disconnect()
        await client.connect_async(address, timeout=LONG)
        assert client.fileno() == fd
        got_frames.clear()
        frames.clear()
        await asyncio.wait_for(got_frames.wait(), LONG)
        loop.remove_reader(fd)
        client.close()
        return frames

    frames = asyncio.run(main())
    assert frames == sorted(frames)


def test_events_async_and_wait_over_several_clients(sim):
    address = sim("--fps", "200")
    clients = [vorx.Client(), vorx.Client()]
    try:
        async def first_frames(client):
            await client.connect_async(address, timeout=LONG)
            async for event in client.events_async(timeout=LONG):
                if isinstance(event, vorx.OnLineChanged) and event.on_line:
                    client.begin_streaming()
                elif isinstance(event, vorx.Frame):
                    return event

        async def both():
            return await asyncio.gather(*(first_frames(c) for c in clients))

        frames = asyncio.run(both())
        assert all(isinstance(f, vorx.Frame) for f in frames)
        # Both stream; vorx.wait names the ones with events.
        seen = set()
        deadline = time.monotonic() + LONG
        while seen != {0, 1} and time.monotonic() < deadline:
            for client in vorx.wait(clients, timeout=1):
                seen.add(clients.index(client))
                client.poll()
        assert seen == {0, 1}
        with selectors.DefaultSelector() as selector:
            selector.register(clients[0], selectors.EVENT_READ)
            assert selector.select(timeout=LONG)
    finally:
        for c in clients:
            c.close()
    assert vorx.wait(clients, timeout=0) == []


def test_events_async_ends_after_its_timeout_without_an_event_whatever_else_arrives(server):
    # Packets of an unknown type bring no event; each wakes the loop.
    stop = threading.Event()

    def eventless_packets():
        while not stop.is_set():
            server.send(b"z")
            time.sleep(0.05)

    async def follow(client):
        async for _ in client.events_async(timeout=0.5):
            pass

    with vorx.Client() as client:
        client.connect(server.address, timeout=LONG)
        server.start(on_line=False)
        assert isinstance(next(client.events(timeout=LONG)), vorx.ConnectionEstablished)
        sender = threading.Thread(target=eventless_packets)
        sender.start()
        try:
            asyncio.run(asyncio.wait_for(follow(client), LONG))
        finally:
            stop.set()
            sender.join(LONG)
