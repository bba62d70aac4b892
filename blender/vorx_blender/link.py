"""The connection to the server, kept off Blender's main thread.

A link thread owns the client: it connects (with a time limit), waits for
what arrives and queues it. Blender's main thread, from a timer, only takes
what is already queued (``Link.take``), so nothing there ever waits on the
network. Requests go the other way through a queue of commands.
"""

from __future__ import annotations

import inspect
import threading
import time
from collections import deque
from typing import Any, Callable, Deque, List, Optional, Tuple

from . import vorx

# The longest the link thread waits before it looks at its commands again.
_SLICE = 0.05

# Frames kept for the main thread at most: seconds of a fast stream. Beyond
# it the oldest frames go (counted); state events and marks always stay.
MAX_QUEUED_FRAMES = 20000

# Queued items: (kind, ...) tuples.
#   ("established",) ("closed",) ("error", message) ("skeleton", skeleton)
#   ("on_line", bool) ("streaming", bool) ("mark", number, name)
#   ("frame", number, values, timecode, arrival)
Item = Tuple[Any, ...]

CONNECTING, OPEN, CLOSED = "connecting", "open", "closed"


def _connect_takes_timeout() -> bool:
    try:
        return "timeout" in inspect.signature(vorx.Client.connect).parameters
    except (TypeError, ValueError):
        return False


class _Client(vorx.Client):
    """A client whose hooks queue every event for the main thread."""

    def __init__(self, link: "Link") -> None:
        super().__init__()
        self._link = link

    def on_connection_established(self) -> None:
        self._link.established = True
        self._link._put(("established",))

    def on_connection_closed(self) -> None:
        self._link._put(("closed",))

    def on_error(self, message: str) -> None:
        self._link._put(("error", message))

    def on_skeleton_changed(self, skeleton: vorx.Skeleton) -> None:
        self._link._put(("skeleton", skeleton))

    def on_on_line_changed(self, on_line: bool) -> None:
        self._link._put(("on_line", on_line))

    def on_streaming_changed(self, streaming: bool) -> None:
        self._link._put(("streaming", streaming))

    def on_frame(self, frame: vorx.Frame) -> None:
        self._link._put_frame(("frame", frame.number, frame.values, frame.timecode, time.monotonic()))

    def on_mark(self, number: int, name: str) -> None:
        self._link._put(("mark", number, name))


class Link:
    """One connection attempt and, once open, the connection.

    ``phase`` is CONNECTING, OPEN or CLOSED; ``reason`` says why it closed
    (empty after a disconnect asked for). The main thread calls ``take``,
    ``request``, ``check_time_limit`` and ``close``; everything else runs on
    the link thread.
    """

    def __init__(self, host: str, timeout: float) -> None:
        self.host = host
        self.timeout = timeout
        self.phase = CONNECTING
        self.reason = ""
        self.frames_dropped = 0
        self.established = False
        self._deadline = time.monotonic() + timeout
        self._opened = 0.0
        self._items: Deque[Item] = deque()
        self._n_frames = 0
        self._lock = threading.Lock()
        self._commands: Deque[Callable[[vorx.Client], None]] = deque()
        self._stop = False
        self._client: Optional[vorx.Client] = None
        self._thread = threading.Thread(target=self._run, name="vorx link " + host, daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ main thread

    def take(self) -> List[Item]:
        """What has arrived so far, oldest first; never waits for more."""
        with self._lock:
            items = list(self._items)
            self._items.clear()
            self._n_frames = 0
        return items

    def request(self, command: Callable[[vorx.Client], None]) -> None:
        """Runs ``command(client)`` on the link thread once it is open;
        what it raises comes back as an error."""
        self._commands.append(command)

    def check_time_limit(self) -> bool:
        """Gives up a connect that has outlasted its limit, or a connection
        whose server has not sent its header within as long again; True if
        it did. The package's own limit normally ends a connect first; this
        one holds even where a connect cannot be interrupted."""
        now = time.monotonic()
        if self.phase == CONNECTING and now >= self._deadline + 1.0:
            self._give_up(f"no answer from {self.host} within {self.timeout:g} s")
            return True
        if self.phase == OPEN and not self.established and now >= self._opened + self.timeout:
            self._give_up(f"no header from {self.host} within {self.timeout:g} s")
            return True
        return False

    def close(self, reason: str = "") -> None:
        """Ends the link at once, whatever its phase: the thread closes the
        client within a slice and ends; a connect under way is abandoned."""
        self._give_up(reason)

    def join(self, seconds: float) -> bool:
        """Waits at most ``seconds`` for the thread to end; True if it has."""
        self._thread.join(seconds)
        return not self._thread.is_alive()

    @property
    def alive(self) -> bool:
        return self._thread.is_alive()

    def _give_up(self, reason: str) -> None:
        self._stop = True
        connecting = self.phase == CONNECTING
        if self.phase != CLOSED:
            self.phase = CLOSED
            self.reason = reason
        client = self._client
        if connecting and client is not None:
            # Ends a connect in progress where the package lets another
            # thread close a client; elsewhere the thread closes it itself.
            try:
                client.close()
            except Exception:  # noqa: BLE001 - the thread's own close follows
                pass

    # ------------------------------------------------------------ link thread

    def _put(self, item: Item) -> None:
        with self._lock:
            self._items.append(item)

    def _put_frame(self, item: Item) -> None:
        with self._lock:
            self._items.append(item)
            self._n_frames += 1
            if self._n_frames > MAX_QUEUED_FRAMES:
                self._drop_oldest_frame()

    def _drop_oldest_frame(self) -> None:
        for index, queued in enumerate(self._items):
            if queued[0] == "frame":
                del self._items[index]
                self._n_frames -= 1
                self.frames_dropped += 1
                return

    def _run(self) -> None:
        client: Optional[vorx.Client] = None
        try:
            client = _Client(self)
            self._client = client
            if self._stop:
                return
            if _connect_takes_timeout():
                client.connect(self.host, timeout=self.timeout)
            else:
                client.connect(self.host)
            if self._stop:
                return
            self._opened = time.monotonic()
            self.phase = OPEN
            while not self._stop and client.active:
                while self._commands and not self._stop:
                    command = self._commands.popleft()
                    try:
                        command(client)
                    except (vorx.VorxError, ValueError, TypeError) as error:
                        self._put(("error", str(error)))
                client.wait(_SLICE)
            if not self._stop:
                self._finish("the server closed the connection")
        except Exception as error:  # noqa: BLE001 - reported, never raised into Blender
            if not self._stop:
                self._finish(str(error) or type(error).__name__)
        finally:
            self._client = None
            if client is not None:
                try:
                    client.close()
                except Exception:  # noqa: BLE001
                    pass

    def _finish(self, reason: str) -> None:
        if self.phase != CLOSED:
            self.reason = reason
            self.phase = CLOSED
