"""The library's connection, relayed in whole units.

The library reads a header or packet whole once its first byte has arrived,
waiting in the kernel for the rest; a server that stops mid-packet would hold
such a call, and Ctrl-C with it. So once the library has connected, the
package takes its socket over (a duplicate of the descriptor) and puts one end
of a socket pair under the library's descriptor number. The package reads
the server's bytes itself and writes into the pair only units (the four-byte
header, or a packet with its size prefix) that have arrived completely; what
the library sends comes out of the pair and goes on to the server. No call of
the library can then wait, whatever the server does.
"""

from __future__ import annotations

import os
import select
import socket
import stat
import struct
import time
from typing import List, Optional, Set, Tuple

HEADER_SIZE = 4
# One read takes at most this much; a batch written into the pair at most
# this much plus one unit (65,537 bytes), well inside the pair's buffer, so a
# write into an emptied pair is never cut short.
READ_SIZE = 64 << 10
_MAX_UNIT = 2 + 0xFFFF
_PAIR_BUFFER = 1 << 20
# The kernel's receive time of the bytes read (CLOCK_REALTIME, a timespec).
_SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
_TIMESPEC = struct.Struct("@qq")
_TCP_STATES_CONNECTING = {"02"}  # SYN_SENT
_time, _monotonic = time.time, time.monotonic
_SOL_SOCKET = socket.SOL_SOCKET
_TIMESPEC_SIZE = _TIMESPEC.size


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
    and the bytes read that do not yet make a whole unit."""

    def __init__(self, library_fd: int) -> None:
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
            self.stamped = True
        except OSError:
            self.stamped = False
        self.buffer = bytearray(2 * READ_SIZE + _MAX_UNIT)
        self.view = memoryview(self.buffer)
        self._front = self.view[:READ_SIZE]
        self.begin = 0  # the first byte not yet written into the pair
        self.end = 0  # the end of the bytes read
        self.header_done = False
        self.server_ended = False  # the server's end closed or failed
        self.outgoing = bytearray()
        self.stamp = 0.0
        self.units = 0
        # Whether the library has written: a look that raises nothing when
        # it has not (the usual case on a frame's way in).
        self._library_wrote = select.poll()
        self._library_wrote.register(self.pair.fileno(), select.POLLIN)

    def close(self) -> None:
        self._front.release()
        self.view.release()
        self.server.close()
        self.pair.close()

    def read(self) -> int:
        """Reads what the server has sent (at most READ_SIZE bytes) and
        returns how many bytes of whole units are ready to write into the
        pair; sets server_ended at the end of the stream."""
        end = self.end
        if self.begin == end:
            self.begin = self.end = end = 0
            into = self._front  # the usual case: a view made once
        else:
            if len(self.buffer) - end < READ_SIZE:
                # Moves the rest to the front; it is less than one unit.
                n = end - self.begin
                self.buffer[:n] = self.buffer[self.begin:end]
                self.begin, self.end = 0, n
                end = n
            into = self.view[end:end + READ_SIZE]
        if not self.server_ended:
            try:
                if self.stamped:
                    n, ancillary, _, _ = self.server.recvmsg_into([into], 64)
                    self.end = end + n
                    # The kernel's receive time, from the wall clock to the
                    # monotonic one, both read now.
                    if len(ancillary) == 1 and ancillary[0][1] == _SO_TIMESTAMPNS and \
                            ancillary[0][0] == _SOL_SOCKET and len(ancillary[0][2]) >= _TIMESPEC_SIZE:
                        sec, nsec = _TIMESPEC.unpack_from(ancillary[0][2])
                        self.stamp = sec + nsec * 1e-9 - _time() + _monotonic()
                    else:
                        self._stamp_from(ancillary)
                else:
                    n = self.server.recv_into(into)
                    self.end = end + n
                    self.stamp = _monotonic()
                if n == 0:
                    self.server_ended = True
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self.server_ended = True
        return self.whole()

    def _stamp_from(self, ancillary: List[Tuple[int, int, bytes]]) -> None:
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == _SO_TIMESTAMPNS and len(data) >= _TIMESPEC.size:
                sec, nsec = _TIMESPEC.unpack_from(data)
                self.stamp = sec + nsec * 1e-9 - _time() + _monotonic()
                return
        self.stamp = _monotonic()

    def whole(self) -> int:
        """Bytes of whole units from begin on (all of them once the server
        has ended: the library then reads the rest and the end); the count
        of those units is left in units."""
        if self.server_ended:
            self.units = (self.end - self.begin) // 2 + 1
            return self.end - self.begin
        buffer, end, at = self.buffer, self.end, self.begin
        limit = at + READ_SIZE
        units = 0
        if not self.header_done:
            if end - at < HEADER_SIZE:
                self.units = 0
                return 0
            at += HEADER_SIZE
            units = 1
            self.header_done = True
        while at < limit and end - at >= 2:
            unit_end = at + 2 + (buffer[at] << 8 | buffer[at + 1])
            if unit_end > end:
                break
            at = unit_end
            units += 1
        self.units = units
        return at - self.begin

    def feed(self, n: int) -> None:
        """Writes the next n bytes (whole units) into the pair."""
        sent = self.pair.send(self.view[self.begin:self.begin + n])
        self.begin += sent
        if sent != n:
            raise RelayError("the socket pair took part of a batch")

    def end_library_input(self) -> None:
        """The server has ended and all it sent is in the pair: the library
        reads the end of its stream."""
        try:
            self.pair.shutdown(socket.SHUT_WR)
        except OSError:
            pass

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
        if not self.outgoing or self.server_ended:
            return
        try:
            sent = self.server.send(self.outgoing)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.server_ended = True
            return
        del self.outgoing[:sent]
