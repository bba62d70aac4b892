"""The client: a connection to a server, its state, its requests and events.

The package owns the connection's socket and hands the bytes it receives to
the protocol core (vorxcore), which parses them into events and never waits;
every wait is the package's own, in the kernel, where Ctrl-C, wake() and
close() end it.
"""

from __future__ import annotations

import ctypes
import errno
import logging
import math
import numbers
import operator
import os
import select
import signal
import socket
import threading
import time
import weakref
import _signal
from collections import deque
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

import numpy as np

from . import _lib
from ._events import (
    AttachJoint,
    ConnectError,
    ConnectionClosed,
    ConnectionEstablished,
    Error,
    Event,
    Frame,
    FramesDropped,
    JointProperty,
    Mark,
    MarksDropped,
    OnLineChanged,
    SkeletonChanged,
    StateError,
    StreamingChanged,
    VorxError,
)
from ._recording import Recording

PORT = 4161
DEFAULT_CONNECT_TIMEOUT = 10.0
DEFAULT_MAX_QUEUED = 1200
DEFAULT_MAX_QUEUED_BYTES = 64 * 1024 * 1024
# One read takes at most this much, so that a call returns promptly under
# any flood.
READ_SIZE = 65536
# What an event costs beyond its payload, for the queue's bound in bytes.
_EVENT_COST = 200

# Where the package cannot learn of a signal through the wake-up descriptor
# (the program has set its own), a wait on the main thread wakes this often
# so that Ctrl-C that another thread received still ends it.
_WAIT_SLICE = 0.1
# The longest sleep of one system call: longer limits are slept in pieces
# (poll and select take no more than a few weeks).
_LONGEST_SLEEP = 86400.0

lib = _lib.lib
_log = logging.getLogger("vorx")
_frombuffer, _float32, _string_at, _new_tuple = np.frombuffer, np.float32, ctypes.string_at, tuple.__new__
_monotonic, _get_ident = time.monotonic, threading.get_ident
_FRAME, _MARK = _lib.FRAME, _lib.MARK
_next_event = _lib.next_event


@_lib.DiagnosticCallback
def _diagnostic(_: object, line: Optional[bytes]) -> None:
    # A debug record: with no handler configured, nothing reaches stderr.
    if line is not None:
        _log.debug("%s", line.decode("utf-8", "replace"))


# ------------------------------------------------------------ arguments


def _text(raw: Optional[bytes]) -> str:
    # surrogateescape keeps any byte a server sends, so that names written
    # back (CSV) are the bytes received.
    return "" if raw is None else raw.decode("utf-8", "surrogateescape")


def _encode(text: str, what: str) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    data = text.encode("utf-8", "surrogateescape")
    if b"\0" in data:
        raise ValueError(f"{what} must not contain a NUL character")
    return data


