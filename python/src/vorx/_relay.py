"""The library's connection, relayed in whole units.

The library reads a header or packet whole once its first byte has arrived,
waiting in the kernel for the rest; a server that stops mid-packet would hold
such a call, and Ctrl-C with it. So once the library has connected, the
package takes its socket over (a duplicate of the descriptor) and puts one end
of a socket pair under the library's descriptor number. The package reads
the server's bytes itself and writes into the pair only units (the four-byte
header, or a packet with its size prefix) that have arrived completely; what
the library sends comes out of the pair and goes on to the server. No call of
the library can then wait, whatever the server does. The way in (read, write
into the pair, the library's calls, the frames it reports) is native code
(native/vorx_relay.c), so that a frame costs the interpreter no callback.
"""

from __future__ import annotations

import os
import select
import socket
import stat
import struct
from ctypes import c_void_p
from typing import Optional, Set, Tuple

from . import _lib

# As the native relay reads: one read takes at most this much; a batch
# written into the pair at most this much plus one unit (65,537 bytes), well
# inside the pair's buffer, so a write into an emptied pair is never cut short.
READ_SIZE = 64 << 10
_MAX_UNIT = 2 + 0xFFFF
_PAIR_BUFFER = 1 << 20
# The kernel's receive time of the bytes read.
_SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
_TCP_STATES_CONNECTING = {"02"}  # SYN_SENT


class RelayError(Exception):
    """The connection cannot be relayed safely."""


def socket_inodes() -> Set[Tuple[int, int]]:
    """(descriptor, inode) of every socket of the process."""
    try:
        names = os.listdir("/proc/self/fd")
    except OSError as error:
        raise RelayError(f"cannot list this process's descriptors (/proc/self/fd): {error}")
    found = set()
    for name in names:
        try:
            st = os.stat(f"/proc/self/fd/{name}")
        except (OSError, ValueError):
            continue
        if stat.S_ISSOCK(st.st_mode):
            found.add((int(name), st.st_ino))
    return found


def _hex_address(ip: Optional[str], port: int) -> str:
    # /proc/net/tcp writes an IPv4 address as the native-order word.
    if ip is None:
        return f":{port:04X}"
    word = struct.unpack("=I", socket.inet_aton(ip))[0]
    return f"{word:08X}:{port:04X}"


def tcp_inodes(ip: Optional[str], port: int, states: Optional[Set[str]] = None) -> Set[int]:
    """Inodes of the TCP sockets whose far end is ip:port (in states; any
    address when ip is None)."""
    want = _hex_address(ip, port)
    inodes = set()
    try:
        with open("/proc/net/tcp") as table:
            next(table, None)
            for line in table:
                fields = line.split()
                if len(fields) > 9 and fields[2].endswith(want) and (states is None or fields[3] in states):
                    inodes.add(int(fields[9]))
    except OSError:
        pass
    return inodes


def abort_connecting(before: Set[Tuple[int, int]], ip: str, port: int) -> bool:
    """Ends a connect in progress to ip:port on a socket opened since
    before: shutdown() of a connecting socket makes the blocked connect fail
    (ECONNRESET). True when one was found."""
    connecting = tcp_inodes(ip, port, _TCP_STATES_CONNECTING)
    aborted = False
    for fd, inode in socket_inodes() - before:
        if inode not in connecting:
            continue
        try:
            with socket.socket(fileno=os.dup(fd)) as sock:
                sock.shutdown(socket.SHUT_RDWR)
            aborted = True
        except OSError:
            pass
    return aborted


def find_library_socket(before: Set[Tuple[int, int]], ip: Optional[str], port: int) -> int:
    """The descriptor the library opened and connected to ip:port: a socket
    that appeared since before, whose far end /proc/net/tcp gives as ip:port.
    Raises RelayError unless exactly one does."""
    peers = tcp_inodes(ip, port)
    candidates = [fd for fd, inode in socket_inodes() - before if inode in peers]
    if len(candidates) != 1:
        raise RelayError(
            "cannot tell the library's connection apart: "
            + ("no new socket" if not candidates else f"{len(candidates)} new sockets")
            + f" connected to {ip or 'the server'}:{port}")
    return candidates[0]


class Relay:
    """The server's socket (owned), the pair end the package writes into,
    and the native state that reads the one and feeds the other (the bytes
    read that do not yet make a whole unit, the units the library has not
    handled, the time the last bytes arrived)."""

    def __init__(self, library_fd: int, handle: int, frames: int) -> None:
        self.server = socket.socket(fileno=os.dup(library_fd))
        library_end, self.pair = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            for sock in (library_end, self.pair):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, _PAIR_BUFFER)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _PAIR_BUFFER)
            if self.pair.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) < 2 * (READ_SIZE + _MAX_UNIT):
                raise RelayError("the socket pair's buffer is too small to hold a batch of packets")
            # The library's descriptor keeps its own flags (non-blocking,
            # close-on-exec) on the pair end that takes its number.
            library_end.setblocking(os.get_blocking(library_fd))
            inheritable = os.get_inheritable(library_fd)
            os.dup2(library_end.fileno(), library_fd, inheritable=inheritable)
        finally:
            library_end.close()
        self.server.setblocking(False)
        self.pair.setblocking(False)
        try:
            self.server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.server.setsockopt(socket.SOL_SOCKET, _SO_TIMESTAMPNS, 1)
            stamped = 1
        except OSError:
            stamped = 0
        address = _lib.relay_new(self.server.fileno(), self.pair.fileno(), handle, stamped,
                                 _lib.CHECK_FOR_EVENT, frames)
        if not address:
            raise RelayError("out of memory for the connection's buffer")
        self.pointer = c_void_p(address)
        self.head = _lib.RelayHead.from_address(address)
        self.outgoing = bytearray()
        # Whether the library has written: a look that raises nothing when
        # it has not (the usual case on a frame's way in).
        self._library_wrote = select.poll()
        self._library_wrote.register(self.pair.fileno(), select.POLLIN)

    def close(self) -> None:
        if self.pointer is not None:
            pointer, self.pointer = self.pointer, None
            del self.head
            _lib.relay_free(pointer)
        self.server.close()
        self.pair.close()

    def forward(self) -> bool:
        """Sends on to the server what the library has written; False once
        the library has closed its end."""
        if not self._library_wrote.poll(0):
            self.flush()
            return True
        open_ = True
        while True:
            try:
                data = self.pair.recv(READ_SIZE)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                open_ = False
                break
            if not data:
                open_ = False
                break
            self.outgoing += data
        self.flush()
        return open_

    def flush(self) -> None:
        """Sends what waits for the server, as much as it takes now."""
        if not self.outgoing or self.head.server_ended:
            return
        try:
            sent = self.server.send(self.outgoing)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.head.server_ended = 1
            return
        del self.outgoing[:sent]
