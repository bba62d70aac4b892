"""Every ctypes declaration, in one place: the C interface (vorxclient_c.h)
and the package's native relay (native/vorx_relay.c).

Both shared libraries travel inside the package folder; they are loaded
once, on import. Strings cross as UTF-8 bytes.
"""

from __future__ import annotations

import ctypes
import os
from ctypes import CFUNCTYPE, POINTER, c_char_p, c_float, c_int, c_void_p

LIBRARY_NAME = "libvorxclientsdk_c.so"

ErrorOccurred = CFUNCTYPE(None, c_void_p, c_char_p)
NoArguments = CFUNCTYPE(None, c_void_p)  # established, closed, skeleton, on-line, streaming
AttachJoint = CFUNCTYPE(None, c_void_p, c_char_p, c_char_p)
JointProperty = CFUNCTYPE(None, c_void_p, c_char_p, c_char_p, c_char_p)
# values and timecode stay raw addresses: the receiver copies exactly what it needs.
FrameReceived = CFUNCTYPE(None, c_void_p, c_int, c_int, c_void_p, c_int, c_void_p)
MarkReceived = CFUNCTYPE(None, c_void_p, c_int, c_char_p)


def _load(kind: type, name: str = LIBRARY_NAME) -> ctypes.CDLL:
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    try:
        return kind(path)  # type: ignore[no-any-return]
    except OSError as error:
        raise ImportError(
            f"vorx: cannot load {path}: {error}. "
            "Reinstall the package (python3 -m pip install --no-build-isolation ./python) "
            "so that it carries its native libraries."
        ) from error


# Calls keep the interpreter lock: they return at once (the package hands
# the library only whole packets), and two hand-overs of the lock on each
# frame's way to its hook would cost more than the call. Connecting, which
# may wait for a peer, lets other threads run.
lib = _load(ctypes.PyDLL)
_releasing = _load(ctypes.CDLL)
_RELEASING = ("vorx_client_connect_to",)

_signatures = {
    "vorx_create_client": (c_int, [c_void_p]),
    "vorx_client_destroy": (None, [c_int]),
    "vorx_client_connect_to": (c_int, [c_int, c_char_p]),
    "vorx_client_disconnect": (None, [c_int]),
    "vorx_client_is_active": (c_int, [c_int]),
    "vorx_client_is_connected": (c_int, [c_int]),
    "vorx_client_is_on_line": (c_int, [c_int]),
    "vorx_client_is_streaming": (c_int, [c_int]),
    "vorx_client_check_for_event": (c_int, [c_int]),
    "vorx_client_wait_for_event": (None, [c_int]),
    "vorx_client_begin_streaming": (None, [c_int]),
    "vorx_client_end_streaming": (None, [c_int]),
    "vorx_client_send_start_mark": (None, [c_int, c_int, c_char_p]),
    "vorx_client_send_end_mark": (None, [c_int, c_int, c_char_p]),
    "vorx_client_joint_attached": (None, [c_int, c_char_p, c_char_p]),
    "vorx_client_set_sampling_enabled": (None, [c_int, c_int]),
    "vorx_client_sample_channel_count": (c_int, [c_int]),
    "vorx_client_sample": (c_int, [c_int, c_void_p, c_int, c_float]),
    "vorx_client_set_error_occurred_callback": (None, [c_int, ErrorOccurred]),
    "vorx_client_set_connection_established_callback": (None, [c_int, NoArguments]),
    "vorx_client_set_connection_closed_callback": (None, [c_int, NoArguments]),
    "vorx_client_set_skeleton_changed_callback": (None, [c_int, NoArguments]),
    "vorx_client_set_attach_joint_callback": (None, [c_int, AttachJoint]),
    "vorx_client_set_set_joint_property_value_callback": (None, [c_int, JointProperty]),
    "vorx_client_set_on_line_changed_callback": (None, [c_int, NoArguments]),
    "vorx_client_set_streaming_changed_callback": (None, [c_int, NoArguments]),
    "vorx_client_set_frame_received_callback": (None, [c_int, FrameReceived]),
    "vorx_client_set_mark_received_callback": (None, [c_int, MarkReceived]),
    "vorx_client_get_channel_count": (c_int, [c_int]),
    "vorx_client_get_joint_count": (c_int, [c_int]),
    "vorx_client_get_joint_name": (c_char_p, [c_int, c_int]),
    "vorx_client_get_parent_joint_name": (c_char_p, [c_int, c_int]),
    "vorx_client_get_joint_rotation_order": (None, [c_int, c_int, POINTER(c_int)]),
    "vorx_client_get_joint_transform_count": (c_int, [c_int, c_int]),
    "vorx_client_get_joint_transform_type": (c_int, [c_int, c_int, c_int]),
    "vorx_client_get_joint_transform_axis": (c_int, [c_int, c_int, c_int]),
    "vorx_client_get_joint_transform_channel_number": (c_int, [c_int, c_int, c_int]),
    "vorx_client_get_joint_base_translation": (None, [c_int, c_int, POINTER(c_float)]),
    "vorx_client_get_joint_base_rotation": (None, [c_int, c_int, POINTER(c_float)]),
}

