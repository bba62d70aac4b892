"""The client: a connection to a server, its state, its requests and events."""

from __future__ import annotations

import ctypes
import math
import numbers
import operator
import os
import select
import signal
import socket
import struct
import _signal
import threading
import time
import weakref
from collections import deque
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Tuple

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
    OnLineChanged,
    SkeletonChanged,
    StateError,
    StreamingChanged,
    VorxError,
)
from ._recording import Recording
from ._relay import Relay, RelayError, abort_connecting, find_library_socket, socket_inodes

PORT = 4161
DEFAULT_CONNECT_TIMEOUT = 10.0
DEFAULT_MAX_QUEUED = 1200

# Where the package cannot learn of a signal through the wake-up descriptor
# (the program has set its own), a wait on the main thread wakes this often
# so that Ctrl-C that another thread received still ends it.
_WAIT_SLICE = 0.1
_NO_TIMECODE = 255

lib = _lib.lib
_relay_pump, _relay_check = _lib.relay_pump, _lib.relay_check
_unpack_frame_head = struct.Struct(_lib.FRAME_HEAD).unpack_from
_FRAME_HEAD_SIZE = struct.calcsize(_lib.FRAME_HEAD)
_frombuffer, _float32, _new_tuple = np.frombuffer, np.float32, tuple.__new__

# The library's handle table and error state are process-wide and unlocked:
# every call into it is made holding this lock, on whichever thread asks.
# Waiting happens outside it.
_LOCK = threading.RLock()
_in_library = 0
# Clients freed by the collector while the library was busy: freed by the
# next holder of the lock.
_orphans: List["_Resources"] = []


def _free_orphans() -> None:
    while _orphans and _in_library == 0:
        _orphans.pop().free()


class _Locked:
    """Holds _LOCK; frees orphans on the way in."""

    def __enter__(self) -> None:
        _LOCK.acquire()
        if _orphans:
            _free_orphans()

    def __exit__(self, *exc_info: object) -> None:
        _LOCK.release()


_locked = _Locked()


# The raw handler, without signal.getsignal's enum conversion (microseconds
# on each step of a frame's way in).
_getsignal = getattr(_signal, "getsignal", signal.getsignal)
_SIGINT = signal.SIGINT
_default_int_handler = signal.default_int_handler
_current_thread, _main_thread = threading.current_thread, threading.main_thread
_get_ident, _monotonic = threading.get_ident, time.monotonic

_holding = 0  # depth of _Deferred on the main thread
_held = False  # a SIGINT came meanwhile


def _on_sigint(signum: int, frame: Any) -> None:
    """Python's own Ctrl-C handler, holding back while _Deferred holds."""
    global _held
    if _holding:
        _held = True
        return
    signal.default_int_handler(signum, frame)


class _Deferred:
    """Holds _LOCK with Ctrl-C held back: on the main thread, where
    KeyboardInterrupt is raised, a SIGINT that comes while the package moves
    input between the socket, the library and the queue is raised once that
    is done, so that it never falls between two steps and loses a packet.
    Where the program has Python's default handler, the package puts its
    own in its place once (it raises the same KeyboardInterrupt); a handler
    of the program's own is set aside for each such step."""

    __slots__ = ("handler", "caught", "holds")

    def __init__(self) -> None:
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
                self.handler = signal.signal(signal.SIGINT, self._catch)
        _locked.__enter__()

    def __exit__(self, *exc_info: object) -> None:
        global _holding, _held
        _locked.__exit__()
        if self.holds:
            _holding -= 1
            if _holding == 0 and _held:
                _held = False
                signal.default_int_handler(signal.SIGINT, None)
            return
        handler, self.handler = self.handler, None
        if handler is not None:
            signal.signal(signal.SIGINT, handler)
            if self.caught:
                self.caught = False
                handler(signal.SIGINT, None)


class _Resources:
    """What a client holds outside Python's memory, freed once."""

    def __init__(self, callbacks: List[Any]) -> None:
        self.handle: Optional[int] = None
        self.callbacks = callbacks
        self.relay: Optional[Relay] = None
        self.dead_relays: List[Relay] = []
        if not hasattr(os, "eventfd") or not hasattr(select, "epoll"):
            raise VorxError("vorx.Client needs Linux (eventfd, epoll and /proc)")
        self.kick = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
        self.ready = -1
        self.epoll: Optional[Any] = None
        # Program threads asleep on this client; while there are none, the
        # package's reader thread reads for it.
        self.sleepers = 0
        self.watched = False  # in the reader's poll set
        # The frames the library reports, kept by the native relay until
        # the client takes them; the library's user data of this client.
        self.frames = _lib.frames_new()
        if not self.frames:
            raise MemoryError("vorx: no memory for a client's frames")
        self.frames_head = _lib.FramesHead.from_address(self.frames)
        self.frames_data = (ctypes.c_ubyte * _lib.FRAMES_CAPACITY).from_address(
            self.frames + ctypes.sizeof(_lib.FramesHead))

    def free(self) -> None:
        if self.handle is not None:
            lib.vorx_client_destroy(self.handle)
            self.handle = None
        if self.frames:
            # Only once the library that writes them is gone.
            self.frames_head = self.frames_data = None
            _lib.frames_free(self.frames)
            self.frames = None
        if self.relay is not None:
            self.dead_relays.append(self.relay)
            self.relay = None
        self.close_dead_relays()
        if self.sleepers == 0:
            self.close_descriptors()
        else:
            os.eventfd_write(self.kick, 1)
        _kick_reader()

    def close_dead_relays(self) -> None:
        # A sleeping thread may poll a relay's descriptor: it is closed once
        # none sleeps, so that its number is not reused under that poll.
        if self.sleepers == 0 and not self.watched:
            while self.dead_relays:
                self.dead_relays.pop().close()

    def close_descriptors(self) -> None:
        if self.epoll is not None:
            self.epoll.close()
            self.epoll = None
        for name in ("kick", "ready"):
            fd = getattr(self, name)
            if fd >= 0:
                os.close(fd)
                setattr(self, name, -1)


