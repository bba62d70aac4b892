"""Every ctypes declaration of the protocol core (vorxcore.h), in one place.

The core is a shared library travelling inside the package folder; it does
no I/O (the package owns the socket) and never waits, so its calls keep the
interpreter lock. Strings cross as bytes.
"""

from __future__ import annotations

import ctypes
import os
import sys
from ctypes import CFUNCTYPE, POINTER, c_char_p, c_double, c_float, c_int, c_int32, c_size_t, c_void_p

ABI_VERSION = 1


def library_names(platform: str = sys.platform) -> tuple:
    """The file names the core may have here, most likely first (the one
    platform-specific piece of the package)."""
    if platform.startswith(("win", "cygwin", "msys")):
        return ("vorxcore.dll", "libvorxcore.dll")
    if platform == "darwin":
        return ("libvorxcore.dylib",)
    return ("libvorxcore.so",)


def _load() -> ctypes.CDLL:
    folder = os.path.dirname(os.path.abspath(__file__))
    errors = []
    for name in library_names():
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        try:
            return ctypes.PyDLL(path)
        except OSError as error:
            errors.append(f"{path}: {error}")
    raise ImportError(
        f"vorx: cannot load the protocol core ({' or '.join(library_names())}) from {folder}"
        + (f" ({'; '.join(errors)})" if errors else "")
        + ". Reinstall the package (python3 -m pip install --no-build-isolation ./python) "
        "so that it carries its native library."
    )


class CoreEvent(ctypes.Structure):
    """VorxCoreEvent."""

    _fields_ = [
        ("type", c_int32),
        ("number", c_int32),
        ("mark_type", c_int32),
        ("value_count", c_int32),
        ("values", c_void_p),
        ("timecode", c_int32 * 4),
        ("on_line", c_int32),
        ("streaming", c_int32),
        ("arrival_time", c_double),
        ("texts", c_char_p * 3),
    ]


# VorxCoreEventType
NO_EVENT, ESTABLISHED, CLOSED, ERROR, SKELETON, ON_LINE, STREAMING, ATTACH, PROPERTY, FRAME, MARK = range(11)
# VorxCoreStatus
OK, WRONG_STATE, REFUSED, BAD_ARGUMENT = range(4)
# VorxCoreEnd
END_CLOSED, END_FAILED = 0, 1
# VorxCoreMarkType
START_MARK, END_MARK = 1, 2
NO_TIMECODE = 255

# VORX axes and transform types as the accessors give them.
AXES = "xyz"
TRANSFORM_TYPES = ("translation", "rotation")

DiagnosticCallback = CFUNCTYPE(None, c_void_p, c_char_p)

lib = _load()

_P = c_void_p
_signatures = {
    "vorx_core_create": (_P, []),
    "vorx_core_destroy": (None, [_P]),
    "vorx_core_abi_version": (c_int, []),
    "vorx_core_set_diagnostic_callback": (None, [_P, DiagnosticCallback, _P]),
    "vorx_core_connection_opened": (c_int, [_P]),
    "vorx_core_feed": (c_int, [_P, _P, c_size_t, c_double]),
    "vorx_core_connection_ended": (c_int, [_P, c_int]),
    "vorx_core_disconnect": (None, [_P]),
    "vorx_core_next_event": (c_int, [_P, POINTER(CoreEvent)]),
    "vorx_core_output": (c_size_t, [_P, POINTER(c_void_p)]),
    "vorx_core_consume_output": (None, [_P, c_size_t]),
    "vorx_core_message": (c_char_p, [_P]),
    "vorx_core_is_active": (c_int, [_P]),
    "vorx_core_is_connected": (c_int, [_P]),
    "vorx_core_is_on_line": (c_int, [_P]),
    "vorx_core_is_streaming": (c_int, [_P]),
    "vorx_core_begin_streaming": (c_int, [_P]),
    "vorx_core_end_streaming": (c_int, [_P]),
    "vorx_core_send_start_mark": (c_int, [_P, c_int, c_char_p]),
    "vorx_core_send_end_mark": (c_int, [_P, c_int, c_char_p]),
    "vorx_core_joint_attached": (c_int, [_P, c_char_p, c_char_p]),
    "vorx_core_channel_count": (c_int, [_P]),
    "vorx_core_joint_count": (c_int, [_P]),
    "vorx_core_joint_name": (c_char_p, [_P, c_int]),
    "vorx_core_joint_parent_name": (c_char_p, [_P, c_int]),
    "vorx_core_joint_parent": (c_int, [_P, c_int]),
    "vorx_core_joint_rotation_order": (c_int, [_P, c_int, POINTER(c_int32)]),
    "vorx_core_joint_transform_count": (c_int, [_P, c_int]),
    "vorx_core_joint_transform": (c_int, [_P, c_int, c_int, POINTER(c_int32), POINTER(c_int32),
                                          POINTER(c_int32)]),
    "vorx_core_joint_base_translation": (c_int, [_P, c_int, POINTER(c_float)]),
    "vorx_core_joint_base_rotation": (c_int, [_P, c_int, POINTER(c_float)]),
    "vorx_core_set_sampling_enabled": (None, [_P, c_int]),
    "vorx_core_sample_channel_count": (c_int, [_P]),
    "vorx_core_sample": (c_int, [_P, _P, c_int, c_double]),
}

for _name, (_restype, _argtypes) in _signatures.items():
    _function = getattr(lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes

if lib.vorx_core_abi_version() != ABI_VERSION:
    raise ImportError(f"vorx: the protocol core carried here has interface version "
                      f"{lib.vorx_core_abi_version()}, the package needs {ABI_VERSION}; reinstall the package")

# The call made for each packet, without the argtypes' conversion: the
# core goes as a c_void_p and the event by a byref made once.
next_event = ctypes.PyDLL(lib._name).vorx_core_next_event
next_event.restype = c_int
