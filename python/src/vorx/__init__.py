"""Python client of the VORX motion-capture streaming SDK.

A :class:`Client` connects to a server on port 4161 and delivers its events:
state changes, the :class:`Skeleton`, frames of channel values as numpy
``float32`` arrays, marks and joint requests. The package owns the socket
and hands what arrives to the protocol core (vorxcore), a native library that
parses it without waiting. Hooks run inside the client's own calls, from any
thread. :func:`wait` waits on several clients at once.
"""

try:
    import numpy  # noqa: F401
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "vorx needs numpy. On Debian: apt-get install python3-numpy, and make the virtual "
        "environment with --system-site-packages so that it sees it"
    ) from _error

from ._client import Client, wait  # noqa: E402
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
    Timecode,
    VorxError,
)
from ._recording import Recording
from ._skeleton import Joint, Skeleton, Transform

__version__ = "1.0.0"

__all__ = [
    "AttachJoint",
    "Client",
    "ConnectError",
    "ConnectionClosed",
    "ConnectionEstablished",
    "Error",
    "Event",
    "Frame",
    "FramesDropped",
    "Joint",
    "JointProperty",
    "Mark",
    "MarksDropped",
    "OnLineChanged",
    "Recording",
    "Skeleton",
    "SkeletonChanged",
    "StateError",
    "StreamingChanged",
    "Timecode",
    "Transform",
    "VorxError",
    "wait",
]