def _destroy(resources: _Resources) -> None:
    # The finalizer of a client dropped without close, on whichever thread
    # the collector runs: never waits for the lock.
    if _LOCK.acquire(blocking=False):
        try:
            if _in_library == 0:
                resources.free()
                return
        finally:
            _LOCK.release()
    _orphans.append(resources)
    # The reader frees it as soon as the lock is free.
    _kick_reader()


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


def _int32(value: Any, what: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if not -(2**31) <= number < 2**31:
        raise ValueError(f"{what} must fit in 32 bits")
    return number


def _seconds(value: Any, what: str) -> Optional[float]:
    """A time limit: None or infinity for none, else a number >= 0."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number of seconds or None, not {type(value).__name__}")
    seconds = float(value)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{what} must be 0 or more seconds, not {value!r}")
    return None if math.isinf(seconds) else seconds


def _count(value: Any, what: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if number <= 0:
        raise ValueError(f"{what} must be above 0")
    return number


# ------------------------------------------------------------ waiting

_signal_read: Optional[socket.socket] = None
_signal_checked = False


def _signal_descriptor() -> Tuple[int, Optional[float]]:
    """On the main thread, the descriptor that a signal makes readable and
    the longest sleep: the package sets Python's wake-up descriptor where the
    program has not, so that Ctrl-C received by any thread wakes the wait at
    once; otherwise the wait sleeps in slices. Other threads never get
    KeyboardInterrupt: no descriptor, no slices."""
    global _signal_read, _signal_checked
    if threading.current_thread() is not threading.main_thread():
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


_signal_keep: List[socket.socket] = []


def _sleep(fds: Iterable[int], timeout: Optional[float]) -> List[int]:
    """Sleeps until one of fds is readable, a signal comes (main thread) or
    timeout seconds pass; returns the readable ones. KeyboardInterrupt comes
    out of here."""
    signal_fd, slice_ = _signal_descriptor()
    poller = select.poll()
    for fd in fds:
        if fd >= 0:
            poller.register(fd, select.POLLIN)
    if signal_fd >= 0:
        poller.register(signal_fd, select.POLLIN)
    if slice_ is not None:
        timeout = slice_ if timeout is None else min(timeout, slice_)
    ms = -1 if timeout is None else int(math.ceil(timeout * 1000))
    ready = [fd for fd, _ in poller.poll(ms)]
    if signal_fd >= 0 and signal_fd in ready and _signal_read is not None:
        try:
            while _signal_read.recv(256):
                pass
        except OSError:
            pass
        ready.remove(signal_fd)
    return ready


def _drain(fd: int) -> None:
    try:
        os.eventfd_read(fd)
    except (BlockingIOError, OSError):
        pass


# ------------------------------------------------------------ the reader

# One package thread reads for the clients that no program thread waits on,
# so that each frame is stamped when it arrives and a full queue drops its
# oldest frames; a program thread that waits reads for itself, with no
# hand-over between threads on a frame's way to it.
_connected: "weakref.WeakSet[Client]" = weakref.WeakSet()
_reader_kick = -1
_reader_thread: Optional[threading.Thread] = None
# A program thread that stops waiting does not wake the reader (a wake-up
# of another thread on each frame would double the latency): while program
# threads wait on clients, the reader looks every _READER_LOOK seconds
# whether one has stopped, and reads for it then; once no wait has ended
# for that long, it sleeps until the next one ends (_reader_parked) and an
# idle wait costs nothing.
_READER_LOOK = 0.02
_reader_parked = False
_waits_ended = 0


def _wait_ended() -> None:
    """A program thread stopped waiting on a client (inside _locked)."""
    global _waits_ended, _reader_parked
    _waits_ended += 1
    if _reader_parked:
        _reader_parked = False
        _kick_reader()


def _kick_reader() -> None:
    if _reader_kick >= 0:
        os.eventfd_write(_reader_kick, 1)


def _start_reader() -> None:
    """Inside _locked."""
    global _reader_kick, _reader_thread
    if _reader_thread is None:
        _reader_kick = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
        _reader_thread = threading.Thread(target=_read_for_clients, name="vorx-reader", daemon=True)
        _reader_thread.start()


def _read_for_clients() -> None:
    # Clients are held weakly while the thread sleeps: a client the program
    # drops is collected (and its connection closed) as usual.
    global _reader_parked
    watching: Dict[int, Tuple["weakref.ref[Client]", _Resources]] = {}
    seen_ended = -1
    while True:
        with _locked:
            for _, res in watching.values():
                res.watched = False
                res.close_dead_relays()
            watching = {}
            waited_on = False
            for client in list(_connected):
                res = client._res
                if res.relay is None or client._closed:
                    continue
                if res.sleepers:
                    waited_on = True
                else:
                    watching[res.relay.server.fileno()] = (weakref.ref(client), res)
                    res.watched = True
            client = None  # type: ignore[assignment]
            timeout = -1
            if waited_on and _waits_ended != seen_ended:
                seen_ended = _waits_ended
                timeout = int(_READER_LOOK * 1000)
            _reader_parked = waited_on and timeout < 0
        poller = select.poll()
        poller.register(_reader_kick, select.POLLIN)
        for fd in watching:
            poller.register(fd, select.POLLIN)
        try:
            ready = [fd for fd, _ in poller.poll(timeout)]
        except InterruptedError:
            continue
        if _reader_kick in ready:
            _drain(_reader_kick)
        with _locked:
            for fd in ready:
                ref, res = watching.get(fd, (None, None))
                client = ref() if ref is not None else None
                if client is None or client._closed or res.sleepers:
                    continue
                relay = res.relay
                if relay is None or relay.server.fileno() != fd:
                    continue
                try:
                    client._pump()
                except BaseException:  # noqa: B902 - the reader must go on; the program sees the events
                    pass
            client = None


# ------------------------------------------------------------ the client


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
    Nothing runs in the background: input is read inside these calls.

    Any thread may use a client, and several threads one client; the calls
    are serialized inside the package (the C library's state is
    process-wide). A wait sleeps outside that lock; :meth:`wake` or
    :meth:`close` from another thread ends it.

    The queue holds at most ``max_queued`` frames: beyond that the oldest
    frames are dropped, counted in :attr:`frames_dropped` and reported by a
    :class:`FramesDropped` event in their place. Other events are never
    dropped.
    """

    #: Whether the package's reader thread reads for this client while no
    #: thread of the program waits on it (stamping arrivals as they happen).
    #: Set it to False (on a subclass, or before connecting) where no Python
    #: thread may run in the background, as in Blender: the client then reads
    #: only inside its own calls (:meth:`poll`, :meth:`wait`...).
    background_reader: bool = True

    def __init__(self, max_queued: int = DEFAULT_MAX_QUEUED) -> None:
        self._max_queued = _count(max_queued, "max_queued")
        self._queue: Deque[Event] = deque()
        self._in_flight: Dict[int, Event] = {}
        self._hooked: Optional[Event] = None
        self._n_frames = 0
        self._frames_dropped = 0
        self._skeleton: Optional[Any] = None
        self._received_skeleton: Optional[Any] = None
        self._active = False
        self._connected = False
        self._on_line = False
        self._streaming = False
        self._closed = False
        self._woken = False
        self._aborting = False
        self._captured: Optional[List[str]] = None
        self._pending: Optional[BaseException] = None
        self._ended = False  # the library closed the connection during a call
        self._sampling = False
        self._stamp = 0.0
        self._arrivals: Deque[float] = deque(maxlen=121)
        if not hasattr(os, "eventfd") or not hasattr(select, "epoll"):
            raise VorxError("vorx.Client needs Linux (eventfd, epoll and /proc)")
        callbacks = self._make_callbacks()
        self._res = _Resources(callbacks)
        with _locked:
            handle = lib.vorx_create_client(self._res.frames)
            for setter, callback in callbacks:
                setter(handle, callback)
            self._res.handle = handle
        # Frees the handle if the program drops the client without closing
        # it; the callbacks go along, so they outlive the handle.
        self._finalizer = weakref.finalize(self, _destroy, self._res)

    # ------------------------------------------------------------ life cycle

    def close(self) -> None:
        """Closes the connection (without a :class:`ConnectionClosed` event)
        and frees the client; any later call raises :class:`VorxError`.
        Closing twice does nothing. Callable from any thread: a wait on
        another thread returns, and a :meth:`connect` in progress there is
        cut short (it raises :class:`ConnectError`)."""
        if self._closed:
            return
        self._closed = True
        self._aborting = True
        res = self._res
        if res.kick >= 0:
            os.eventfd_write(res.kick, 1)
        with _locked:
            self._finalizer.detach()
            if _in_library == 0:
                res.free()
            else:
                _orphans.append(res)
        self._queue.clear()
        self._in_flight.clear()
        self._n_frames = 0
        self._active = self._connected = self._on_line = self._streaming = False

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._closed

    def _live(self) -> int:
        """The handle, inside _locked; raises once closed."""
        handle = self._res.handle
        if self._closed or handle is None:
            raise VorxError("The client is closed.")
        return handle

    # ------------------------------------------------------------ state

    def _unless_closed(self, value: bool) -> bool:
        if self._closed:
            raise VorxError("The client is closed.")
        return value

    @property
    def active(self) -> bool:
        """True from a successful :meth:`connect` until the connection closes."""
        return self._unless_closed(self._active)

    @property
    def connected(self) -> bool:
        """True once the server's header has arrived, until the connection closes."""
        return self._unless_closed(self._connected)

    @property
    def on_line(self) -> bool:
        """True while the server reports itself on-line."""
        return self._unless_closed(self._on_line)

    @property
    def streaming(self) -> bool:
        """True while the server streams frames to this client."""
        return self._unless_closed(self._streaming)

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
    def frame_rate(self) -> float:
        """The rate frames arrive at, in frames a second, measured over the
        last 120 frames' arrival times; 0.0 before two frames."""
        arrivals = self._arrivals
        if len(arrivals) < 2 or arrivals[-1] <= arrivals[0]:
            return 0.0
        return (len(arrivals) - 1) / (arrivals[-1] - arrivals[0])

    def _refresh(self, handle: int) -> None:
        self._active = bool(lib.vorx_client_is_active(handle))
        self._connected = bool(lib.vorx_client_is_connected(handle))
        self._on_line = bool(lib.vorx_client_is_on_line(handle))
        self._streaming = bool(lib.vorx_client_is_streaming(handle))

    # ------------------------------------------------------------ connecting

    def connect(self, host: str, timeout: Optional[float] = DEFAULT_CONNECT_TIMEOUT) -> None:
        """Opens a connection to ``host`` (a name or an IPv4 address), port
        4161, and returns once it is open; the server's header and state
        arrive as events. Gives up after ``timeout`` seconds (``None``: no
        limit). Raises :class:`ConnectError` when it fails or times out,
        :class:`StateError` when already active; Ctrl-C raises
        KeyboardInterrupt. While it connects, other clients' calls wait."""
        data = _encode(host, "host")
        limit = _seconds(timeout, "timeout")
        deadline = None if limit is None else time.monotonic() + limit
        with _locked:
            handle = self._live()
            if lib.vorx_client_is_active(handle):
                messages = self._library_call(lambda: lib.vorx_client_connect_to(handle, data))
                raise StateError(messages[-1] if messages else "Already active.")
        ip = self._resolve(host, deadline, limit)
        self._aborting = False
        with _locked:
            handle = self._live()
            self._connect_locked(handle, host, ip, deadline, limit)

    def _resolve(self, host: str, deadline: Optional[float], limit: Optional[float]) -> Optional[str]:
        """The IPv4 address of host, looked up off the lock and within the
        time limit; None when it does not resolve (the library then says
        why in its own words)."""
        try:
            return socket.getaddrinfo(host, PORT, socket.AF_INET, socket.SOCK_STREAM, 0,
                                      socket.AI_NUMERICHOST)[0][4][0]  # type: ignore[no-any-return]
        except (socket.gaierror, UnicodeError):
            pass
        result: List[Any] = []
        done = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)

        def look_up() -> None:
            try:
                result.append(socket.getaddrinfo(host, PORT, socket.AF_INET, socket.SOCK_STREAM)[0][4][0])
            except (OSError, UnicodeError, IndexError):
                result.append(None)
            try:
                os.eventfd_write(done, 1)
            except OSError:
                pass

        # A lookup cannot be cut short: one that outlives the limit is left
        # to finish on its own thread.
        threading.Thread(target=look_up, name="vorx-resolve", daemon=True).start()
        try:
            while not result:
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise ConnectError(f"Timed out connecting to {host} on port {PORT} "
                                       f"after {limit:g} s (looking up the name)")
                if self._aborting:
                    raise ConnectError(f"Connecting to {host} was cut short: the client was closed")
                _sleep([done, self._res.kick], remaining)
        finally:
            if result:
                os.close(done)
        return result[0]  # type: ignore[no-any-return]

    def _connect_locked(self, handle: int, host: str, ip: Optional[str], deadline: Optional[float],
                        limit: Optional[float]) -> None:
        global _in_library
        target = (ip or host).encode("utf-8", "surrogateescape")
        try:
            before = socket_inodes()
        except RelayError as error:
            raise ConnectError(f"The package cannot watch a connection here: {error}") from None
        done = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
        self._captured = []
        messages = self._captured

        def run() -> None:
            # The call lets go of the interpreter lock; a connect that takes
            # long is ended from the caller's thread by shutting its socket.
            try:
                lib.vorx_client_connect_to(handle, target)
            finally:
                os.eventfd_write(done, 1)

        _in_library += 1
        timed_out = False
        interrupt: Optional[BaseException] = None
        try:
            threading.Thread(target=run, name="vorx-connect", daemon=True).start()
            try:
                while True:
                    remaining = None if deadline is None else deadline - time.monotonic()
                    if remaining is not None and remaining <= 0:
                        timed_out = True
                        break
                    if self._aborting:
                        break
                    if done in _sleep([done, self._res.kick], remaining):
                        break
            except BaseException as error:  # noqa: B902 - Ctrl-C: raised once the call is over
                interrupt = error
            # The library's call must end before the lock goes: a connect in
            # progress is cut short, and waited for without limit (a shut
            # socket ends it at once).
            while True:
                try:
                    if select.select([done], [], [], 0.02)[0]:
                        break
                    if ip is not None:
                        abort_connecting(before, ip, PORT)
                except BaseException as error:  # noqa: B902 - a second Ctrl-C
                    interrupt = interrupt or error
        finally:
            _in_library -= 1
            self._captured = None
            os.close(done)
        self._refresh(handle)
        pending, self._pending = self._pending, None
        if interrupt is not None or pending is not None:
            if self._active:
                lib.vorx_client_disconnect(handle)
                self._after_library(handle)
            raise interrupt or pending  # type: ignore[misc]
        if not self._active:
            if self._aborting:
                raise ConnectError(f"Connecting to {host} was cut short: the client was closed")
            if timed_out:
                raise ConnectError(f"Timed out connecting to {host} on port {PORT} after {limit:g} s")
            message = messages[-1] if messages else f"Error connecting to {host} on port {PORT}"
            if ip is not None and ip != host:
                message = message.replace(f"Error connecting to {ip} ", f"Error connecting to {host} ")
            raise ConnectError(message)
        try:
            fd = find_library_socket(before, ip, PORT)
            relay = Relay(fd, handle, self._res.frames)
        except (RelayError, OSError) as error:
            lib.vorx_client_disconnect(handle)
            self._queue.clear()
            self._n_frames = 0
            self._refresh(handle)
            raise ConnectError(f"Connected to {host}, but the package cannot watch the connection "
                               f"safely, so it closed it: {error}") from None
        self._ended = False
        self._res.relay = relay
        if self._res.epoll is not None:
            self._res.epoll.register(relay.server.fileno(), select.EPOLLIN)
        if self.background_reader:
            _connected.add(self)
            _start_reader()
            _kick_reader()

    def disconnect(self) -> None:
        """Closes an open connection; a :class:`ConnectionClosed` event follows
        at once. Does nothing when not active."""
        with _locked:
            handle = self._live()
            lib.vorx_client_disconnect(handle)
            self._after_library(handle)

    # ------------------------------------------------------------ requests

    def _library_call(self, call: Callable[[], Any]) -> List[str]:
        """Makes a library call that may fail (inside _locked); returns the
        messages it reported, which do not become events."""
        global _in_library
        self._captured = []
        messages = self._captured
        _in_library += 1
        try:
            call()
        finally:
            _in_library -= 1
            self._captured = None
        return messages

    def _request(self, send: Callable[[int], None], requires: Callable[[int], int], message: str) -> None:
        with _locked:
            handle = self._live()
            messages = self._library_call(lambda: send(handle))
            if not requires(handle):
                raise StateError(messages[-1] if messages else message)
            if lib.vorx_client_is_active(handle) and messages:
                # Refused by the library (a name too long for a packet):
                # nothing was sent.
                raise ValueError(messages[-1])
            for text in messages:
                self._append(Error(text))
            self._after_library(handle)

    def begin_streaming(self) -> None:
        """Asks the server to stream frames. Requires the server on-line
        (:class:`StateError` ``"Server is not on-line."``); :attr:`streaming`
        changes when the server answers."""
        self._request(lib.vorx_client_begin_streaming, lib.vorx_client_is_on_line, "Server is not on-line.")

    def end_streaming(self) -> None:
        """Asks the server to stop streaming. Requires the server on-line."""
        self._request(lib.vorx_client_end_streaming, lib.vorx_client_is_on_line, "Server is not on-line.")

    def send_start_mark(self, number: int, name: str) -> None:
        """Sends a start mark (a 32-bit integer and a name). Requires the
        server on-line; a name too long for a packet raises ValueError and
        sends nothing."""
        n, data = _int32(number, "number"), _encode(name, "name")
        self._request(lambda h: lib.vorx_client_send_start_mark(h, n, data), lib.vorx_client_is_on_line,
                      "Server is not on-line.")

    def send_end_mark(self, number: int, name: str) -> None:
        """Sends an end mark (a 32-bit integer and a name). Requires the
        server on-line; a name too long for a packet raises ValueError."""
        n, data = _int32(number, "number"), _encode(name, "name")
        self._request(lambda h: lib.vorx_client_send_end_mark(h, n, data), lib.vorx_client_is_on_line,
                      "Server is not on-line.")

    def joint_attached(self, first: str, second: str) -> None:
        """Tells the server that joint ``second`` is attached to ``first``.
        Requires the server's header received (``"Not connected."``); names
        too long for a packet raise ValueError."""
        a, b = _encode(first, "first"), _encode(second, "second")
        self._request(lambda h: lib.vorx_client_joint_attached(h, a, b), lib.vorx_client_is_connected,
                      "Not connected.")

    # ------------------------------------------------------------ sampling

    @property
    def sampling(self) -> bool:
        """Whether the adaptive sampler keeps the frames that arrive."""
        with _locked:
            self._live()
            return self._sampling

    @sampling.setter
    def sampling(self, enabled: bool) -> None:
        with _locked:
            lib.vorx_client_set_sampling_enabled(self._live(), 1 if enabled else 0)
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
        with _locked:
            h = self._live()
            count = lib.vorx_client_sample_channel_count(h)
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
            n = lib.vorx_client_sample(h, target.ctypes.data, len(target), float(time_delta))
        return target if n == len(target) else target[:n]

    # ------------------------------------------------------------ the queue

    def _append(self, event: Any) -> None:
        if self._res.frames_head is not None and self._res.frames_head.count:
            self._collect()  # the frames reported before this event come first
        queue = self._queue
        if type(event) is Frame:
            self._n_frames += 1
            if self._n_frames > self._max_queued:
                self._drop_oldest_frame()
        was_empty = not queue
        queue.append(event)
        if was_empty and self._res.ready >= 0:
            os.eventfd_write(self._res.ready, 1)

    def _drop_oldest_frame(self) -> None:
        queue = self._queue
        for i, event in enumerate(queue):
            if type(event) is Frame:
                if i > 0 and type(queue[i - 1]) is FramesDropped:
                    queue[i - 1] = FramesDropped(queue[i - 1].count + 1)
                    del queue[i]
                else:
                    queue[i] = FramesDropped(1)
                break
        self._n_frames -= 1
        self._frames_dropped += 1

    def _take(self) -> Optional[Event]:
        """The next event for this thread (inside _locked), or None. It
        stays this thread's event in flight until _settle: one that a
        Ctrl-C kept from reaching the program comes again, never lost."""
        ident = threading.get_ident()
        queue = self._queue
        event = self._in_flight.get(ident)
        if event is None:
            if not queue:
                return None
            # In flight before it leaves the queue: a Ctrl-C can come
            # after any call, and then finds it in one or both.
            event = queue[0]
            self._in_flight[ident] = event
        if queue and queue[0] is event:
            queue.popleft()
            if type(event) is Frame:
                self._n_frames -= 1
            if not queue and self._res.ready >= 0:
                _drain(self._res.ready)
        return event

    def _settle(self, event: Event) -> None:
        """The program has the event."""
        self._in_flight.pop(threading.get_ident(), None)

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

    # ------------------------------------------------------------ reading

    def _pump(self) -> None:
        """Reads what has arrived (a bounded amount) and has the library
        handle the whole units of it (inside _locked)."""
        global _in_library
        res = self._res
        relay = res.relay
        handle = res.handle
        if relay is None or handle is None:
            return
        _in_library += 1
        try:
            more = _relay_pump(relay.pointer)
            while True:
                if res.frames_head.count:
                    self._collect()
                if more <= 0:
                    break
                more = _relay_check(relay.pointer)
            if more < 0:
                raise RelayError("the socket pair took part of a batch")
        except RelayError as error:
            lib.vorx_client_disconnect(handle)
            self._append(Error(f"Connection closed: {error}"))
        finally:
            _in_library -= 1
        if relay.outgoing:
            relay.flush()
        if self._ended or self._dirty or self._pending is not None:
            self._after_library(handle, False)

    def _collect(self) -> None:
        """Queues the frames the library has reported since the last time
        (inside _locked)."""
        res = self._res
        head = res.frames_head
        count, data = head.count, res.frames_data
        relay = res.relay
        stamp = self._stamp = relay.head.stamp if relay is not None else self._stamp
        queue, arrivals = self._queue, self._arrivals
        was_empty = not queue
        at = 0
        for _ in range(count):
            number, n, hours, minutes, seconds_, frames = _unpack_frame_head(data, at)
            values = _frombuffer(data, _float32, n, at + _FRAME_HEAD_SIZE).copy()
            at += _FRAME_HEAD_SIZE + 4 * n
            timecode = None if hours == _NO_TIMECODE else (hours, minutes, seconds_, frames)
            arrivals.append(stamp)
            self._n_frames += 1
            if self._n_frames > self._max_queued:
                self._drop_oldest_frame()
            queue.append(_new_tuple(Frame, (number, values, timecode, stamp)))  # Frame(...) without its __new__
        head.count = head.used = 0
        if head.lost:
            # Never expected: the store has room for any frame.
            lost, head.lost = head.lost, 0
            self._frames_dropped += lost
            queue.append(FramesDropped(lost))
        if was_empty and queue and res.ready >= 0:
            os.eventfd_write(res.ready, 1)

    def _after_library(self, handle: int, sent: bool = True) -> None:
        """After library calls (inside _locked): what the library sent (sent:
        a request or a disconnect may have; handling input sends nothing)
        goes on to the server; a closed connection lets go of its relay; an
        exception a callback kept is raised."""
        relay = self._res.relay
        if relay is not None and sent and not relay.forward() or self._ended:
            self._ended = False
            self._drop_relay()
        if self._dirty:
            self._dirty = False
            self._refresh(handle)
        pending, self._pending = self._pending, None
        if pending is not None:
            raise pending

    _dirty = False

    def _drop_relay(self) -> None:
        res = self._res
        relay = res.relay
        if relay is None:
            return
        res.relay = None
        if res.epoll is not None:
            try:
                res.epoll.unregister(relay.server.fileno())
            except OSError:
                pass
        res.dead_relays.append(relay)
        res.close_dead_relays()
        if res.kick >= 0:
            os.eventfd_write(res.kick, 1)

    def _next(self, timeout: Optional[float], settle: bool = True) -> Optional[Event]:
        """Hands over the next event, reading and waiting for one at most
        timeout seconds; None after the timeout, when woken, or at once
        when the client is not active and nothing is queued."""
        deadline = None if timeout is None else _monotonic() + timeout
        res = self._res
        # Whether this thread counts among the client's sleepers: it stops
        # counting in the same hold of the lock that reads what woke it (one
        # hold per frame), or in the finally on any other way out.
        asleep = False
        try:
            while True:
                with _Deferred():
                    if asleep:
                        asleep = False
                        self._woke(res)
                    self._live()
                    event = self._take() if self._queue or self._in_flight else None
                    if event is None:
                        self._pump()
                        event = self._take()
                    if event is None:
                        if res.relay is None:
                            return None
                        fds = [res.relay.server.fileno(), res.kick]
                        res.sleepers += 1
                        asleep = True
                        if res.watched:
                            _kick_reader()
                if event is not None:
                    if self._hooked is not event:
                        if type(event) is Frame:  # the usual case, without _dispatch's call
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
                ready = _sleep(fds, remaining)
                if self._closed:
                    return None  # closed by another thread while this one slept
                if res.kick in ready:
                    _drain(res.kick)
                    if self._woken:
                        self._woken = False
                        return None
                if deadline is not None and not ready and _monotonic() >= deadline:
                    return None
        finally:
            if asleep:
                with _locked:
                    self._woke(res)

    def _woke(self, res: "_Resources") -> None:
        """This thread no longer sleeps on the client (inside _locked)."""
        res.sleepers -= 1
        if res.sleepers == 0:
            if res.dead_relays:
                res.close_dead_relays()
            if self._closed:
                res.close_descriptors()
            else:
                _wait_ended()

    def wake(self) -> None:
        """Ends a wait of this client in progress on another thread (or the
        next one): :meth:`wait` returns 0, :meth:`events` ends, a
        :meth:`collect` returns what it has."""
        self._woken = True
        kick = self._res.kick
        if kick >= 0:
            os.eventfd_write(kick, 1)

    def fileno(self) -> int:
        """A descriptor that is readable while events wait for the program
        or input waits for the package, for ``selectors`` and
        ``loop.add_reader``: when it is readable, :meth:`poll`. It stays the
        same across connections; it is closed by :meth:`close`."""
        with _locked:
            self._live()
            res = self._res
            if res.epoll is None:
                res.ready = os.eventfd(1 if self._queue else 0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
                res.epoll = select.epoll()
                res.epoll.register(res.ready, select.EPOLLIN)
                if res.relay is not None:
                    res.epoll.register(res.relay.server.fileno(), select.EPOLLIN)
            return res.epoll.fileno()  # type: ignore[no-any-return]

    # ------------------------------------------------------------ events

    def poll(self) -> int:
        """Reads what has arrived, without waiting, and hands every queued
        event to its hook; returns the number handed over. One call reads at
        most 64 KiB, so it returns promptly under any flood."""
        with _Deferred():
            self._live()
            self._pump()
            n = len(self._queue)
        return self._hand_queued(n)

    def _hand_queued(self, n: int) -> int:
        handed = 0
        for _ in range(n):
            with _Deferred():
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
        with _locked:
            n = len(self._queue)
        return 1 + self._hand_queued(n)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Yields events as they arrive. Ends after :class:`ConnectionClosed`,
        when the client is not active and nothing is queued, when woken, or
        when ``timeout`` seconds pass without an event (``None``: no limit).
        Leaving the loop early loses nothing: the rest stays queued."""
        limit = _seconds(timeout, "timeout")
        with _locked:
            self._live()
        while True:
            event = self._next(limit, settle=False)
            if event is None:
                return
            in_flight, ident = self._in_flight, threading.get_ident()
            yielded = False
            try:
                yielded = True
                yield event
            finally:
                # Settled once the program has it (also when it leaves the
                # loop); a Ctrl-C before that leaves it for the next call.
                # One call, whose effect comes before any Ctrl-C can.
                if yielded:
                    in_flight.pop(ident, None)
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
        comes after the end stays queued."""
        if frames is None and seconds is None:
            raise ValueError("collect needs frames or seconds")
        want = None if frames is None else _count(frames, "frames")
        limit = _seconds(seconds, "seconds")
        deadline = None if limit is None else time.monotonic() + limit
        skeleton = self._skeleton
        if from_now:
            with _locked:
                n = len(self._queue)
            self._hand_queued(n)
            skeleton = self._skeleton
        numbers: List[int] = []
        timecodes: List[Any] = []
        received: List[float] = []
        rows: List[np.ndarray] = []
        while want is None or len(rows) < want:
            with _locked:
                self._live()
                if self._on_line and not self._streaming and self._active:
                    self.begin_streaming()
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                break
            event = self._next(remaining)
            if event is None:
                break
            kind = type(event)
            if kind is Frame:
                if skeleton is not None:
                    numbers.append(event.number)  # type: ignore[union-attr]
                    timecodes.append(event.timecode)  # type: ignore[union-attr]
                    received.append(event.received)  # type: ignore[union-attr]
                    rows.append(event.values)  # type: ignore[union-attr]
            elif kind is SkeletonChanged:
                if rows and event.skeleton != skeleton:  # type: ignore[union-attr]
                    break
                skeleton = event.skeleton  # type: ignore[union-attr]
            elif kind is ConnectionClosed:
                break
            if self._closed:
                break  # by a hook
        n_channels = skeleton.channel_count if skeleton is not None else 0
        values = np.array(rows, dtype=np.float32).reshape(len(rows), n_channels) if rows else \
            np.zeros((0, n_channels), dtype=np.float32)
        return Recording(skeleton, np.array(numbers, dtype=np.int64), timecodes, values,
                         np.array(received, dtype=np.float64))

    # ------------------------------------------------------------ asyncio

    async def connect_async(self, host: str, timeout: Optional[float] = DEFAULT_CONNECT_TIMEOUT) -> None:
        """:meth:`connect` on a worker thread; cancelling the task cuts the
        connect short."""
        import asyncio

        loop = asyncio.get_running_loop()
        future = loop.run_in_executor(None, self.connect, host, timeout)
        try:
            await asyncio.shield(future)
        except asyncio.CancelledError:
            self._aborting = True
            kick = self._res.kick
            if kick >= 0:
                os.eventfd_write(kick, 1)
            try:
                await future
            except (ConnectError, VorxError):
                pass
            raise

    async def events_async(self, timeout: Optional[float] = None) -> Any:
        """Yields events as they arrive, as :meth:`events` does, without
        blocking the event loop (``async for event in client.events_async()``)."""
        import asyncio

        limit = _seconds(timeout, "timeout")
        loop = asyncio.get_running_loop()
        fd = self.fileno()
        while True:
            with _Deferred():
                self._live()
                event = self._take()
                if event is None:
                    self._pump()
                    event = self._take()
                idle = event is None and self._res.relay is None
            if event is not None:
                self._hand(event, False)
                yielded = False
                try:
                    yielded = True
                    yield event
                finally:
                    if yielded:
                        self._settle(event)
                if type(event) is ConnectionClosed:
                    return
                continue
            if idle:
                return
            readable = loop.create_future()
            loop.add_reader(fd, lambda: readable.done() or readable.set_result(None))
            try:
                await asyncio.wait_for(readable, limit)
            except asyncio.TimeoutError:
                return
            finally:
                loop.remove_reader(fd)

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

    # ------------------------------------------------------------ callbacks

    def _read_skeleton(self, h: int) -> Any:
        from ._skeleton import Joint, Skeleton, Transform

        # Only here, inside the library's skeleton callback, do its
        # accessors answer; indices stay within the counts it gives.
        order = (ctypes.c_int * 3)()
        xyz = (ctypes.c_float * 3)()
        joints = []
        for j in range(lib.vorx_client_get_joint_count(h)):
            transforms = []
            for t in range(lib.vorx_client_get_joint_transform_count(h, j)):
                kind = lib.vorx_client_get_joint_transform_type(h, j, t)
                axis = lib.vorx_client_get_joint_transform_axis(h, j, t)
                transforms.append(Transform(_lib.TRANSFORM_TYPES[kind], _lib.AXES[axis],
                                            lib.vorx_client_get_joint_transform_channel_number(h, j, t)))
            lib.vorx_client_get_joint_rotation_order(h, j, order)
            rotation_order = "".join(_lib.AXES[a] for a in order)
            lib.vorx_client_get_joint_base_translation(h, j, xyz)
            base_translation = (float(xyz[0]), float(xyz[1]), float(xyz[2]))
            lib.vorx_client_get_joint_base_rotation(h, j, xyz)
            base_rotation = (float(xyz[0]), float(xyz[1]), float(xyz[2]))
            parent = _text(lib.vorx_client_get_parent_joint_name(h, j))
            joints.append(Joint(_text(lib.vorx_client_get_joint_name(h, j)), parent or None,
                                rotation_order, tuple(transforms), base_translation, base_rotation))
        return Skeleton(lib.vorx_client_get_channel_count(h), tuple(joints))

    def _make_callbacks(self) -> List[Any]:
        # The callbacks hold the client weakly, so that a dropped client is
        # collected (and its handle freed). They only queue events; the
        # hooks run when the program takes them.
        ref = weakref.ref(self)

        def shielded(callback: Callable[..., None]) -> Callable[..., None]:
            # Nothing may escape into the library: an exception (Ctrl-C
            # too) is kept and raised once the library's call has returned,
            # and the event is queued all the same.
            def call(*args: Any) -> None:
                try:
                    callback(*args)
                except BaseException as error:  # noqa: B902
                    client = ref()
                    if client is not None:
                        if client._pending is None:
                            client._pending = error
                        try:
                            callback(*args)
                        except BaseException:  # noqa: B902 - a second Ctrl-C within a callback
                            pass

            return call

        def state(client: "Client") -> None:
            client._dirty = True

        def on_error(_: object, message: Optional[bytes]) -> None:
            client = ref()
            if client is None:
                return
            state(client)
            text = _text(message)
            if client._captured is not None:
                if text not in client._captured:
                    client._captured.append(text)
                return
            client._append(Error(text))

        def on_established(_: object) -> None:
            client = ref()
            if client is not None:
                state(client)
                client._append(ConnectionEstablished())

        def on_closed(_: object) -> None:
            client = ref()
            if client is not None:
                state(client)
                client._active = client._connected = client._on_line = client._streaming = False
                client._append(ConnectionClosed())
                client._ended = True
                if client._res.relay is not None:
                    client._res.relay.head.stop = 1

        def on_skeleton(_: object) -> None:
            client = ref()
            if client is None or client._res.handle is None:
                return
            skeleton = client._read_skeleton(client._res.handle)
            client._received_skeleton = skeleton
            client._append(SkeletonChanged(skeleton))

        def on_line(_: object) -> None:
            client = ref()
            if client is not None and client._res.handle is not None:
                on = bool(lib.vorx_client_is_on_line(client._res.handle))
                client._on_line = on
                state(client)
                client._append(OnLineChanged(on))

        def on_streaming(_: object) -> None:
            client = ref()
            if client is not None and client._res.handle is not None:
                on = bool(lib.vorx_client_is_streaming(client._res.handle))
                client._streaming = on
                state(client)
                client._append(StreamingChanged(on))

        def on_mark(_: object, number: int, name: Optional[bytes]) -> None:
            client = ref()
            if client is not None:
                client._append(Mark(number, _text(name)))

        def on_attach(_: object, first: Optional[bytes], second: Optional[bytes]) -> None:
            client = ref()
            if client is not None:
                client._append(AttachJoint(_text(first), _text(second)))

        def on_property(_: object, joint: Optional[bytes], name: Optional[bytes],
                        value: Optional[bytes]) -> None:
            client = ref()
            if client is not None:
                client._append(JointProperty(_text(joint), _text(name), _text(value)))

        c = _lib
        return [
            (lib.vorx_client_set_error_occurred_callback, c.ErrorOccurred(shielded(on_error))),
            (lib.vorx_client_set_connection_established_callback, c.NoArguments(shielded(on_established))),
            (lib.vorx_client_set_connection_closed_callback, c.NoArguments(shielded(on_closed))),
            (lib.vorx_client_set_skeleton_changed_callback, c.NoArguments(shielded(on_skeleton))),
            (lib.vorx_client_set_on_line_changed_callback, c.NoArguments(shielded(on_line))),
            (lib.vorx_client_set_streaming_changed_callback, c.NoArguments(shielded(on_streaming))),
            # Frames go to the native relay's store, not through Python.
            (lib.vorx_client_set_frame_received_callback, c.FRAME_COLLECTOR),
            (lib.vorx_client_set_mark_received_callback, c.MarkReceived(shielded(on_mark))),
            (lib.vorx_client_set_attach_joint_callback, c.AttachJoint(shielded(on_attach))),
            (lib.vorx_client_set_set_joint_property_value_callback, c.JointProperty(shielded(on_property))),
        ]


def wait(clients: Iterable[Client], timeout: Optional[float] = None) -> List[Client]:
    """Waits until at least one of ``clients`` has events for the program,
    at most ``timeout`` seconds (``None``: no limit), and returns those that
    have (an empty list after the timeout). Nothing is handed over: call
    their :meth:`Client.poll` (or another of their calls) next."""
    group = list(clients)
    limit = _seconds(timeout, "timeout")
    deadline = None if limit is None else time.monotonic() + limit
    while True:
        fds = []
        with _Deferred():
            ready = []
            for client in group:
                if client._closed:
                    continue
                if not client._queue:
                    client._pump()
                if client._queue:
                    ready.append(client)
                elif client._res.relay is not None:
                    fds.append(client._res.relay.server.fileno())
            if ready or not fds:
                return ready
            # Closing any of them wakes the wait (its kick).
            fds += [c._res.kick for c in group if not c._closed and c._res.kick >= 0]
            for client in group:
                client._res.sleepers += 1
                if client._res.watched:
                    _kick_reader()
        try:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return []
            woke = _sleep(fds, remaining)
        finally:
            with _locked:
                for client in group:
                    client._res.sleepers -= 1
                    client._res.close_dead_relays()
                    if client._closed and client._res.sleepers == 0:
                        client._res.close_descriptors()
                _wait_ended()
        for client in group:
            if client._res.kick in woke:
                _drain(client._res.kick)
                if client._woken:
                    client._woken = False
                    return []
