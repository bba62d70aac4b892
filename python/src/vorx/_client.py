"""The client: a connection to a server, its state, its requests and events."""

from __future__ import annotations

import ctypes
import os
import socket
import stat
import threading
import time
import weakref
from collections import deque
from typing import Any, Callable, Deque, Iterator, List, Optional, Set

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
    JointProperty,
    Mark,
    OnLineChanged,
    SkeletonChanged,
    StateError,
    StreamingChanged,
    VorxError,
)
from ._recording import Recording
from ._skeleton import Joint, Skeleton, Transform
from ._stream import ARRIVED, ENDED, NOTHING, PARTIAL, UNKNOWN, StreamWatch

PORT = 4161

# The longest one sleep in the kernel lasts: a Ctrl-C that the kernel hands
# to another thread of the process reaches this thread's wait at the latest
# then. Ten wake-ups a second cost far less than 0.1 % of a core.
_WAIT_SLICE = 0.1

_NO_TIMECODE = 255

lib = _lib.lib

# The library's handle table and error state are process-wide and unlocked,
# so all clients of a process live on one thread: the one that made the
# first of them still alive. A client freed by the collector on another
# thread while that thread may be inside the library waits in _orphans for
# the owner to free it.
_owner: Optional[int] = None
_n_handles = 0
_orphans: List[Any] = []  # (handle, its callbacks)
_OTHER_THREAD = "A client is used only from the thread that created it."


def _owner_alive() -> bool:
    return any(t.ident == _owner for t in threading.enumerate())


def _free_orphans() -> None:
    global _n_handles
    while _orphans:
        handle, _callbacks = _orphans.pop()
        lib.vorx_client_destroy(handle)
        _n_handles -= 1


def _take_ownership() -> None:
    """Makes this thread the owner, or raises when another thread that is
    still running has clients."""
    global _owner
    me = threading.get_ident()
    if _n_handles > 0 and _owner != me and _owner_alive():
        raise VorxError("The clients of a process are used from one thread; "
                        "this process has clients on another.")
    _owner = me
    _free_orphans()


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


def _socket_fds() -> Set[int]:
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        names = [str(fd) for fd in range(1024)]
    fds = set()
    for name in names:
        try:
            if stat.S_ISSOCK(os.fstat(int(name)).st_mode):
                fds.add(int(name))
        except OSError:
            pass
    return fds


def _peer_port(fd: int) -> Optional[int]:
    sock = socket.socket(fileno=fd)
    try:
        peer = sock.getpeername()
        return peer[1] if isinstance(peer, tuple) else None
    except OSError:
        return None
    finally:
        sock.detach()


def _int32(value: int, what: str) -> int:
    number = int(value)
    if not -(2**31) <= number < 2**31:
        raise ValueError(f"{what} must fit in 32 bits")
    return number


def _state(name: str, doc: str) -> Any:
    """A read-only bool property asking the library."""
    function = getattr(lib, name)

    def get(self: "Client") -> bool:
        return bool(function(self._live()))

    return property(get, doc=doc)