def _integer(value: Any, what: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None


def _int32(value: Any, what: str) -> int:
    number = _integer(value, what)
    if not -(2**31) <= number < 2**31:
        raise ValueError(f"{what} must fit in 32 bits")
    return number


def _seconds(value: Any, what: str) -> Optional[float]:
    """A time limit: None or infinity for none, else a number >= 0."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number of seconds or None, not {type(value).__name__}")
    try:
        seconds = float(value)
    except OverflowError:  # an int beyond any float: no limit in practice
        return None
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{what} must be 0 or more seconds, not {value!r}")
    return None if math.isinf(seconds) else seconds


def _count(value: Any, what: str) -> int:
    number = _integer(value, what)
    if number <= 0:
        raise ValueError(f"{what} must be above 0")
    return number


def _deadline(limit: Optional[float]) -> Optional[float]:
    return None if limit is None else _monotonic() + limit


def _remaining(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else deadline - _monotonic()


# ------------------------------------------------------------ Ctrl-C

# The raw handler, without signal.getsignal's enum conversion (microseconds
# on each step of a frame's way in).
_getsignal = getattr(_signal, "getsignal", signal.getsignal)
_SIGINT = signal.SIGINT
_default_int_handler = signal.default_int_handler
_current_thread, _main_thread = threading.current_thread, threading.main_thread

_holding = 0  # depth of _Deferred on the main thread (only it sees KeyboardInterrupt)
_held = False  # a SIGINT came meanwhile


def _on_sigint(signum: int, frame: Any) -> None:
    """Python's own Ctrl-C handler, holding back while _Deferred holds."""
    global _held
    if _holding:
        _held = True
        return
    _default_int_handler(signum, frame)


class _Deferred:
    """Holds a client's lock with Ctrl-C held back: on the main thread, where
    KeyboardInterrupt is raised, a SIGINT that comes while the package moves
    input between the socket, the core and the queue is raised once that is
    done, so that it never falls between two steps and loses a packet.
    Where the program has Python's default handler, the package puts its
    own in its place once (it raises the same KeyboardInterrupt); a handler
    of the program's own is set aside for each such step."""

    __slots__ = ("client", "handler", "caught", "holds")

    def __init__(self, client: "Client") -> None:
        self.client = client
        self.handler: Any = None
        self.caught = False
        self.holds = False

    def _catch(self, signum: int, frame: Any) -> None:
        self.caught = True

    def __enter__(self) -> None:
        global _holding
        if _current_thread() is _main_thread():
            current = _getsignal(_SIGINT)
            if current is _default_int_handler:
                signal.signal(_SIGINT, _on_sigint)
                current = _on_sigint
            if current is _on_sigint:
                self.holds = True
                _holding += 1
            elif callable(current) and not isinstance(getattr(current, "__self__", None), _Deferred):
                self.handler = signal.signal(_SIGINT, self._catch)
        # Around the lock: the reader leaves the client to a thread that
        # waits for it.
        client = self.client
        client._wanted = _monotonic()
        client._lock.acquire()
        client._got = _monotonic()

    def __exit__(self, *exc_info: object) -> None:
        global _holding, _held
        self.client._lock.release()
        if self.holds:
            _holding -= 1
            if _holding == 0 and _held:
                _held = False
                _default_int_handler(_SIGINT, None)
            return
        handler, self.handler = self.handler, None
        if handler is not None:
            signal.signal(_SIGINT, handler)
            if self.caught:
                self.caught = False
                handler(_SIGINT, None)


# ------------------------------------------------------------ waiting

_signal_read: Optional[socket.socket] = None
_signal_keep: List[socket.socket] = []
_signal_checked = False


def _signal_descriptor() -> Tuple[int, Optional[float]]:
    """On the main thread, the descriptor that a signal makes readable and
    the longest sleep: the package sets Python's wake-up descriptor where the
    program has not, so that Ctrl-C received by any thread wakes the wait at
    once; otherwise the wait sleeps in slices. Other threads never get
    KeyboardInterrupt: no descriptor, no slices."""
    global _signal_read, _signal_checked
    if _current_thread() is not _main_thread():
        return -1, None
    if not _signal_checked:
        _signal_checked = True
        read, write = socket.socketpair()
        read.setblocking(False)
        write.setblocking(False)
        try:
            previous = signal.set_wakeup_fd(write.fileno(), warn_on_full_buffer=False)
        except (ValueError, OSError):
            previous = None
        if previous == -1:
            _signal_read = read
            _signal_keep.append(write)
        else:
            if previous is not None:
                signal.set_wakeup_fd(previous)
            read.close()
            write.close()
    if _signal_read is None:
        return -1, _WAIT_SLICE
    return _signal_read.fileno(), None


# What a non-blocking connect answers while on its way (WSAEWOULDBLOCK on Windows).
_CONNECTING = (0, errno.EINPROGRESS, errno.EWOULDBLOCK, errno.EALREADY, errno.EAGAIN, 10035)
_poll = getattr(select, "poll", None)
_POLLIN = getattr(select, "POLLIN", 1)
_POLLOUT = getattr(select, "POLLOUT", 4)


def _select(reads: Sequence[int], writes: Sequence[int], timeout: Optional[float]) -> List[int]:
    """The descriptors of reads that are readable and of writes that are
    writable (or failed), within timeout seconds; poll where the system has
    it (no limit on descriptor numbers), else select."""
    if timeout is not None:
        timeout = min(max(timeout, 0.0), _LONGEST_SLEEP)
    try:
        if _poll is not None:
            poller = _poll()
            for fd in reads:
                poller.register(fd, _POLLIN)
            for fd in writes:
                poller.register(fd, _POLLOUT | (_POLLIN if fd in reads else 0))
            ms = -1 if timeout is None else int(math.ceil(timeout * 1000))
            return [fd for fd, _ in poller.poll(ms)]
        readable, writable, failed = select.select(reads, writes, writes, timeout)
        return list(set(readable) | set(writable) | set(failed))
    except (OSError, ValueError):
        # A descriptor closed by another thread meanwhile: a wake-up, after
        # which the caller looks at the client's state again.
        return list(reads)


def _sleep(reads: Sequence[int], timeout: Optional[float], writes: Sequence[int] = ()) -> List[int]:
    """Sleeps until one of the descriptors is ready, a signal comes (main
    thread) or timeout seconds pass; returns the ready ones.
    KeyboardInterrupt comes out of here."""
    signal_fd, slice_ = _signal_descriptor()
    if slice_ is not None:
        timeout = slice_ if timeout is None else min(timeout, slice_)
    fds = [fd for fd in reads if fd >= 0]
    if signal_fd >= 0:
        fds.append(signal_fd)
    ready = _select(fds, writes, timeout)
    if signal_fd >= 0 and signal_fd in ready:
        _drain(_signal_read)
        ready.remove(signal_fd)
    return ready


def _pair() -> Tuple[socket.socket, socket.socket]:
    """A connected pair of sockets, both non-blocking: a wake-up that select
    and poll see on every system (Windows' select takes only sockets)."""
    read, write = socket.socketpair()
    read.setblocking(False)
    write.setblocking(False)
    return read, write


def _signal_pair(write: Optional[socket.socket]) -> None:
    if write is not None:
        try:
            write.send(b"\0")
        except OSError:  # full (already readable) or closed
            pass


def _close_quietly(sock: socket.socket) -> None:
    """Closes a connection's socket after reading (and dropping) what has
    already arrived, a bounded amount: a socket closed with unread input
    ends with a reset, which the server would take for a failure."""
    try:
        sock.setblocking(False)
        for _ in range(64):
            if not sock.recv(65536):
                break
    except OSError:
        pass
    sock.close()


def _drain(read: Optional[socket.socket]) -> None:
    if read is not None:
        try:
            while read.recv(4096):
                pass
        except OSError:
            pass


# ------------------------------------------------------------ arrival times

# The kernel's receive time of the bytes where the system gives it, on the
# monotonic clock; elsewhere the time of the read.
_STAMPED = hasattr(socket, "SO_TIMESTAMPNS") and hasattr(socket.socket, "recvmsg_into")
if _STAMPED:
    import struct

    _SO_TIMESTAMPNS = socket.SO_TIMESTAMPNS  # type: ignore[attr-defined]
    _SOL_SOCKET = socket.SOL_SOCKET
    _timespec = struct.Struct("@qq")
    _ANCILLARY = socket.CMSG_SPACE(_timespec.size)
    _wall = time.time


def _stamp_of(ancillary: List[Tuple[int, int, bytes]]) -> float:
    for level, kind, data in ancillary:
        if level == _SOL_SOCKET and kind == _SO_TIMESTAMPNS and len(data) >= _timespec.size:
            sec, nsec = _timespec.unpack_from(data)
            return sec + nsec * 1e-9 - _wall() + _monotonic()
    return _monotonic()


# ------------------------------------------------------------ the reader

class _Reader:
    """One package thread reads for the clients that no program thread
    waits on, so that a full queue drops its oldest frames (and, where the
    kernel gives no receive times, each frame is stamped when it comes); a
    program thread that waits reads for itself, with no hand-over between
    threads on a frame's way to it. It takes each client's own lock, one at
    a time; its own lock guards only its bookkeeping.

    A program thread that stops waiting does not wake the reader (a wake-up
    of another thread on each frame would double the latency): while program
    threads wait on clients, the reader looks every LOOK seconds whether one
    has stopped, and reads for it then; once no wait has ended for that long
    it parks until the next one ends, and an idle wait costs nothing."""

    LOOK = 0.02

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.clients: Dict[int, "weakref.ref[Client]"] = {}
        self.thread: Optional[threading.Thread] = None
        self.kick_read: Optional[socket.socket] = None
        self.kick_write: Optional[socket.socket] = None
        self.parked = False
        self.waits_ended = 0

    def add(self, client: "Client") -> None:
        with self.lock:
            self.clients[id(client)] = weakref.ref(client)
            if self.thread is None:
                self.kick_read, self.kick_write = _pair()
                self.thread = threading.Thread(target=self.run, name="vorx-reader", daemon=True)
                self.thread.start()
        self.kick()

    def remove(self, client: "Client") -> None:
        with self.lock:
            ref = self.clients.get(id(client))
            if ref is not None and ref() in (client, None):
                del self.clients[id(client)]

    def kick(self) -> None:
        _signal_pair(self.kick_write)

    def wait_ended(self) -> None:
        """A program thread stopped waiting on a client."""
        with self.lock:
            self.waits_ended += 1
            parked, self.parked = self.parked, False
        if parked:
            self.kick()

    def run(self) -> None:
        seen_ended = -1
        while True:
            watching: Dict[int, Tuple["weakref.ref[Client]", socket.socket]] = {}
            waited_on = False
            with self.lock:
                refs = list(self.clients.values())
            for ref in refs:
                client = ref()
                if client is None or client._closed:
                    continue
                res = client._res
                sock = res.sock
                if sock is None:
                    continue
                if res.sleepers:
                    waited_on = True
                    res.watched = False
                elif client._queued_bytes > client._max_bytes:
                    # Held first, then looked at again: a take in between
                    # sees the mark and kicks the reader.
                    res.held = True
                    if client._queued_bytes > client._max_bytes:
                        res.watched = False
                        continue
                    res.held = False
                    res.watched = True
                    watching[sock.fileno()] = (ref, sock)
                else:
                    res.watched = True
                    watching[sock.fileno()] = (ref, sock)
            client = None  # type: ignore[assignment]
            with self.lock:
                timeout: Optional[float] = None
                if waited_on and self.waits_ended != seen_ended:
                    seen_ended = self.waits_ended
                    timeout = self.LOOK
                self.parked = waited_on and timeout is None
            ready = _select([self.kick_read.fileno(), *watching], (), timeout)  # type: ignore[union-attr]
            if self.kick_read.fileno() in ready:  # type: ignore[union-attr]
                _drain(self.kick_read)
            for fd in ready:
                ref, sock = watching.get(fd, (None, None))  # type: ignore[assignment]
                client = ref() if ref is not None else None
                if client is None:
                    continue
                try:
                    with client._lock:
                        res = client._res
                        # Not while a program thread waits for the lock: it
                        # reads for itself (and taking the lock again and
                        # again under a flood would keep it out).
                        if not client._closed and res.sleepers == 0 and res.sock is sock and \
                                client._wanted <= client._got and not res.freeing:
                            client._pump()
                except BaseException:  # noqa: B902 - the reader must go on; the program sees the events
                    pass
                client = None  # type: ignore[assignment]


_reader = _Reader()


# ------------------------------------------------------------ the client


class _Resources:
    """What a client holds outside Python's memory, freed once, under the
    client's lock (lock)."""

    def __init__(self, lock: Any) -> None:
        self.lock = lock
        handle = lib.vorx_core_create()
        if not handle:
            raise MemoryError("vorx: no memory for a protocol core")
        self.handle: Optional[int] = handle
        self.core = ctypes.c_void_p(handle)
        lib.vorx_core_set_diagnostic_callback(self.core, _diagnostic, None)
        self.sock: Optional[socket.socket] = None
        self.connecting: Optional[socket.socket] = None
        self.kick_read, self.kick_write = _pair()
        self.ready_read: Optional[socket.socket] = None
        self.ready_write: Optional[socket.socket] = None
        # Program threads asleep on this client; while there are none, the
        # package's reader thread reads for it.
        self.sleepers = 0
        self.watched = False
        # The reader has stopped reading for this client: its queue is over
        # its bytes with nothing it may drop, and the rest waits in the
        # socket until the program takes events.
        self.held = False
        self.freeing = False

    def free(self, keep_kick: bool = False) -> None:
        """Frees the core and closes the sockets; keep_kick (close()) keeps
        the wake-up pair, so that a wait on another thread or in an event
        loop still sees its wake-up (an event loop's epoll forgets a closed
        descriptor, and the wake-up with it); it goes with the client."""
        # Under the lock: at the program's exit the finalizer runs while the
        # reader may still be inside the core (freeing: it leaves the lock to
        # this thread).
        self.freeing = True
        with self.lock:
            self._free(keep_kick)

    def _free(self, keep_kick: bool) -> None:
        if self.handle is not None:
            self.handle = None
            lib.vorx_core_destroy(self.core)
            self.core = ctypes.c_void_p()
        _signal_pair(self.kick_write)  # a thread asleep on the client wakes
        for name in ("sock", "connecting", "ready_read", "ready_write") + \
                (() if keep_kick else ("kick_read", "kick_write")):
            sock = getattr(self, name)
            if sock is not None:
                setattr(self, name, None)
                if name == "sock":
                    _close_quietly(sock)
                else:
                    sock.close()
        _reader.kick()


class Client:
    """A connection to a motion-capture server on port 4161.

    Use it as a context manager, or call :meth:`close`::

        with vorx.Client() as client:
            client.connect("127.0.0.1")
            for event in client.events(timeout=5):
                ...

    What arrives is queued in order, and each event is handed to the program
    once, by whichever call comes next (:meth:`events`, :meth:`collect`,
    :meth:`poll`, :meth:`wait`); on the way it goes to the matching ``on_*``
    method (override them in a subclass), on the thread that made the call.

    Any thread may use a client, and several threads one client; the calls
    on one client are serialized by its own lock, and different clients
    share none. A wait sleeps outside that lock; :meth:`wake` or
    :meth:`close` from another thread ends it.

    The queue holds at most ``max_queued`` frames and ``max_queued_bytes``
    bytes: beyond that the oldest frames are dropped, counted in
    :attr:`frames_dropped` and reported by a :class:`FramesDropped` event in
    their place; when only marks are left to drop (a flood of marks with long
    names), the oldest marks go, counted in :attr:`marks_dropped` and
    reported by a :class:`MarksDropped` event. Other events are never
    dropped: while they alone keep the queue over its bytes, the package's
    reader stops reading for the client, and what follows waits in the
    socket until the program takes events.
    """

    #: Whether the package's reader thread reads for this client while no
    #: thread of the program waits on it (keeping the queue within its bound).
    #: Set it to False (on a subclass, or before connecting) where no Python
    #: thread may run in the background, as in Blender: the client then reads
    #: only inside its own calls (:meth:`poll`, :meth:`wait`...).
    background_reader: bool = True

    def __init__(self, max_queued: int = DEFAULT_MAX_QUEUED,
                 max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES) -> None:
        self._max_queued = _count(max_queued, "max_queued")
        self._max_bytes = _count(max_queued_bytes, "max_queued_bytes")
        self._lock = threading.RLock()
        # When a program thread last asked for the lock, and last got it.
        self._wanted = self._got = 0.0
        self._queue: Deque[Event] = deque()
        self._in_flight: Dict[int, Event] = {}
        # An events loop's event in flight that it has yielded: the
        # program's, though the loop settles it only when it resumes.
        self._handed: Dict[int, Event] = {}
        self._hooked: Optional[Event] = None
        # Events put back by an interrupted collect, whose hooks have run;
        # keyed by identity (events other than frames compare by value).
        self._prehooked: Dict[int, Event] = {}
        self._n_frames = 0
        self._queued_bytes = 0
        # The queue holds no frame before index _frame_at and no mark before
        # _mark_at: a drop goes on from there instead of scanning again from
        # the head (deque indexing costs more the deeper it goes).
        self._frame_at = self._mark_at = 0
        self._frames_dropped = 0
        self._marks_dropped = 0
        self._skeleton: Optional[Any] = None
        self._active = False
        self._connected = False
        self._on_line = False
        self._streaming = False
        self._closed = False
        self._woken = False
        self._aborting = False
        # A connect begun: host, time limit, deadline, socket.
        self._pending: Optional[Tuple[str, Optional[float], Optional[float], socket.socket]] = None
        self._sampling = False
        self._arrivals: Deque[float] = deque(maxlen=121)
        self._event = _lib.CoreEvent()
        self._event_ref = ctypes.byref(self._event)
        self._buffer = bytearray(READ_SIZE)
        self._view = memoryview(self._buffer)
        self._buffer_address = ctypes.addressof(ctypes.c_char.from_buffer(self._buffer))
        self._res = _Resources(self._lock)
        # Frees the core and the sockets if the program drops the client
        # without closing it, and the wake-up pair in any case.
        self._finalizer = weakref.finalize(self, self._res.free)

    # ------------------------------------------------------------ life cycle

    def close(self) -> None:
        """Closes the connection (without a :class:`ConnectionClosed` event)
        and frees the client; any later call raises :class:`VorxError`, and
        the state properties answer False. Closing twice does nothing.
        Callable from any thread: a wait on another thread returns, and a
        :meth:`connect` in progress there is cut short (it raises
        :class:`ConnectError`)."""
        if self._closed:
            return
        self._closed = True
        self._aborting = True
        res = self._res
        _signal_pair(res.kick_write)
        connecting = res.connecting
        if connecting is not None:
            try:
                connecting.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self._lock:
            self._active = self._connected = self._on_line = self._streaming = False
            if res.sock is not None and res.handle is not None:
                lib.vorx_core_disconnect(res.core)
                self._flush()
            res.free(keep_kick=True)
            self._queue.clear()
            self._in_flight.clear()
            self._handed.clear()
            self._prehooked.clear()
            self._n_frames = self._queued_bytes = self._frame_at = self._mark_at = 0
        _reader.remove(self)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._closed

    def _live(self) -> ctypes.c_void_p:
        """The core, inside the lock; raises once closed."""
        if self._closed or self._res.handle is None:
            raise VorxError("The client is closed.")
        return self._res.core

    # ------------------------------------------------------------ state

    @property
    def active(self) -> bool:
        """True from a successful :meth:`connect` until the connection closes."""
        return self._active

    @property
    def connected(self) -> bool:
        """True once the server's header has arrived, until the connection closes."""
        return self._connected

    @property
    def on_line(self) -> bool:
        """True while the server reports itself on-line."""
        return self._on_line

    @property
    def streaming(self) -> bool:
        """True while the server streams frames to this client."""
        return self._streaming

    @property
    def skeleton(self) -> Optional[Any]:
        """The skeleton of the latest :class:`SkeletonChanged` handed to the
        program (the one that the frames it gets next follow), or ``None``."""
        return self._skeleton

    @property
    def frames_dropped(self) -> int:
        """Frames dropped from a full queue so far (see ``max_queued``)."""
        return self._frames_dropped

    @property
    def marks_dropped(self) -> int:
        """Marks dropped from a queue full of them so far (see ``max_queued_bytes``)."""
        return self._marks_dropped

    @property
    def frame_rate(self) -> float:
        """The rate frames arrive at, in frames a second, measured over the
        last 120 frames' arrival times; 0.0 before two frames."""
        arrivals = self._arrivals
        if len(arrivals) < 2 or arrivals[-1] <= arrivals[0]:
            return 0.0
        return (len(arrivals) - 1) / (arrivals[-1] - arrivals[0])

    def _refresh(self) -> None:
        core = self._res.core
        self._active = bool(lib.vorx_core_is_active(core))
        self._connected = bool(lib.vorx_core_is_connected(core))
        self._on_line = bool(lib.vorx_core_is_on_line(core))
        self._streaming = bool(lib.vorx_core_is_streaming(core))

    def _message(self, fallback: str) -> str:
        text = _text(lib.vorx_core_message(self._res.core))
        return text or fallback

    # ------------------------------------------------------------ connecting

    def _start_connect(self, host: str, timeout: Optional[float]) -> Tuple[Optional[float], Optional[float]]:
        _encode(host, "host")
        limit = _seconds(timeout, "timeout")
        with self._lock:
            core = self._live()
            if lib.vorx_core_is_active(core):
                raise StateError("Already active.")
            self._aborting = False
        return limit, _deadline(limit)

    def _new_socket(self) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if _STAMPED:
                sock.setsockopt(_SOL_SOCKET, _SO_TIMESTAMPNS, 1)
        except OSError:
            sock.close()
            raise
        return sock

    def _cut_short(self, host: str) -> ConnectError:
        return ConnectError(f"Connecting to {host} was cut short: the client was closed")

    @staticmethod
    def _timed_out(host: str, limit: Optional[float], stage: str = "") -> ConnectError:
        return ConnectError(f"Timed out connecting to {host} on port {PORT} after {limit:g} s{stage}")

    @staticmethod
    def _failed(host: str, reason: str) -> ConnectError:
        return ConnectError(f"Error connecting to {host} on port {PORT}: {reason}")

    def _opened(self, host: str, sock: socket.socket) -> None:
        """The socket is connected: the core takes it from here."""
        with self._lock:
            self._res.connecting = None
            if self._closed:
                sock.close()
                raise self._cut_short(host)
            core = self._res.core
            if lib.vorx_core_connection_opened(core) != _lib.OK:
                sock.close()
                raise StateError(self._message("Already active."))
            self._res.sock = sock
            self._refresh()
            self._flush()
        if self.background_reader:
            _reader.add(self)

    def connect(self, host: str, timeout: Optional[float] = DEFAULT_CONNECT_TIMEOUT) -> None:
        """Opens a connection to ``host`` (a name or an IPv4 address), port
        4161, and returns once it is open; the server's header and state
        arrive as events. Gives up after ``timeout`` seconds (``None``: no
        limit). Raises :class:`ConnectError` when it fails or times out,
        :class:`StateError` when already active; Ctrl-C raises
        KeyboardInterrupt. Other clients are not held meanwhile."""
        limit, deadline = self._start_connect(host, timeout)
        self._begin(host, self._resolve(host, deadline, limit), limit, deadline)
        while not self._connect_step(True):
            pass

    def begin_connect(self, host: str, timeout: Optional[float] = DEFAULT_CONNECT_TIMEOUT) -> None:
        """Starts opening a connection, as :meth:`connect` does, and returns
        at once (a host name is looked up first, which may take a moment; an
        address is not); :meth:`connect_done` tells when it is open. For a
        program whose thread must never wait on the network (a host
        application's timer)."""
        limit, deadline = self._start_connect(host, timeout)
        ip = _numeric(host) or _lookup(host)
        if ip is None:
            raise self._failed(host, "Unknown host")
        self._begin(host, ip, limit, deadline)

    def connect_done(self) -> bool:
        """Without waiting: True once the connection that
        :meth:`begin_connect` started is open (the client is then active, as
        after :meth:`connect`), False while it is on its way. Raises what
        :meth:`connect` raises when it failed, timed out or was cut short;
        False when no connect was begun."""
        if self._pending is None:
            with self._lock:
                self._live()
            return False
        return self._connect_step(False)

    def _begin(self, host: str, ip: str, limit: Optional[float], deadline: Optional[float]) -> None:
        """Starts the socket's connect, without waiting."""
        with self._lock:
            self._live()
            if self._pending is not None:
                raise StateError("Already active.")
            sock = self._new_socket()
            code = sock.connect_ex((ip, PORT))
            if code not in _CONNECTING:
                sock.close()
                raise self._failed(host, _strerror(code))
            self._pending = (host, limit, deadline, sock)
            self._res.connecting = sock

    def _connect_step(self, block: bool) -> bool:
        """Moves the begun connect on: sleeping until it is done or its time
        is up (block), or only looking; True once open."""
        host, limit, deadline, sock = self._pending  # type: ignore[misc]
        try:
            if self._aborting:
                raise self._cut_short(host)
            remaining = _remaining(deadline)
            if remaining is not None and remaining <= 0:
                raise self._timed_out(host, limit)
            fd = sock.fileno()
            if block:
                kick = self._res.kick_read
                ready = _sleep([kick.fileno()] if kick is not None else [], remaining, [fd])
                if kick is not None and kick.fileno() in ready:
                    _drain(kick)  # a wake() or an end of an earlier connection: only close() counts
            else:
                ready = _select([], [fd], 0)
            if self._aborting:
                raise self._cut_short(host)
            if fd not in ready:
                return False
            code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code == 0:
                try:  # connected for certain, not merely writable
                    sock.getpeername()
                except OSError as error:
                    code = error.errno or errno.ECONNREFUSED
            if code != 0:
                raise self._failed(host, _strerror(code))
        except BaseException:
            self._abandon_connect()
            raise
        self._pending = None
        self._opened(host, sock)
        return True

    def _abandon_connect(self) -> None:
        pending, self._pending = self._pending, None
        self._res.connecting = None
        if pending is not None:
            pending[3].close()

    def _resolve(self, host: str, deadline: Optional[float], limit: Optional[float]) -> str:
        """The IPv4 address of host, looked up within the time limit."""
        numeric = _numeric(host)
        if numeric is not None:
            return numeric
        result: List[Optional[str]] = []
        done_read, done_write = _pair()

        def look_up() -> None:
            result.append(_lookup(host))
            _signal_pair(done_write)

        # A lookup cannot be cut short: one that outlives the limit is left
        # to finish on its own thread.
        threading.Thread(target=look_up, name="vorx-resolve", daemon=True).start()
        try:
            while not result:
                remaining = _remaining(deadline)
                if remaining is not None and remaining <= 0:
                    raise self._timed_out(host, limit, " (looking up the name)")
                if self._aborting:
                    raise self._cut_short(host)
                kick = self._res.kick_read
                if kick is not None and kick.fileno() in _sleep([done_read.fileno(), kick.fileno()], remaining):
                    _drain(kick)
        finally:
            done_read.close()
            done_write.close()
        if result[0] is None:
            raise self._failed(host, "Unknown host")
        return result[0]

    async def connect_async(self, host: str, timeout: Optional[float] = DEFAULT_CONNECT_TIMEOUT) -> None:
        """:meth:`connect` in the running event loop, without blocking it
        (a name is looked up on the loop's executor); cancelling the task, or
        :meth:`close`, cuts the connect short."""
        import asyncio

        limit, deadline = self._start_connect(host, timeout)
        loop = asyncio.get_running_loop()
        ip = _numeric(host)
        if ip is None:
            try:
                ip = await asyncio.wait_for(loop.run_in_executor(None, _lookup, host), _remaining(deadline))
            except asyncio.TimeoutError:
                raise self._timed_out(host, limit, " (looking up the name)") from None
            if ip is None:
                raise self._failed(host, "Unknown host")
        self._begin(host, ip, limit, deadline)
        try:
            while not self._connect_step(False):
                # The numbers, kept: close() on another thread may close the sockets.
                kick = self._res.kick_read
                fd, kick_fd = self._pending[3].fileno(), kick.fileno() if kick is not None else -1  # type: ignore[index]
                ready = loop.create_future()

                def wake_up() -> None:
                    if not ready.done():
                        ready.set_result(None)

                loop.add_writer(fd, wake_up)
                if kick_fd >= 0:
                    loop.add_reader(kick_fd, wake_up)
                try:
                    await asyncio.wait_for(ready, _remaining(deadline))
                except asyncio.TimeoutError:
                    pass  # the next step says so
                finally:
                    loop.remove_writer(fd)
                    if kick_fd >= 0:
                        loop.remove_reader(kick_fd)
                        _drain(kick)
        except BaseException:
            self._abandon_connect()
            raise

    def disconnect(self) -> None:
        """Closes an open connection; a :class:`ConnectionClosed` event follows
        at once. Does nothing when not active."""
        with self._lock:
            core = self._live()
            lib.vorx_core_disconnect(core)
            self._settle_core()

    # ------------------------------------------------------------ requests

    def _request(self, send: Callable[[ctypes.c_void_p], int]) -> None:
        with self._lock:
            core = self._live()
            status = send(core)
            if status == _lib.WRONG_STATE:
                raise StateError(self._message("Not active."))
            if status != _lib.OK:
                # Refused (a name too long for a packet): nothing was sent.
                raise ValueError(self._message("The request cannot be sent."))
            self._flush()
            self._settle_core()

    def begin_streaming(self) -> None:
        """Asks the server to stream frames. Requires the server on-line
        (:class:`StateError` ``"Server is not on-line."``); :attr:`streaming`
        changes when the server answers."""
        self._request(lib.vorx_core_begin_streaming)

    def end_streaming(self) -> None:
        """Asks the server to stop streaming. Requires the server on-line."""
        self._request(lib.vorx_core_end_streaming)

    def send_start_mark(self, number: int, name: str) -> None:
        """Sends a start mark (a 32-bit integer and a name). Requires the
        server on-line; a name too long for a packet raises ValueError and
        sends nothing."""
        n, data = _int32(number, "number"), _encode(name, "name")
        self._request(lambda core: lib.vorx_core_send_start_mark(core, n, data))

    def send_end_mark(self, number: int, name: str) -> None:
        """Sends an end mark (a 32-bit integer and a name). Requires the
        server on-line; a name too long for a packet raises ValueError."""
        n, data = _int32(number, "number"), _encode(name, "name")
        self._request(lambda core: lib.vorx_core_send_end_mark(core, n, data))

    def joint_attached(self, first: str, second: str) -> None:
        """Tells the server that joint ``second`` is attached to ``first``.
        Requires the server's header received (``"Not connected."``); names
        too long for a packet raise ValueError."""
        a, b = _encode(first, "first"), _encode(second, "second")
        self._request(lambda core: lib.vorx_core_joint_attached(core, a, b))

    # ------------------------------------------------------------ sampling

    @property
    def sampling(self) -> bool:
        """Whether the adaptive sampler keeps the frames that arrive (False
        once closed)."""
        return self._sampling and not self._closed

    @sampling.setter
    def sampling(self, enabled: bool) -> None:
        with self._lock:
            lib.vorx_core_set_sampling_enabled(self._live(), 1 if enabled else 0)
            self._sampling = bool(enabled)

    def sample(self, time_delta: float, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Advances the sampler's play position by ``time_delta`` seconds and
        returns the channel values there, a ``float32`` array of shape
        ``(channel_count,)``; empty while sampling is off, not streaming or
        before the first frame. With ``out`` (a writable, contiguous
        ``float32`` array of at least ``channel_count`` elements) the values
        go into it and a view of it is returned, with no allocation. The
        sampler holds the frames the package has read, handed over or not."""
        if isinstance(time_delta, bool) or not isinstance(time_delta, numbers.Real):
            raise TypeError(f"time_delta must be a number of seconds, not {type(time_delta).__name__}")
        if math.isnan(float(time_delta)):
            raise ValueError("time_delta must not be NaN")
        with self._lock:
            core = self._live()
            count = lib.vorx_core_sample_channel_count(core)
            if out is None:
                target = np.empty(count, dtype=np.float32)
            else:
                if not isinstance(out, np.ndarray) or out.dtype != np.float32 or out.ndim != 1:
                    raise ValueError("out must be a one-dimensional float32 array")
                if not (out.flags.c_contiguous and out.flags.writeable):
                    raise ValueError("out must be contiguous and writable")
                if len(out) < count:
                    raise ValueError(f"out holds {len(out)} values; the skeleton has {count} channels")
                target = out
            n = lib.vorx_core_sample(core, target.ctypes.data, len(target), float(time_delta))
        return target if n == len(target) else target[:n]

    # ------------------------------------------------------------ the queue

    def _append(self, event: Any, cost: int) -> None:
        queue = self._queue
        was_empty = not queue
        queue.append(event)
        self._queued_bytes += cost
        if self._n_frames > self._max_queued or self._queued_bytes > self._max_bytes:
            self._drop()
        if was_empty:
            _signal_pair(self._res.ready_write)

    def _drop(self) -> None:
        """Drops the oldest frames, then the oldest marks, until the queue is
        within its bounds; each run of dropped ones is counted in its place."""
        queue = self._queue
        for kind, counter in ((Frame, FramesDropped), (Mark, MarksDropped)):
            i = self._frame_at if kind is Frame else self._mark_at
            while (self._n_frames > self._max_queued and kind is Frame) or self._queued_bytes > self._max_bytes:
                n = len(queue)
                while i < n and type(queue[i]) is not kind:
                    i += 1
                if i >= n - (kind is Mark):  # the newest mark stays
                    break
                event = queue[i]
                self._queued_bytes -= _cost(event)
                self._prehooked.pop(id(event), None)
                if kind is Frame:
                    self._n_frames -= 1
                    self._frames_dropped += 1
                else:
                    self._marks_dropped += 1
                if i > 0 and type(queue[i - 1]) is counter:
                    queue[i - 1] = counter(queue[i - 1].count + 1)  # type: ignore[union-attr]
                    del queue[i]
                    # What follows moved up by one.
                    if kind is Frame and self._mark_at > i:
                        self._mark_at -= 1
                    elif kind is Mark and self._frame_at > i:
                        self._frame_at -= 1
                else:
                    queue[i] = counter(1)
                    self._queued_bytes += _EVENT_COST  # what _take subtracts for it
                    i += 1
            if kind is Frame:
                self._frame_at = i
            else:
                self._mark_at = i

    def _take(self) -> Optional[Event]:
        """The next event for this thread (inside the lock), or None. It
        stays this thread's event in flight until settled: one that a
        Ctrl-C kept from reaching the program comes again, never lost."""
        ident = _get_ident()
        queue = self._queue
        event = self._in_flight.get(ident)
        if event is not None and self._handed.get(ident) is event:
            self._settle(event)  # a call inside the loop's body
            event = None
        if event is None:
            if not queue:
                return None
            # In flight before it leaves the queue: a Ctrl-C can come
            # after any call, and then finds it in one or both.
            event = queue[0]
            self._in_flight[ident] = event
        if queue and queue[0] is event:
            queue.popleft()
            if self._frame_at:
                self._frame_at -= 1
            if self._mark_at:
                self._mark_at -= 1
            if type(event) is Frame:
                self._n_frames -= 1
                self._queued_bytes -= event[1].nbytes + _EVENT_COST
            else:
                self._queued_bytes -= _cost(event)
            res = self._res
            if res.held and self._queued_bytes <= self._max_bytes:
                res.held = False
                _reader.kick()
            if not queue:
                _drain(res.ready_read)
        return event

    def _settle(self, event: Event, ident: Optional[int] = None) -> None:
        """The program has the event: the thread's entry goes if it still
        holds it (a call inside a loop's body may have put another there)."""
        if ident is None:
            ident = _get_ident()
        if self._in_flight.get(ident) is event:
            del self._in_flight[ident]
        if self._handed.get(ident) is event:
            del self._handed[ident]

    def _hand(self, event: Event, settle: bool = True) -> None:
        """Runs the event's hook, on the calling thread, once; settles the
        event unless the caller hands it on itself (settle False)."""
        if self._hooked is not event:
            self._dispatch(event)
        if settle:
            self._settle(event)

    def _dispatch(self, event: Event) -> None:
        kind = type(event)
        # The hook runs once, even when a Ctrl-C makes the event come again.
        self._hooked = event
        if self._prehooked and self._prehooked.pop(id(event), None) is not None:
            return
        if kind is Frame:
            self.on_frame(event)  # type: ignore[arg-type]
        elif kind is SkeletonChanged:
            self._skeleton = event.skeleton  # type: ignore[union-attr]
            self.on_skeleton_changed(event.skeleton)  # type: ignore[union-attr]
        elif kind is OnLineChanged:
            self.on_on_line_changed(event.on_line)  # type: ignore[union-attr]
        elif kind is StreamingChanged:
            self.on_streaming_changed(event.streaming)  # type: ignore[union-attr]
        elif kind is ConnectionEstablished:
            self.on_connection_established()
        elif kind is ConnectionClosed:
            self.on_connection_closed()
        elif kind is Error:
            self.on_error(event.message)  # type: ignore[union-attr]
        elif kind is Mark:
            self.on_mark(event.number, event.name)  # type: ignore[union-attr]
        elif kind is AttachJoint:
            self.on_attach_joint(event.first, event.second)  # type: ignore[union-attr]
        elif kind is JointProperty:
            self.on_joint_property(event.joint, event.name, event.value)  # type: ignore[union-attr]
        elif kind is FramesDropped:
            self.on_frames_dropped(event.count)  # type: ignore[union-attr]
        elif kind is MarksDropped:
            self.on_marks_dropped(event.count)  # type: ignore[union-attr]

    # ------------------------------------------------------------ reading

    def _pump(self) -> None:
        """Reads what has arrived (at most READ_SIZE bytes, without waiting)
        and queues the events of every whole packet in it (inside the lock,
        with Ctrl-C held back on the main thread)."""
        res = self._res
        sock = res.sock
        if sock is None:
            return
        # What a request could not send at once goes as the socket takes it,
        # also for a program that only polls.
        if self._output_waiting():
            self._flush()
        core = res.core
        try:
            if _STAMPED:
                n, ancillary, _, _ = sock.recvmsg_into((self._view,), _ANCILLARY)
                stamp = _stamp_of(ancillary)
            else:
                n = sock.recv_into(self._view)
                stamp = _monotonic()
        except (BlockingIOError, InterruptedError):
            n = -1
        except OSError:
            lib.vorx_core_connection_ended(core, _lib.END_FAILED)
            n = -1
        else:
            if n == 0:
                lib.vorx_core_connection_ended(core, _lib.END_CLOSED)
            else:
                lib.vorx_core_feed(core, self._buffer_address, n, stamp)
        self._take_core_events()
        if not self._active or res.sock is None:
            self._settle_core()

    def _take_core_events(self) -> None:
        """Queues every event the core has (inside the lock)."""
        core, event, ref = self._res.core, self._event, self._event_ref
        arrivals = self._arrivals
        changed = False
        while _next_event(core, ref):
            kind = event.type
            if kind == _FRAME:
                n = event.value_count
                values = _frombuffer(_string_at(event.values, 4 * n), _float32).copy() if n > 0 else \
                    np.empty(0, _float32)
                tc = event.timecode
                timecode = None if tc[0] == _lib.NO_TIMECODE else (tc[0], tc[1], tc[2], tc[3])
                stamp = event.arrival_time
                arrivals.append(stamp)
                self._n_frames += 1
                # Frame(...) without its __new__
                self._append(_new_tuple(Frame, (event.number, values, timecode, stamp)), 4 * n + _EVENT_COST)
                continue
            changed = True
            item = self._convert(kind, event)
            if item is not None:
                self._append(item, _cost(item))
        if changed:
            self._refresh()

    def _convert(self, kind: int, event: _lib.CoreEvent) -> Optional[Event]:
        texts = event.texts
        if kind == _MARK:
            return Mark(event.number, _text(texts[0]))
        if kind == _lib.SKELETON:
            return SkeletonChanged(self._read_skeleton())
        if kind == _lib.ON_LINE:
            return OnLineChanged(bool(event.on_line))
        if kind == _lib.STREAMING:
            return StreamingChanged(bool(event.streaming))
        if kind == _lib.ESTABLISHED:
            return ConnectionEstablished()
        if kind == _lib.CLOSED:
            return ConnectionClosed()
        if kind == _lib.ERROR:
            return Error(_text(texts[0]))
        if kind == _lib.ATTACH:
            return AttachJoint(_text(texts[0]), _text(texts[1]))
        if kind == _lib.PROPERTY:
            return JointProperty(_text(texts[0]), _text(texts[1]), _text(texts[2]))
        return None

    def _flush(self) -> None:
        """Sends what the core has to send, as far as the socket takes it
        without waiting (inside the lock)."""
        res = self._res
        sock = res.sock
        if sock is None or res.handle is None:
            return
        pointer = ctypes.c_void_p()
        while True:
            n = lib.vorx_core_output(res.core, ctypes.byref(pointer))
            if n == 0 or not pointer.value:
                return
            try:
                sent = sock.send(_string_at(pointer.value, n))
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                if lib.vorx_core_is_active(res.core):
                    lib.vorx_core_connection_ended(res.core, _lib.END_FAILED)
                return
            lib.vorx_core_consume_output(res.core, sent)

    def _output_waiting(self) -> bool:
        res = self._res
        return res.sock is not None and lib.vorx_core_output(res.core, ctypes.byref(ctypes.c_void_p())) > 0

    def _settle_core(self) -> None:
        """After a request, a disconnect or an end (inside the lock): the
        core's events are queued, and a connection the core is done with has
        its socket closed once what the core had to send is sent."""
        self._take_core_events()
        self._refresh()
        res = self._res
        if res.sock is not None and not lib.vorx_core_is_active(res.core):
            self._flush()
            sock, res.sock = res.sock, None
            _close_quietly(sock)
            _reader.remove(self)
            _signal_pair(res.kick_write)  # a sleeper stops watching the old socket

    def _next(self, timeout: Optional[float], settle: bool = True, closed_ends: bool = False) -> Optional[Event]:
        """Hands over the next event, reading and waiting for one at most
        timeout seconds; None after the timeout, when woken, or at once
        when the client is not active and nothing is queued (or, with
        closed_ends, when it is closed)."""
        deadline = None if timeout is None else _monotonic() + timeout
        res = self._res
        # Whether this thread counts among the client's sleepers: it stops
        # counting in the same hold of the lock that reads what woke it (one
        # hold per frame), or in the finally on any other way out.
        asleep = False
        try:
            while True:
                with _Deferred(self):
                    if asleep:
                        asleep = False
                        self._woke()
                    if closed_ends and self._closed:
                        return None
                    self._live()
                    event = self._take() if self._queue or self._in_flight else None
                    if event is None:
                        self._pump()
                        event = self._take()
                    if event is None:
                        sock = res.sock
                        if sock is None:
                            return None
                        reads = [sock.fileno(), res.kick_read.fileno()]  # type: ignore[union-attr]
                        writes = [reads[0]] if self._output_waiting() else []
                        res.sleepers += 1
                        asleep = True
                        if res.watched:
                            _reader.kick()
                if event is not None:
                    if self._hooked is not event:
                        if type(event) is Frame and not self._prehooked:  # the usual case, without _dispatch's call
                            self._hooked = event
                            self.on_frame(event)  # type: ignore[arg-type]
                        else:
                            self._dispatch(event)
                    if settle:
                        self._in_flight.pop(_get_ident(), None)
                    return event
                remaining = None if deadline is None else deadline - _monotonic()
                if remaining is not None and remaining <= 0:
                    return None
                ready = _sleep(reads, remaining, writes)
                if self._closed:
                    return None  # closed by another thread while this one slept
                if writes and writes[0] in ready:
                    with self._lock:
                        self._flush()
                if reads[1] in ready:
                    _drain(res.kick_read)
                    if self._woken:
                        self._woken = False
                        return None
                if deadline is not None and not ready and _monotonic() >= deadline:
                    return None
        finally:
            if asleep:
                with self._lock:
                    self._woke()

    def _woke(self) -> None:
        """This thread no longer sleeps on the client (inside the lock)."""
        res = self._res
        res.sleepers -= 1
        if res.sleepers == 0 and not self._closed and self.background_reader:
            _reader.wait_ended()

    def wake(self) -> None:
        """Ends a wait of this client in progress on another thread (or the
        next one): :meth:`wait` returns 0, :meth:`events` ends, a
        :meth:`collect` returns what it has."""
        self._woken = True
        _signal_pair(self._res.kick_write)

    def fileno(self) -> int:
        """A socket's descriptor that is readable while events wait for the
        program, for ``selectors`` and ``loop.add_reader``: when it is
        readable, :meth:`poll`. The package's reader thread reads for a client
        nobody waits on, so input that arrives makes it readable too (with
        ``background_reader`` off, call :meth:`poll` from a timer as well).
        It stays the same across connections; :meth:`close` closes it."""
        with self._lock:
            self._live()
            res = self._res
            if res.ready_read is None:
                res.ready_read, res.ready_write = _pair()
                if self._queue:
                    _signal_pair(res.ready_write)
            return res.ready_read.fileno()

    # ------------------------------------------------------------ events

    def poll(self) -> int:
        """Reads what has arrived, without waiting, and hands every queued
        event to its hook; returns the number handed over. One call reads at
        most 64 KiB, so it returns promptly under any flood."""
        with _Deferred(self):
            self._live()
            self._pump()
            n = len(self._queue)
        return self._hand_queued(n)

    def _hand_queued(self, n: int) -> int:
        handed = 0
        for _ in range(n):
            with _Deferred(self):
                if self._closed:
                    break
                event = self._take()
            if event is None:
                break
            handed += 1
            self._hand(event)
        return handed

    def wait(self, timeout: Optional[float] = None) -> int:
        """Waits until at least one event is there, at most ``timeout``
        seconds (``None``: no limit), and hands every queued event to its
        hook; returns the number handed over (0 after the timeout, when
        woken, or at once when not active and nothing is queued). Ctrl-C
        ends the wait with :class:`KeyboardInterrupt`."""
        event = self._next(_seconds(timeout, "timeout"))
        if event is None:
            return 0
        with self._lock:
            n = len(self._queue)
        return 1 + self._hand_queued(n)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Yields events as they arrive. Ends after :class:`ConnectionClosed`,
        when the client is not active and nothing is queued, when woken,
        when it is closed (a hook may close it), or when ``timeout`` seconds
        pass without an event (``None``: no limit). Leaving the loop early
        loses nothing: the rest stays queued. A call inside the loop's body
        goes on from the event after the current one."""
        limit = _seconds(timeout, "timeout")
        with self._lock:
            self._live()
        while True:
            event = self._next(limit, settle=False, closed_ends=True)
            if event is None:
                return
            handed, ident = self._handed, _get_ident()
            yielded = False
            try:
                # Marked with no call between that and the yield (where a
                # Ctrl-C could come), it is the program's once yielded; a
                # Ctrl-C before that leaves it for the next call.
                yielded = True
                handed[ident] = event
                yield event
            finally:
                if yielded:
                    self._settle(event, ident)  # a loop left to the collector ends on its thread
            if type(event) is ConnectionClosed:
                return

    def collect(self, frames: Optional[int] = None, seconds: Optional[float] = None,
                from_now: bool = False) -> Recording:
        """Records frames until ``frames`` have been recorded, ``seconds``
        have passed, the connection closes, the client is woken or the
        skeleton changes (at least one limit is required). It starts with
        the events already queued; with ``from_now`` those are handed to
        their hooks but their frames are not recorded. Asks for streaming
        when the server is on-line and not streaming; frames before the
        first skeleton are not kept. Every event met goes to its hook; what
        comes after the end stays queued. A Ctrl-C (or an exception of a
        hook) puts the frames recorded so far back at the head of the queue,
        in order before the event it was on, for the next call, without their
        hooks running again."""
        if frames is None and seconds is None:
            raise ValueError("collect needs frames or seconds")
        want = None if frames is None else _count(frames, "frames")
        limit = _seconds(seconds, "seconds")
        deadline = _deadline(limit)
        skeleton = self._skeleton
        if from_now:
            with self._lock:
                n = len(self._queue)
            self._hand_queued(n)
            skeleton = self._skeleton
        kept: List[Frame] = []
        try:
            while want is None or len(kept) < want:
                with self._lock:
                    self._live()
                    if self._on_line and not self._streaming and self._active:
                        self.begin_streaming()
                remaining = _remaining(deadline)
                if remaining is not None and remaining <= 0:
                    break
                event = self._next(remaining)
                if event is None:
                    break
                kind = type(event)
                if kind is Frame:
                    if skeleton is not None:
                        kept.append(event)  # type: ignore[arg-type]
                elif kind is SkeletonChanged:
                    if kept and event.skeleton != skeleton:  # type: ignore[union-attr]
                        break
                    skeleton = event.skeleton  # type: ignore[union-attr]
                elif kind is ConnectionClosed:
                    break
                if self._closed:
                    break  # by a hook
        except BaseException:
            self._put_back(kept)
            raise
        n_channels = skeleton.channel_count if skeleton is not None else 0
        values = np.array([f.values for f in kept], dtype=np.float32).reshape(len(kept), n_channels) \
            if kept else np.zeros((0, n_channels), dtype=np.float32)
        return Recording(skeleton, np.array([f.number for f in kept], dtype=np.int64),
                         [f.timecode for f in kept], values,
                         np.array([f.received for f in kept], dtype=np.float64))

    def _put_back(self, kept: List[Frame]) -> None:
        """Frames an interrupted collect had recorded go back at the head of
        the queue, in order, their hooks already run; the event it was taking
        follows them, its hook not run again if it ran."""
        with self._lock:
            if self._closed or not kept:
                return
            queue = self._queue
            back: List[Event] = list(kept)
            hooked: List[Event] = list(kept)
            # Still at the head, it has left neither the queue nor its hook.
            current = self._in_flight.pop(_get_ident(), None)
            if current is not None and not (queue and queue[0] is current):
                back.append(current)
                if self._hooked is current:
                    hooked.append(current)
            was_empty = not queue
            queue.extendleft(reversed(back))
            self._frame_at = 0
            self._mark_at = 0 if any(type(e) is Mark for e in back) else self._mark_at + len(back)
            self._prehooked.update((id(e), e) for e in hooked)
            self._n_frames += sum(type(e) is Frame for e in back)
            self._queued_bytes += sum(_cost(e) for e in back)
            if was_empty:
                _signal_pair(self._res.ready_write)

    # ------------------------------------------------------------ asyncio

    async def events_async(self, timeout: Optional[float] = None) -> Any:
        """Yields events as they arrive, as :meth:`events` does, without
        blocking the event loop (``async for event in client.events_async()``).
        The loop watches the connection's socket itself."""
        import asyncio

        limit = _seconds(timeout, "timeout")
        loop = asyncio.get_running_loop()
        ready_fd = self.fileno()
        res = self._res
        # From the latest event on: a wake-up without one (a packet that
        # brings none, half a packet) does not start the time again.
        deadline = _deadline(limit)
        while True:
            with _Deferred(self):
                if self._closed:
                    return
                event = self._take()
                if event is None:
                    self._pump()
                    event = self._take()
                sock = res.sock
            if event is not None:
                self._hand(event, False)
                handed, ident = self._handed, _get_ident()
                yielded = False
                try:
                    yielded = True
                    handed[ident] = event
                    yield event
                finally:
                    if yielded:
                        self._settle(event, ident)
                if type(event) is ConnectionClosed:
                    return
                deadline = _deadline(limit)
                continue
            if sock is None:
                return
            remaining = _remaining(deadline)
            if remaining is not None and remaining <= 0:
                return
            readable = loop.create_future()

            def wake_up() -> None:
                if not readable.done():
                    readable.set_result(None)

            fds = [ready_fd, sock.fileno(), res.kick_read.fileno()]  # type: ignore[union-attr]
            for fd in fds:
                loop.add_reader(fd, wake_up)
            with self._lock:
                res.sleepers += 1
            try:
                await asyncio.wait_for(readable, remaining)
            except asyncio.TimeoutError:
                return
            finally:
                for fd in fds:
                    loop.remove_reader(fd)
                with self._lock:
                    self._woke()
            _drain(res.kick_read)
            if self._woken:
                self._woken = False
                return

    # ------------------------------------------------------------ hooks

    def on_connection_established(self) -> None:
        """The server's header has arrived."""

    def on_connection_closed(self) -> None:
        """The connection has closed."""

    def on_error(self, message: str) -> None:
        """The library reported an error."""

    def on_skeleton_changed(self, skeleton: Any) -> None:
        """A new skeleton has arrived."""

    def on_on_line_changed(self, on_line: bool) -> None:
        """The server went on-line or off-line."""

    def on_streaming_changed(self, streaming: bool) -> None:
        """Streaming began or ended."""

    def on_frame(self, frame: Frame) -> None:
        """A frame has arrived."""

    def on_mark(self, number: int, name: str) -> None:
        """A mark has arrived."""

    def on_attach_joint(self, first: str, second: str) -> None:
        """The server asks to attach joint ``second`` to ``first``."""

    def on_joint_property(self, joint: str, name: str, value: str) -> None:
        """The server sets a property of a joint."""

    def on_frames_dropped(self, count: int) -> None:
        """``count`` frames were dropped from a full queue here."""

    def on_marks_dropped(self, count: int) -> None:
        """``count`` marks were dropped from a queue full of marks here."""

    # ------------------------------------------------------------ the skeleton

    def _read_skeleton(self) -> Any:
        from ._skeleton import Joint, Skeleton, Transform

        core = self._res.core
        order = (ctypes.c_int32 * 3)()
        xyz = (ctypes.c_float * 3)()
        kind, axis, channel = ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        joints = []
        for j in range(lib.vorx_core_joint_count(core)):
            transforms = []
            for t in range(lib.vorx_core_joint_transform_count(core, j)):
                lib.vorx_core_joint_transform(core, j, t, ctypes.byref(kind), ctypes.byref(axis),
                                              ctypes.byref(channel))
                transforms.append(Transform(_lib.TRANSFORM_TYPES[kind.value & 1], _lib.AXES[axis.value % 3],
                                            channel.value))
            lib.vorx_core_joint_rotation_order(core, j, order)
            rotation_order = "".join(_lib.AXES[a % 3] for a in order)
            lib.vorx_core_joint_base_translation(core, j, xyz)
            base_translation = (float(xyz[0]), float(xyz[1]), float(xyz[2]))
            lib.vorx_core_joint_base_rotation(core, j, xyz)
            base_rotation = (float(xyz[0]), float(xyz[1]), float(xyz[2]))
            parent = _text(lib.vorx_core_joint_parent_name(core, j))
            joints.append(Joint(_text(lib.vorx_core_joint_name(core, j)), parent or None,
                                rotation_order, tuple(transforms), base_translation, base_rotation))
        return Skeleton(lib.vorx_core_channel_count(core), tuple(joints))


def _cost(event: Any) -> int:
    """What an event holds, in bytes, for the queue's bound."""
    kind = type(event)
    if kind is Frame:
        return event.values.nbytes + _EVENT_COST  # type: ignore[no-any-return]
    if kind is Mark:
        return len(event.name) + _EVENT_COST
    if kind is JointProperty:
        return len(event.joint) + len(event.name) + len(event.value) + _EVENT_COST
    if kind is AttachJoint:
        return len(event.first) + len(event.second) + _EVENT_COST
    if kind is Error:
        return len(event.message) + _EVENT_COST
    if kind is SkeletonChanged:
        return _EVENT_COST * (1 + len(event.skeleton.joints))
    return _EVENT_COST


def _numeric(host: str) -> Optional[str]:
    try:
        return socket.getaddrinfo(host, PORT, socket.AF_INET, socket.SOCK_STREAM, 0,  # type: ignore[no-any-return]
                                  socket.AI_NUMERICHOST)[0][4][0]
    except (socket.gaierror, UnicodeError, ValueError):
        return None


def _lookup(host: str) -> Optional[str]:
    try:
        return socket.getaddrinfo(host, PORT, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]  # type: ignore[no-any-return]
    except (OSError, UnicodeError, IndexError, ValueError):
        return None


def _strerror(code: int) -> str:
    try:
        return os.strerror(code)
    except (ValueError, OverflowError):
        return f"error {code}"


def wait(clients: Iterable[Client], timeout: Optional[float] = None) -> List[Client]:
    """Waits until at least one of ``clients`` has events for the program,
    at most ``timeout`` seconds (``None``: no limit), and returns those that
    have (an empty list after the timeout). Nothing is handed over: call
    their :meth:`Client.poll` (or another of their calls) next."""
    group = list(clients)
    limit = _seconds(timeout, "timeout")
    deadline = _deadline(limit)
    while True:
        fds: List[int] = []
        kicks: Dict[int, Client] = {}
        ready: List[Client] = []
        waited: List[Client] = []
        for client in group:
            with _Deferred(client):
                if client._closed:
                    continue
                if not client._queue:
                    client._pump()
                if client._queue:
                    ready.append(client)
                elif client._res.sock is not None:
                    res = client._res
                    fds.append(res.sock.fileno())  # type: ignore[union-attr]
                    kicks[res.kick_read.fileno()] = client  # type: ignore[union-attr]
                    res.sleepers += 1
                    waited.append(client)
                    if res.watched:
                        _reader.kick()
        try:
            if ready or not fds:
                return ready
            remaining = _remaining(deadline)
            if remaining is not None and remaining <= 0:
                return []
            woke = _sleep(fds + list(kicks), remaining)
        finally:
            for client in waited:
                with client._lock:
                    client._woke()
        for fd in woke:
            client = kicks.get(fd)  # type: ignore[assignment]
            if client is not None:
                _drain(client._res.kick_read)
                if client._woken:
                    client._woken = False
                    return []
