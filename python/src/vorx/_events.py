"""Errors and the immutable event objects that a client delivers."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, NamedTuple, Optional, Tuple, Union

import numpy as np

if TYPE_CHECKING:
    from ._skeleton import Skeleton

Timecode = Tuple[int, int, int, int]
"""A frame's timecode: hours, minutes, seconds, frames."""


class VorxError(Exception):
    """Base class of every error this package raises on its own."""


class ConnectError(VorxError, OSError):
    """A connection could not be opened; the message is the library's."""


class StateError(VorxError):
    """A request was made in a state that does not allow it; nothing was sent.

    The message is the library's own, for example ``"Server is not on-line."``.
    """


@dataclass(frozen=True)
class ConnectionEstablished:
    """The server's header has arrived: the connection is usable."""


@dataclass(frozen=True)
class ConnectionClosed:
    """The connection has closed; it is the last event of a connection."""


@dataclass(frozen=True)
class Error:
    """The library reported an error, with its message."""

    message: str


@dataclass(frozen=True)
class SkeletonChanged:
    """A complete skeleton has arrived; later frames follow its channels."""

    skeleton: "Skeleton"


@dataclass(frozen=True)
class OnLineChanged:
    """The server went on-line (``on_line`` true) or off-line."""

    on_line: bool


@dataclass(frozen=True)
class StreamingChanged:
    """Streaming began (``streaming`` true) or ended."""

    streaming: bool


class Frame(NamedTuple):
    """One frame of channel values.

    ``values`` is a ``float32`` array of shape ``(n_channels,)`` owned by the
    event (keep it as long as you like); translations in the server's units,
    rotations in degrees. ``timecode`` is ``None`` or
    ``(hours, minutes, seconds, frames)``. ``received`` is when the frame
    arrived, in seconds of ``time.monotonic()`` (the kernel's receive time of
    its bytes). A named tuple, the cheapest immutable object to make on each
    frame; frames compare by identity.
    """

    number: int
    values: np.ndarray
    timecode: Optional[Timecode]
    received: float = 0.0

    def __eq__(self, other: object) -> bool:
        return self is other

    def __ne__(self, other: object) -> bool:
        return self is not other

    def __hash__(self) -> int:
        return object.__hash__(self)


@dataclass(frozen=True)
class FramesDropped:
    """``count`` frames were dropped here, the oldest of a full queue (see
    ``Client(max_queued=...)``); the program was too slow to take them."""

    count: int


@dataclass(frozen=True)
class MarksDropped:
    """``count`` marks were dropped here, the oldest of a queue that held
    no more frames to drop and was still over ``Client(max_queued_bytes=...)``
    (a flood of marks that the program did not take)."""

    count: int


@dataclass(frozen=True)
class Mark:
    """A start or end mark with its number and name, sent by the server."""

    number: int
    name: str


@dataclass(frozen=True)
class AttachJoint:
    """The server asks to attach joint ``second`` to joint ``first``."""

    first: str
    second: str


@dataclass(frozen=True)
class JointProperty:
    """The server sets the property ``name`` of ``joint`` to ``value``."""

    joint: str
    name: str
    value: str


Event = Union[
    ConnectionEstablished,
    ConnectionClosed,
    Error,
    SkeletonChanged,
    OnLineChanged,
    StreamingChanged,
    Frame,
    FramesDropped,
    MarksDropped,
    Mark,
    AttachJoint,
    JointProperty,
]
"""Any of the event classes."""
