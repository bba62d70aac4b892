"""A scripted server end of the wire protocol, driven step by step from the
test: listen on the test's address, port 4161, accept, send the header and
packets (or raw bytes), read what the client sent. Every wait has a deadline.
"""

import select
import socket
import struct
import time

PORT = 4161
HEADER = b"vorx"


def framed(body):
    return struct.pack(">H", len(body)) + body


def text(s):
    return s.encode() + b"\0"


def joint_record(name, parent="", order="xyz", transforms=(), base_translation=(0, 0, 0),
                 base_rotation=(0, 0, 0)):
    """One joint record; transforms are (type 't'/'r', axis, channel) with
    channel 0..65535 as sent (>= 32768 reads as negative)."""
    body = text(name) + order.encode() + struct.pack(">H", len(transforms))
    for kind, axis, channel in transforms:
        body += kind.encode() + axis.encode() + struct.pack(">H", channel)
    body += struct.pack(">6f", *base_translation, *base_rotation) + text(parent)
    return struct.pack(">H", len(body)) + body


def skeleton_packet(n_channels, records):
    return b"a" + struct.pack(">HH", n_channels, len(records)) + b"".join(records) + \
        struct.pack(">H", len(records))


def frame_packet(number, values, timecode=None):
    body = b"f" + struct.pack(">i", number) + struct.pack(f">{len(values)}f", *values)
    return body + (b"\0" if timecode is None else b"\4" + bytes(timecode))


def mark_packet(kind, number, name):
    return b"m" + kind.encode() + struct.pack(">i", number) + text(name)


class ScriptServer:
    def __init__(self, address):
        self.address = address
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, PORT))
        self.listener.listen(8)
        self.conn = None
        self._input = b""

    def accept(self, timeout=5.0):
        ready, _, _ = select.select([self.listener], [], [], timeout)
        assert ready, "no client connected in time"
        self.conn, _ = self.listener.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._input = b""
        return self.conn

    def send_raw(self, data):
        self.conn.sendall(data)

    def send(self, *bodies):
        self.conn.sendall(b"".join(framed(b) for b in bodies))

    def start(self, on_line=True, skeleton=None, timeout=5.0):
        """Accepts, then sends the header, on-line and a skeleton packet."""
        self.accept(timeout)
        self.send_raw(HEADER)
        if on_line:
            self.send(b"1")
        if skeleton is not None:
            self.send(skeleton)

    def read_packet(self, timeout=5.0):
        """The body of the next packet the client sends, or None after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self._input) >= 2:
                size = struct.unpack(">H", self._input[:2])[0]
                if len(self._input) >= 2 + size:
                    body, self._input = self._input[2:2 + size], self._input[2 + size:]
                    return body
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            ready, _, _ = select.select([self.conn], [], [], remaining)
            if ready:
                data = self.conn.recv(65536)
                if not data:
                    return None
                self._input += data

    def nothing_arrives(self, timeout=0.1):
        ready, _, _ = select.select([self.conn], [], [], timeout)
        return not ready and not self._input

    def close_connection(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def close(self):
        self.close_connection()
        self.listener.close()