class Client:
    """A connection to a motion-capture server on port 4161.

    Use it as a context manager, or call :meth:`close`::

        with vorx.Client() as client:
            client.connect("127.0.0.1")
            for event in client.events(timeout=5):
                ...

    Events arrive only inside this object's calls (:meth:`events`,
    :meth:`poll`, :meth:`wait`, :meth:`collect`, the requests); each goes to
    the matching ``on_*`` method (override them in a subclass) and to a
    running :meth:`events` iterator. A client belongs to the thread that made
    it: a call from another thread raises :class:`VorxError`, and so does
    making a client on one thread while another running thread has some (the
    library's state is process-wide).
    """

    def __init__(self) -> None:
        self._thread = threading.get_ident()
        self._handle: Optional[int] = None
        self._skeleton: Optional[Skeleton] = None
        self._queue: Deque[Event] = deque()
        self._iterating = 0
        self._delivered = 0
        self._captured: Optional[List[str]] = None
        self._pending: Optional[BaseException] = None
        self._depth = 0
        self._close_requested = False
        self._watch: Optional[StreamWatch] = None
        # Set by whatever can end a connection (an error, a closing).
        self._may_have_closed = True
        self._sampling = False
        self._callbacks = self._make_callbacks()
        global _n_handles
        _take_ownership()
        handle = lib.vorx_create_client(None)
        _n_handles += 1
        self._handle = handle
        for setter, callback in self._callbacks:
            setter(handle, callback)
        # Frees the handle if the program drops the client without closing
        # it; the callbacks go along, so they outlive the handle.
        self._finalizer = weakref.finalize(self, Client._destroy, handle, self._callbacks)

    # ------------------------------------------------------------ life cycle

    @staticmethod
    def _destroy(handle: int, callbacks: object) -> None:
        # The callbacks are kept alive with the handle: the library is done
        # with them once the handle is freed.
        global _n_handles
        if threading.get_ident() == _owner or not _owner_alive():
            lib.vorx_client_destroy(handle)
            _n_handles -= 1
        else:
            _orphans.append((handle, callbacks))

    def close(self) -> None:
        """Closes the connection (without a :class:`ConnectionClosed` event)
        and frees the client; any later call raises :class:`VorxError`.
        Closing twice does nothing. Inside one of this client's own hooks
        the connection closes at once (a :class:`ConnectionClosed` event
        follows) and the client is freed once the hook's caller returns."""
        self._check_thread()
        if self._handle is None:
            return
        if self._depth > 0:
            self._close_requested = True
            lib.vorx_client_disconnect(self._handle)
            self._forget_socket()
            return
        self._forget_socket()
        self._finalizer()
        self._handle = None

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._handle is None or self._close_requested

    # ------------------------------------------------------------ state

    def _live(self) -> int:
        self._check_thread()
        if self._handle is None or self._close_requested:
            raise VorxError("The client is closed.")
        return self._handle

    def _check_thread(self) -> None:
        if threading.get_ident() != self._thread:
            raise VorxError(_OTHER_THREAD)
        _free_orphans()

    active = _state("vorx_client_is_active",
                    "True from a successful :meth:`connect` until the connection closes.")
    connected = _state("vorx_client_is_connected",
                       "True once the server's header has arrived, until the connection closes.")
    on_line = _state("vorx_client_is_on_line", "True while the server reports itself on-line.")
    streaming = _state("vorx_client_is_streaming", "True while the server streams frames to this client.")

    @property
    def skeleton(self) -> Optional[Skeleton]:
        """The latest skeleton received, or ``None``."""
        return self._skeleton

    # ------------------------------------------------------------ connecting

    def connect(self, host: str) -> None:
        """Opens a connection to ``host`` (a name or an IPv4 address), port
        4161, and returns once it is open; the server's header and state
        arrive as events. Raises :class:`ConnectError` with the library's
        message when it fails, and :class:`StateError` when already active.
        Blocks while the name resolves and the connection opens."""
        handle = self._live()
        data = _encode(host, "host")
        if lib.vorx_client_is_active(handle):
            self._request(lambda: lib.vorx_client_connect_to(handle, data), False, "Already active.")
        before = _socket_fds()
        messages = self._call_capturing(lambda: lib.vorx_client_connect_to(handle, data))
        if not lib.vorx_client_is_active(handle):
            raise ConnectError(messages[-1] if messages else f"Error connecting to {host}")
        self._adopt_socket(before)

    def disconnect(self) -> None:
        """Closes an open connection; a :class:`ConnectionClosed` event follows
        at once. Does nothing when not active."""
        handle = self._live()
        self._enter()
        try:
            lib.vorx_client_disconnect(handle)
        finally:
            self._leave()

    def _adopt_socket(self, before: Set[int]) -> None:
        # The library keeps its descriptor to itself; the one that appeared
        # while it connected, with the server's port at the far end, is it.
        candidates = sorted(fd for fd in _socket_fds() - before if _peer_port(fd) == PORT)
        if not candidates:
            return
        self._watch = StreamWatch(candidates[-1])

    def _forget_socket(self) -> None:
        # Detached, never closed: the descriptor is the library's.
        if self._watch is not None:
            self._watch.detach()
        self._watch = None

    # ------------------------------------------------------------ requests

    def _request(self, send: Callable[[], None], allowed: bool, message: str) -> None:
        if allowed:
            self._call(send)
            return
        # The library reports why and sends nothing; its message is raised.
        messages = self._call_capturing(send)
        raise StateError(messages[-1] if messages else message)

    def begin_streaming(self) -> None:
        """Asks the server to stream frames. Requires the server on-line
        (:class:`StateError` ``"Server is not on-line."``); :attr:`streaming`
        changes when the server answers."""
        h = self._live()
        self._request(lambda: lib.vorx_client_begin_streaming(h), bool(lib.vorx_client_is_on_line(h)),
                      "Server is not on-line.")

    def end_streaming(self) -> None:
        """Asks the server to stop streaming. Requires the server on-line."""
        h = self._live()
        self._request(lambda: lib.vorx_client_end_streaming(h), bool(lib.vorx_client_is_on_line(h)),
                      "Server is not on-line.")

    def send_start_mark(self, number: int, name: str) -> None:
        """Sends a start mark (a 32-bit number and a name). Requires the server on-line."""
        h = self._live()
        n, data = _int32(number, "number"), _encode(name, "name")
        self._request(lambda: lib.vorx_client_send_start_mark(h, n, data),
                      bool(lib.vorx_client_is_on_line(h)), "Server is not on-line.")

    def send_end_mark(self, number: int, name: str) -> None:
        """Sends an end mark (a 32-bit number and a name). Requires the server on-line."""
        h = self._live()
        n, data = _int32(number, "number"), _encode(name, "name")
        self._request(lambda: lib.vorx_client_send_end_mark(h, n, data),
                      bool(lib.vorx_client_is_on_line(h)), "Server is not on-line.")

    def joint_attached(self, first: str, second: str) -> None:
        """Tells the server that joint ``second`` is attached to ``first``.
        Requires the server's header received (``"Not connected."``)."""
        h = self._live()
        a, b = _encode(first, "first"), _encode(second, "second")
        self._request(lambda: lib.vorx_client_joint_attached(h, a, b),
                      bool(lib.vorx_client_is_connected(h)), "Not connected.")

    # ------------------------------------------------------------ sampling

    @property
    def sampling(self) -> bool:
        """Whether the adaptive sampler keeps the frames that arrive."""
        self._live()
        return self._sampling

    @sampling.setter
    def sampling(self, enabled: bool) -> None:
        lib.vorx_client_set_sampling_enabled(self._live(), 1 if enabled else 0)
        self._sampling = bool(enabled)

    def sample(self, time_delta: float, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Advances the sampler's play position by ``time_delta`` seconds and
        returns the channel values there, a ``float32`` array of shape
        ``(channel_count,)``; empty while sampling is off, not streaming or
        before the first frame. With ``out`` (a writable, contiguous
        ``float32`` array of at least ``channel_count`` elements) the values
        go into it and a view of it is returned, with no allocation."""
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

    # ------------------------------------------------------------ events

    def poll(self) -> int:
        """Handles everything that has arrived, without waiting; returns the
        number of events delivered."""
        self._live()
        return self._pump(0.0)

    def wait(self, timeout: Optional[float] = None) -> int:
        """Waits until at least one event has been delivered, at most
        ``timeout`` seconds (``None``: no limit), and returns the number
        delivered (0 after the timeout, or at once when not active).
        Ctrl-C ends the wait with :class:`KeyboardInterrupt`."""
        self._live()
        return self._pump(None if timeout is None else max(0.0, float(timeout)))

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Yields events as they arrive. Ends after :class:`ConnectionClosed`,
        when the client is no longer active, or when ``timeout`` seconds
        pass without an event (``None``: no limit)."""
        self._live()
        self._iterating += 1
        try:
            while True:
                while self._queue:
                    event = self._queue.popleft()
                    yield event
                    if isinstance(event, ConnectionClosed):
                        return
                if self._handle is None or self._close_requested:
                    return
                if not lib.vorx_client_is_active(self._handle):
                    return
                if self._pump(timeout) == 0 and not self._queue:
                    return
        finally:
            self._iterating -= 1
            if self._iterating == 0:
                self._queue.clear()

    def collect(self, frames: Optional[int] = None, seconds: Optional[float] = None) -> Recording:
        """Records frames until ``frames`` have arrived, ``seconds`` have
        passed, the connection closes or the skeleton changes (at least one
        limit is required). Asks for streaming when the server is on-line and
        not streaming; frames before the first skeleton are not kept."""
        h = self._live()
        if frames is None and seconds is None:
            raise ValueError("collect needs frames or seconds")
        if frames is not None and frames <= 0:
            raise ValueError("frames must be above 0")
        deadline = None if seconds is None else time.monotonic() + float(seconds)
        skeleton = self._skeleton
        numbers: List[int] = []
        timecodes: List[Any] = []
        rows: List[np.ndarray] = []
        done = False
        self._iterating += 1
        try:
            while not done:
                if lib.vorx_client_is_on_line(h) and not lib.vorx_client_is_streaming(h):
                    self.begin_streaming()
                while self._queue:
                    event = self._queue.popleft()
                    if isinstance(event, SkeletonChanged):
                        if skeleton is None or not rows:
                            skeleton = event.skeleton
                        elif event.skeleton != skeleton:
                            done = True
                            break
                    elif isinstance(event, Frame) and skeleton is not None:
                        numbers.append(event.number)
                        timecodes.append(event.timecode)
                        rows.append(event.values)
                        if frames is not None and len(rows) >= frames:
                            done = True
                            break
                    elif isinstance(event, ConnectionClosed):
                        done = True
                        break
                if done or not lib.vorx_client_is_active(h):
                    break
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    break
                self._pump(remaining)
        finally:
            self._iterating -= 1
            if self._iterating == 0:
                self._queue.clear()
        n_channels = skeleton.channel_count if skeleton is not None else 0
        values = np.array(rows, dtype=np.float32).reshape(len(rows), n_channels) if rows else \
            np.zeros((0, n_channels), dtype=np.float32)
        return Recording(skeleton, np.array(numbers, dtype=np.int64), timecodes, values)

    # Hooks, called for each event; override the ones you need.

    def on_connection_established(self) -> None:
        """The server's header has arrived."""

    def on_connection_closed(self) -> None:
        """The connection has closed."""

    def on_error(self, message: str) -> None:
        """The library reported an error."""

    def on_skeleton_changed(self, skeleton: Skeleton) -> None:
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

    # ------------------------------------------------------------ machinery

    def _pump(self, timeout: Optional[float]) -> int:
        """Delivers what has arrived; when nothing has and timeout is not 0,
        waits for it (timeout None: without limit)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        guarded = True
        woke, state = -1, NOTHING  # not a wake-up: look first
        while True:
            # The path from waking up to the hooks is kept short: it is the
            # latency this package adds to the library's. A sleep that ran
            # out found nothing new: the library is not asked.
            delivered, state = self._drain(guarded, woke == ARRIVED) if woke else (0, state)
            if delivered or timeout == 0 or self._watch is None and not self._is_active():
                return delivered
            slice_ = _WAIT_SLICE
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return 0
                slice_ = min(slice_, remaining)
            watch = self._watch
            if watch is None:
                # No descriptor to sleep on (not found after connecting).
                time.sleep(min(slice_, 0.001))
                woke = -1
                continue
            # A Ctrl-C interrupts this sleep; Python raises KeyboardInterrupt.
            # Once the peer has ended the connection no call can wait, so the
            # library may read whatever is left, whole or not.
            woke = watch.sleep(slice_, state == PARTIAL)
            guarded = woke != ENDED

    def _is_active(self) -> bool:
        handle = self._handle
        return handle is not None and not self._close_requested and \
            bool(lib.vorx_client_is_active(handle))

    def _drain(self, guarded: bool = True, arrived: bool = False) -> "tuple[int, int]":
        """Hands the library every unit that has arrived whole; returns the
        events delivered and NOTHING or PARTIAL for what is left. arrived:
        a wake-up has just reported bytes waiting."""
        start = self._delivered
        state = NOTHING
        handle = self._handle
        if handle is None or self._close_requested:
            return 0, state
        check = lib.vorx_client_check_for_event
        self._depth += 1
        try:
            # Only an error or a closing can end the connection; after one
            # the library is asked, since a call on a closed connection
            # would only be answered "Not active.".
            while self._pending is None and not self._close_requested:
                if self._may_have_closed:
                    if not lib.vorx_client_is_active(handle):
                        break
                    self._may_have_closed = False
                watch = self._watch
                unit = watch.take_unit(arrived) if watch is not None and guarded else UNKNOWN
                arrived = False
                if unit > 0:
                    check(handle)
                elif unit == UNKNOWN:
                    if not _lib.check_for_event_releasing(handle):
                        if self._watch is not None:
                            self._watch.library_ran_dry()
                        break
                else:
                    state = unit
                    break
        finally:
            self._leave()
        return self._delivered - start, state

    def _enter(self) -> None:
        self._depth += 1
        # A request or a disconnect can end the connection.
        self._may_have_closed = True

    def _leave(self) -> None:
        self._depth -= 1
        if self._depth > 0:
            return
        if self._may_have_closed and self._handle is not None and \
                not lib.vorx_client_is_active(self._handle):
            self._forget_socket()
        if self._close_requested:
            self._close_requested = False
            self.close()
        pending, self._pending = self._pending, None
        if pending is not None:
            raise pending

    def _call(self, function: Callable[[], Any]) -> Any:
        self._enter()
        try:
            return function()
        finally:
            self._leave()

    def _call_capturing(self, function: Callable[[], Any]) -> List[str]:
        # The library's error messages during the call, kept from the hooks.
        outer, self._captured = self._captured, []
        messages = self._captured
        try:
            self._call(function)
        finally:
            self._captured = outer
        return messages

    def _deliver(self, event: Event, hook: Callable[..., None], *args: Any) -> None:
        self._delivered += 1
        if self._iterating:
            self._queue.append(event)
        try:
            hook(*args)
        except BaseException as error:  # noqa: B902 - raised again after the library's call
            if self._pending is None:
                self._pending = error

    def _read_skeleton(self, h: int) -> Skeleton:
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
        # collected (and its handle freed).
        ref = weakref.ref(self)

        def shielded(callback: Callable[..., None]) -> Callable[..., None]:
            # Nothing may escape into the library: an exception (Ctrl-C
            # too) is kept and raised once the library's call has returned.
            def call(*args: Any) -> None:
                try:
                    callback(*args)
                except BaseException as error:  # noqa: B902
                    client = ref()
                    if client is not None and client._pending is None:
                        client._pending = error

            return call

        def on_error(_: object, message: Optional[bytes]) -> None:
            client = ref()
            if client is None:
                return
            client._may_have_closed = True
            text = _text(message)
            if client._captured is not None:
                client._captured.append(text)
                return
            client._deliver(Error(text), client.on_error, text)

        def on_established(_: object) -> None:
            client = ref()
            if client is not None:
                client._deliver(ConnectionEstablished(), client.on_connection_established)

        def on_closed(_: object) -> None:
            client = ref()
            if client is not None:
                client._may_have_closed = True
                client._forget_socket()
                client._deliver(ConnectionClosed(), client.on_connection_closed)

        def on_skeleton(_: object) -> None:
            client = ref()
            if client is None or client._handle is None:
                return
            skeleton = client._read_skeleton(client._handle)
            client._skeleton = skeleton
            client._deliver(SkeletonChanged(skeleton), client.on_skeleton_changed, skeleton)

        def on_line(_: object) -> None:
            client = ref()
            if client is not None and client._handle is not None:
                state = bool(lib.vorx_client_is_on_line(client._handle))
                client._deliver(OnLineChanged(state), client.on_on_line_changed, state)

        def on_streaming(_: object) -> None:
            client = ref()
            if client is not None and client._handle is not None:
                state = bool(lib.vorx_client_is_streaming(client._handle))
                client._deliver(StreamingChanged(state), client.on_streaming_changed, state)

        frombuffer, float32, empty = np.frombuffer, np.float32, np.zeros(0, np.float32)
        four_ints = ctypes.c_int * 4
        # The library fills the same storage frame after frame: a view of
        # it, made once per address and count, is copied out on each frame
        # (read only during the callback, while the address is valid).
        values_at: List[Any] = [0, 0, empty]
        timecode_at: List[Any] = [0, None]

        def on_frame(_: object, number: int, count: int, values: Optional[int], n_timecode: int,
                     timecode: Optional[int]) -> None:
            # The hot path: as little as it takes to hand a frame over (and
            # shielded inline, without a wrapper's call).
            client = ref()
            if client is None:
                return
            try:
                if values != values_at[0] or count != values_at[1]:
                    view = empty
                    if count > 0 and values:
                        raw: Any = (ctypes.c_float * count).from_address(values)
                        view = frombuffer(raw, float32)
                    values_at[:] = values, count, view
                data = values_at[2].copy()
                tc = None
                if n_timecode >= 4 and timecode:
                    if timecode != timecode_at[0]:
                        timecode_at[:] = timecode, four_ints.from_address(timecode)
                    parts = timecode_at[1]
                    if parts[0] != _NO_TIMECODE:
                        tc = (parts[0], parts[1], parts[2], parts[3])
                event = Frame(number, data, tc)
                client._delivered += 1
                if client._iterating:
                    client._queue.append(event)
                client.on_frame(event)
            except BaseException as error:  # noqa: B902 - raised again after the library's call
                if client._pending is None:
                    client._pending = error

        def on_mark(_: object, number: int, name: Optional[bytes]) -> None:
            client = ref()
            if client is not None:
                text = _text(name)
                client._deliver(Mark(number, text), client.on_mark, number, text)

        def on_attach(_: object, first: Optional[bytes], second: Optional[bytes]) -> None:
            client = ref()
            if client is not None:
                a, b = _text(first), _text(second)
                client._deliver(AttachJoint(a, b), client.on_attach_joint, a, b)

        def on_property(_: object, joint: Optional[bytes], name: Optional[bytes],
                        value: Optional[bytes]) -> None:
            client = ref()
            if client is not None:
                j, n, v = _text(joint), _text(name), _text(value)
                client._deliver(JointProperty(j, n, v), client.on_joint_property, j, n, v)

        c = _lib
        return [
            (lib.vorx_client_set_error_occurred_callback, c.ErrorOccurred(shielded(on_error))),
            (lib.vorx_client_set_connection_established_callback, c.NoArguments(shielded(on_established))),
            (lib.vorx_client_set_connection_closed_callback, c.NoArguments(shielded(on_closed))),
            (lib.vorx_client_set_skeleton_changed_callback, c.NoArguments(shielded(on_skeleton))),
            (lib.vorx_client_set_on_line_changed_callback, c.NoArguments(shielded(on_line))),
            (lib.vorx_client_set_streaming_changed_callback, c.NoArguments(shielded(on_streaming))),
            (lib.vorx_client_set_frame_received_callback, c.FrameReceived(on_frame)),
            (lib.vorx_client_set_mark_received_callback, c.MarkReceived(shielded(on_mark))),
            (lib.vorx_client_set_attach_joint_callback, c.AttachJoint(shielded(on_attach))),
            (lib.vorx_client_set_set_joint_property_value_callback, c.JointProperty(shielded(on_property))),
        ]
