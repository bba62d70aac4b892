"""What the library's socket holds, seen from outside the library.

The library reads a header or packet whole once its first byte has arrived,
waiting in the kernel for the rest and retrying that wait after a signal; a
server that stops mid-packet would hold such a call, and Ctrl-C with it. So
the client calls into the library only for a unit (the four-byte header, or
a packet with its size prefix) that has arrived completely. This class keeps
the stream bytes from the start of the next unit on, learnt by peeking at the
socket, and counts the bytes the library has taken in: the kernel's total
received (TCP_INFO) less what still waits in it (FIONREAD).
"""

from __future__ import annotations

import fcntl
import select
import socket
import struct
import termios

HEADER_SIZE = 4
_PEEK_SIZE = (64 << 10) + 8
# tcp_info: tcpi_bytes_received, a u64 at this offset (Linux 4.1 and later).
_BYTES_RECEIVED_AT = 128
_TCP_INFO_SIZE = 232
_POLLRDHUP = getattr(select, "POLLRDHUP", 0x2000)
_ENDED = select.POLLHUP | select.POLLERR | select.POLLNVAL | _POLLRDHUP

# Results of next_unit besides a unit's size.
NOTHING = 0
PARTIAL = -1
UNKNOWN = -2
# Results of sleep besides 0 (time is up).
ARRIVED = 1
ENDED = 2


class StreamWatch:
    """The library's connection socket (borrowed: never closed here) and
    the framing of what it receives."""

    def __init__(self, fd: int) -> None:
        self.sock = socket.socket(fileno=fd)
        self.fd = fd
        self._poller = select.poll()
        self._poller.register(fd, select.POLLIN | _POLLRDHUP)
        self._peek = bytearray(_PEEK_SIZE)
        self._inq = bytearray(4)
        # Stream bytes from offset _base on; _next is where the next unit
        # begins; _taken_is_next says that the library holds no byte beyond it.
        self._seen = bytearray()
        self._base = 0
        self._next = 0
        self._taken_is_next = True
        self._header_done = False
        self._blind = not self._counts_work()
        self._missing = 1

    def detach(self) -> None:
        self.sock.detach()

    # Also when the client is dropped without closing: the library closes
    # its descriptor itself, and a socket object freed undetached would
    # close it again (or whatever has its number by then).
    __del__ = detach

    def _counts_work(self) -> bool:
        try:
            return len(self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, _TCP_INFO_SIZE)) \
                >= _BYTES_RECEIVED_AT + 8
        except OSError:
            return False

    def _waiting(self) -> int:
        """Bytes waiting in the kernel."""
        fcntl.ioctl(self.fd, termios.FIONREAD, self._inq)
        return struct.unpack_from("=i", self._inq)[0]

    def _taken(self) -> int:
        """Stream bytes the library has read out of the kernel; the bytes
        still waiting are left in _inq."""
        getsockopt, ioctl = self.sock.getsockopt, fcntl.ioctl
        for _ in range(8):
            before = getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, _TCP_INFO_SIZE)
            ioctl(self.fd, termios.FIONREAD, self._inq)
            after = getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, _TCP_INFO_SIZE)
            # Equal totals: nothing arrived between, so the two agree.
            if before[_BYTES_RECEIVED_AT:_BYTES_RECEIVED_AT + 8] == \
                    after[_BYTES_RECEIVED_AT:_BYTES_RECEIVED_AT + 8]:
                break
        (received,) = struct.unpack_from("=Q", after, _BYTES_RECEIVED_AT)
        (waiting,) = struct.unpack_from("=i", self._inq)
        return received - waiting

    def _unit_end(self) -> int:
        """Where the next unit ends in the stream; -1 while its size prefix
        has not been seen."""
        at = self._next
        if not self._header_done:
            return at + HEADER_SIZE
        i = at - self._base
        seen = self._seen
        if len(seen) < i + 2:
            return -1
        # An empty packet is its size prefix alone: the library reports it.
        return at + 2 + (seen[i] << 8 | seen[i + 1])

    def take_unit(self, arrived: bool = False) -> int:
        """When the next unit has arrived whole, records that the library is
        about to handle it and returns its size, so that the library handles
        it without waiting. Otherwise returns NOTHING (no byte of it yet),
        PARTIAL (part of it) or UNKNOWN (the library holds bytes this watch
        has not seen: only a call that returns 0 tells when it has none).
        arrived: a wake-up has just reported bytes waiting."""
        if self._blind:
            return UNKNOWN
        if arrived and self._taken_is_next and self._header_done and self._base + len(self._seen) == self._next:
            # The usual wake-up: the library holds nothing and one packet
            # has come, read straight from the peek without keeping it.
            try:
                n = self.sock.recv_into(self._peek, _PEEK_SIZE, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except OSError:
                n = 0
            if n >= 2:
                size = 2 + (self._peek[0] << 8 | self._peek[1])
                if n == size:
                    self._seen.clear()
                    self._next = self._base = self._next + size
                    self._taken_is_next = False
                    return size
            self._seen.clear()
            self._base = self._next
            self._seen += memoryview(self._peek)[:n]
        end = self._unit_end()
        known_end = self._base + len(self._seen)
        if end < 0 or end > known_end:
            if self._taken_is_next:
                taken = self._next
                waiting = 1 if arrived else self._waiting()
            else:
                taken = self._taken()
                waiting = struct.unpack_from("=i", self._inq)[0]
            if taken > known_end:
                self._blind = True
                return UNKNOWN
            if waiting > 0:
                try:
                    n = self.sock.recv_into(self._peek, _PEEK_SIZE, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except (BlockingIOError, InterruptedError):
                    n = 0
                except OSError:
                    return UNKNOWN  # the library meets the same failure and reports it
                new_from = known_end - taken
                if n > new_from:
                    self._seen += memoryview(self._peek)[new_from:n]
                    known_end = self._base + len(self._seen)
                end = self._unit_end()
            if end < 0 or end > known_end:
                if known_end == self._next and taken == self._next:
                    # Nothing at all: the library would only find that out too.
                    self._taken_is_next = True
                    return NOTHING
                # Kernel bytes still missing, counted from what the library
                # has taken.
                self._missing = (end if end >= 0 else self._next + 2) - taken
                return PARTIAL
        size = end - self._next
        self._next = end
        self._header_done = True
        self._taken_is_next = False
        if end - self._base > (32 << 10):
            del self._seen[: end - self._base]
            self._base = end
        return size

    def library_ran_dry(self) -> None:
        """The library found nothing more (a call returned 0): it holds no
        byte, so the watch starts again from what it has taken."""
        if not self._blind:
            return
        if not self._counts_work():
            return
        self._next = self._base = self._taken()
        self._seen.clear()
        self._taken_is_next = True
        self._header_done = True
        self._blind = False

    def header_pending(self) -> bool:
        return not self._header_done

    def sleep(self, seconds: float, partial: bool) -> int:
        """Sleeps in the kernel until more arrives (for a partial unit: all
        of it), the peer ends the connection, or seconds pass. Returns
        ARRIVED, ENDED (the connection has ended or failed) or 0 (time is
        up)."""
        timeout = int(seconds * 1000) + 1
        if not partial:
            events = self._poller.poll(timeout)
        else:
            # Readable only once the whole unit is there; restored before
            # the library reads again, so it never sees the low-water mark.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, max(1, self._missing))
            try:
                events = self._poller.poll(timeout)
            finally:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 1)
        for _, e in events:
            return ENDED if e & _ENDED else ARRIVED
        return 0
