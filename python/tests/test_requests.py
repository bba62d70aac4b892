import struct
import threading
import time

import numpy as np
import pytest

import vorx
from scriptserver import skeleton_packet, joint_record
from test_hostile import LONG, streaming

REQUESTS = [
    ("begin_streaming", (), b"b", "Server is not on-line."),
    ("end_streaming", (), b"e", "Server is not on-line."),
    ("send_start_mark", (7, "take"), b"ms" + struct.pack(">i", 7) + b"take\0", "Server is not on-line."),
    ("send_end_mark", (-1, ""), b"me" + struct.pack(">i", -1) + b"\0", "Server is not on-line."),
    ("joint_attached", ("Neck", "prop"), b"jNeck\0prop\0", "Not connected."),
]


def drive(client, condition):
    for _ in range(50):
        if condition():
            return
        client.wait(timeout=5)
    assert condition()


@pytest.mark.parametrize("name, args, body, message", REQUESTS)
def test_a_request_in_the_wrong_state_raises_and_sends_nothing(server, name, args, body, message):
    with vorx.Client() as client:
        with pytest.raises(vorx.StateError, match=message) as raised:
            getattr(client, name)(*args)
        assert isinstance(raised.value, vorx.VorxError)
        client.connect(server.address)
        server.accept()
        with pytest.raises(vorx.StateError, match=message):
            getattr(client, name)(*args)
        assert server.nothing_arrives()
        # Allowed once the server is on-line, the request goes out as is.
        server.send_raw(b"vorx")
        server.send(b"1")
        drive(client, lambda: client.on_line)
        getattr(client, name)(*args)
        assert server.read_packet() == body


@pytest.mark.parametrize("host, reason", [
    (None, "Connection refused"),
    ("no such host.invalid", "Unknown host"),
])
def test_connect_failures_raise_connect_error_with_the_library_message(address, host, reason):
    host = host or address  # nobody listens on the test's own address
    with vorx.Client() as client:
        with pytest.raises(vorx.ConnectError) as raised:
            client.connect(host)
        assert isinstance(raised.value, OSError) and isinstance(raised.value, vorx.VorxError)
        assert str(raised.value) == f"Error connecting to {host} on port 4161: {reason}"
        assert not client.active


def test_connecting_twice_is_a_state_error(server):
    with vorx.Client() as client:
        client.connect(server.address)
        with pytest.raises(vorx.StateError, match="Already active."):
            client.connect(server.address)
        assert client.active


def test_misuse_raises_instead_of_stopping_the_interpreter(server):
    # Waiting on a client that never connected finds nothing and reports
    # nothing (the library would answer "Not active.").
    with vorx.Client() as idle:
        assert (idle.poll(), idle.wait(timeout=0.01), list(idle.events(timeout=0.01))) == (0, 0, [])
        with pytest.raises(TypeError):
            idle.connect(b"127.0.0.1")
    client = vorx.Client()
    client.connect(server.address)
    server.start(skeleton=skeleton_packet(3, [joint_record("Root", "", "xyz", [("t", "x", 0)])]))
    drive(client, lambda: client.skeleton is not None)
    # A skeleton read after its callback, and its indices, stay in Python.
    skeleton = client.skeleton
    assert skeleton.joints[0].name == "Root"
    with pytest.raises(IndexError):
        skeleton.joints[5]
    with pytest.raises(KeyError):
        skeleton.joint("Nope")
    with pytest.raises(ValueError):
        skeleton.world_positions(np.zeros((2, 2, 3)))
    with pytest.raises(ValueError):
        client.sample(0.01, out=np.zeros(3, np.float64))
    client.sampling = True
    with pytest.raises(ValueError):
        client.sample(0.01, out=np.zeros(2, np.float32))
    with pytest.raises(ValueError):
        client.send_start_mark(2**31, "x")
    with pytest.raises(ValueError):
        client.send_start_mark(1, "a\0b")
    client.close()
    client.close()
    for call in (lambda: client.poll(), lambda: client.connect("x"),
                 lambda: client.sample(0.1), lambda: client.begin_streaming(),
                 lambda: client.connect_done()):
        with pytest.raises(vorx.VorxError, match="The client is closed."):
            call()


def test_two_clients_at_once_each_get_their_own_stream(address):
    from scriptserver import ScriptServer, frame_packet
    from loopback import next_address
    servers = [ScriptServer(address), ScriptServer(next_address())]
    clients = [vorx.Client(), vorx.Client()]
    try:
        for number, (client, server) in enumerate(zip(clients, servers)):
            client.connect(server.address)
            server.start(skeleton=skeleton_packet(1, [joint_record("J", "", "xyz", [("r", "x", 0)])]))
            server.send(b"b", frame_packet(number, [float(number)]))
        for number, client in enumerate(clients):
            frames = [e for e in client.events(timeout=0.5) if isinstance(e, vorx.Frame)]
            assert [(f.number, f.values.tolist()) for f in frames] == [(number, [float(number)])]
        # Closing inside a hook frees the client at once: hooks run outside
        # the library, and nothing more is handed over.
        class Closer(vorx.Client):
            def on_connection_established(self):
                self.close()
        with Closer() as closer:
            closer.connect(servers[0].address)
            servers[0].accept()
            servers[0].send_raw(b"vorx" + b"\x00\x011")
            assert closer.wait(timeout=5) == 1
            assert closer.closed and closer._res.handle is None
    finally:
        for c in clients:
            c.close()
        for s in servers:
            s.close()


def test_a_client_dropped_without_close_frees_its_descriptor_once(server):
    import gc
    import warnings

    client = vorx.Client()
    client.connect(server.address)
    server.accept()
    # The library closes its descriptor; a socket object of the package
    # freed undetached would close the number again, whatever has it by then
    # (and warn that it was left unclosed). Only sockets count: the garbage
    # of earlier tests is collected first, and other objects are not ours.
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del client
        gc.collect()
    assert [str(w.message) for w in caught
            if issubclass(w.category, ResourceWarning) and "socket" in str(w.message)] == []
    assert server.conn.recv(16) == b""  # the server sees the connection end


def run_in_thread(work):
    """work() on a thread of its own; what it returns or raises."""
    result = {}

    def body():
        try:
            result["value"] = work()
        except BaseException as error:  # handed to the test's thread
            result["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join(timeout=20)
    assert not thread.is_alive()
    return result


def test_requests_beyond_what_the_socket_takes_at_once_go_out_with_later_polls(server):
    n = 200  # 12 MB of marks: more than the loopback socket buffers hold
    with vorx.Client() as client:
        streaming(client, server)
        for k in range(n):
            client.send_start_mark(k, "x" * 60000)
        received = 0
        deadline = time.monotonic() + LONG
        while received < n and time.monotonic() < deadline:
            client.poll()
            body = server.read_packet(timeout=0.2)
            if body is not None and body[:1] == b"m":
                received += 1
    assert received == n
