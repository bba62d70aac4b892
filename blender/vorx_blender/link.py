"""The connection to the server, driven from Blender's main thread only.

Blender does not support Python threads that run while it does: one that
holds the interpreter lock at the wrong moment crashes it. So no thread of
the add-on or of the package runs in the background: the timer calls
``Link.take``, which reads only what has already arrived (``poll``).

Connecting must not hold the interface either: the package's
``begin_connect`` starts the connect without waiting, and each timer call
looks once whether it is done (``connect_done``), until it is open, refused
or out of time.
"""

from __future__ import annotations

import time
from collections import deque
from typing import Any, Callable, Deque, List, Optional, Tuple

from . import vorx

# Queued items: (kind, ...) tuples.
#   ("established",) ("closed",) ("error", message) ("skeleton", skeleton)
#   ("on_line", bool) ("streaming", bool) ("mark", number, name)
#   ("frame", number, values, timecode, arrival)
Item = Tuple[Any, ...]

CONNECTING, OPEN, CLOSED = "connecting", "open", "closed"


class _Client(vorx.Client):
    """A client whose hooks queue every event for the add-on, and that
    reads only inside its own calls."""

    background_reader = False

    def __init__(self, link: "Link") -> None:
        super().__init__()
        self._link = link

    def on_connection_established(self) -> None:
        self._link.established = True
        self._link._items.append(("established",))

    def on_connection_closed(self) -> None:
        self._link._items.append(("closed",))

    def on_error(self, message: str) -> None:
        self._link._items.append(("error", message))

    def on_skeleton_changed(self, skeleton: vorx.Skeleton) -> None:
        self._link._items.append(("skeleton", skeleton))

    def on_on_line_changed(self, on_line: bool) -> None:
        self._link._items.append(("on_line", on_line))

    def on_streaming_changed(self, streaming: bool) -> None:
        self._link._items.append(("streaming", streaming))

    def on_frame(self, frame: vorx.Frame) -> None:
        arrival = getattr(frame, "received", None)
        self._link._items.append(("frame", frame.number, frame.values, frame.timecode,
                                  arrival if arrival is not None else time.monotonic()))

    def on_mark(self, number: int, name: str) -> None:
        self._link._items.append(("mark", number, name))


class Link:
    """One connection attempt and, once open, the connection.

    ``phase`` is CONNECTING, OPEN or CLOSED; ``reason`` says why it closed
    (empty after a disconnect asked for). Every call returns at once.
    """

    def __init__(self, host: str, timeout: float) -> None:
        self.host = host
        self.timeout = timeout
        self.phase = CONNECTING
        self.reason = ""
        self.established = False
        self._items: List[Item] = []
        self._client: Optional[_Client] = _Client(self)
        try:
            self._client.begin_connect(host, timeout=timeout)
        except (vorx.VorxError, ValueError, TypeError) as error:
            self._fail(str(error))

    def take(self) -> List[Item]:
        """Moves the connection on and returns what has arrived since the
        last call, oldest first; never waits."""
        try:
            if self.phase == CONNECTING:
                self._advance_connect()
            elif self.phase == OPEN:
                client = self._client
                if client is not None:
                    client.poll()
                    if not client.active:
                        self._fail("the server closed the connection")
                    elif not self.established and time.monotonic() >= self._opened + self.timeout:
                        self._fail(f"no header from {self.host} within {self.timeout:g} s")
        except Exception as error:  # noqa: BLE001 - reported, never raised into Blender
            self._fail(str(error) or type(error).__name__)
        items, self._items = self._items, []
        return items

    def request(self, command: Callable[[vorx.Client], None]) -> None:
        """Runs ``command(client)`` now; what it raises comes back as an error."""
        if self.phase != OPEN or self._client is None:
            self._items.append(("error", "not connected"))
            return
        try:
            command(self._client)
        except (vorx.VorxError, ValueError, TypeError) as error:
            self._items.append(("error", str(error)))

    def close(self, reason: str = "") -> None:
        """Ends the link at once, whatever its phase."""
        if self.phase != CLOSED:
            self.phase = CLOSED
            self.reason = reason
        client, self._client = self._client, None
        if client is not None:
            try:
                client.close()
            except Exception:  # noqa: BLE001 - closing is best effort
                pass

    def _advance_connect(self) -> None:
        client = self._client
        if client is None:
            return
        try:
            if not client.connect_done():
                return
        except vorx.ConnectError as error:
            self._fail(str(error))
            return
        self._opened = time.monotonic()
        self.phase = OPEN

    def _fail(self, reason: str) -> None:
        self.close(reason)


class RateMeter:
    """Frames received a second, counted against the main thread's own
    clock at each of its ticks, over at least ``window`` seconds.

    A main thread that Blender blocks (a save, a render) reads the frames
    that queued up meanwhile all at once; counted by when they were read
    they would make a rate many times the stream's. Counted here they spread
    over the ticks around the block, whose span holds them."""

    def __init__(self, window: float = 2.0) -> None:
        self.window = window
        self.count = 0
        self._ticks: Deque[Tuple[float, int]] = deque()

    def add(self, frames: int = 1) -> None:
        self.count += frames

    def tick(self, now: float) -> None:
        """Notes the count at ``now`` (seconds on a monotonic clock)."""
        self._ticks.append((now, self.count))
        # The newest tick at least a window old stays: the span runs from it.
        while len(self._ticks) > 2 and self._ticks[1][0] <= now - self.window:
            self._ticks.popleft()

    def clear(self) -> None:
        self.count = 0
        self._ticks.clear()

    def rate(self) -> float:
        """Frames a second over the span of the ticks kept; 0 before two."""
        if len(self._ticks) < 2:
            return 0.0
        (t0, c0), (t1, c1) = self._ticks[0], self._ticks[-1]
        return (c1 - c0) / (t1 - t0) if t1 > t0 else 0.0