for _name, (_restype, _argtypes) in _signatures.items():
    _function = getattr(_releasing if _name in _RELEASING else lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes
    setattr(lib, _name, _function)

# The call made for each packet, without the argtypes' conversion (the
# handle, a Python int, goes as a C int all the same).
check_for_event = lib["vorx_client_check_for_event"]
check_for_event.restype = c_int

# VORXAxis and VORXTransformType
AXES = "xyz"
TRANSFORM_TYPES = ("translation", "rotation")

# ------------------------------------------------------------ the relay

# The package's own native code (native/vorx_relay.c): a frame's way from
# the server's socket through the library into the package's queue.
RELAY_NAME = "_vorxrelay.so"
relay = _load(ctypes.PyDLL, RELAY_NAME)


class RelayHead(ctypes.Structure):
    """The start of struct vorx_relay."""

    _fields_ = [
        ("server", ctypes.c_int32),
        ("pair", ctypes.c_int32),
        ("handle", ctypes.c_int32),
        ("stamped", ctypes.c_int32),
        ("header_done", ctypes.c_int32),
        ("server_ended", ctypes.c_int32),
        ("stop", ctypes.c_int32),
        ("units", ctypes.c_int32),
        ("begin", ctypes.c_uint32),
        ("end", ctypes.c_uint32),
        ("stamp", ctypes.c_double),
        ("check", c_void_p),
        ("frames", c_void_p),
    ]


class FramesHead(ctypes.Structure):
    """struct vorx_frames: the frames the library reported since they were
    last taken, their records after it (FRAME_HEAD, then count float32s)."""

    _fields_ = [
        ("count", ctypes.c_uint32),
        ("used", ctypes.c_uint32),
        ("lost", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


FRAME_HEAD = "=6i"  # number, count, hours (255: no timecode), minutes, seconds, frames

for _name, (_restype, _argtypes) in {
    "vorx_relay_head_size": (ctypes.c_size_t, []),
    "vorx_frames_capacity": (ctypes.c_size_t, []),
    "vorx_frames_new": (c_void_p, []),
    "vorx_frames_free": (None, [c_void_p]),
    "vorx_relay_new": (c_void_p, [c_int, c_int, c_int, c_int, c_void_p, c_void_p]),
    "vorx_relay_free": (None, [c_void_p]),
    "vorx_relay_pump": (c_int, None),
    "vorx_relay_check": (c_int, None),
}.items():
    _function = getattr(relay, _name)
    _function.restype = _restype
    if _argtypes is not None:
        _function.argtypes = _argtypes

if relay.vorx_relay_head_size() != ctypes.sizeof(RelayHead):
    raise ImportError(f"vorx: {RELAY_NAME} does not match this package; reinstall the package")
FRAMES_CAPACITY = relay.vorx_frames_capacity()
frames_new, frames_free = relay.vorx_frames_new, relay.vorx_frames_free
relay_new, relay_free = relay.vorx_relay_new, relay.vorx_relay_free
# Called with the relay's c_void_p: no conversion of arguments on each frame.
relay_pump, relay_check = relay.vorx_relay_pump, relay.vorx_relay_check
CHECK_FOR_EVENT = ctypes.cast(check_for_event, c_void_p).value
# The library's frame callback, kept by the native code.
FRAME_COLLECTOR = FrameReceived(ctypes.cast(relay.vorx_relay_frame, c_void_p).value)
