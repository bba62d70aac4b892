"""vorxcore as a ctypes caller sees it: the event structure's layout, a frame
read in place, a request's status and message, the output taken in parts,
and the skeleton and sampler, with nothing but the standard library.

Usage: core_ctypes_test.py <path of libvorxcore>
Exit code 0 when every check holds, 1 otherwise (the failed check printed).
"""

import ctypes
import struct
import sys


class Event(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int32),
        ("number", ctypes.c_int32),
        ("mark_type", ctypes.c_int32),
        ("value_count", ctypes.c_int32),
        ("values", ctypes.POINTER(ctypes.c_float)),
        ("timecode", ctypes.c_int32 * 4),
        ("on_line", ctypes.c_int32),
        ("streaming", ctypes.c_int32),
        ("arrival_time", ctypes.c_double),
        ("texts", ctypes.c_char_p * 3),
    ]


FRAME, MARK, SKELETON = 9, 10, 4


def packet(body: bytes) -> bytes:
    return struct.pack(">H", len(body)) + body


def joint(name: bytes, channels: list, parent: bytes) -> bytes:
    record = name + b"\0" + b"zxy" + struct.pack(">H", len(channels))
    for axis, channel in zip(b"xyz", channels):
        record += b"r" + bytes([axis]) + struct.pack(">H", channel)
    record += struct.pack(">6f", 1, 2, 3, 4, 5, 6) + parent + b"\0"
    return struct.pack(">H", len(record)) + record


def main() -> int:
    lib = ctypes.CDLL(sys.argv[1])
    core_p = ctypes.c_void_p
    lib.vorx_core_create.restype = core_p
    lib.vorx_core_destroy.argtypes = [core_p]
    lib.vorx_core_connection_opened.argtypes = [core_p]
    lib.vorx_core_feed.argtypes = [core_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_double]
    lib.vorx_core_next_event.argtypes = [core_p, ctypes.POINTER(Event)]
    lib.vorx_core_output.argtypes = [core_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.vorx_core_output.restype = ctypes.c_size_t
    lib.vorx_core_consume_output.argtypes = [core_p, ctypes.c_size_t]
    lib.vorx_core_message.argtypes = [core_p]
    lib.vorx_core_message.restype = ctypes.c_char_p
    lib.vorx_core_connection_ended.argtypes = [core_p, ctypes.c_int]
    lib.vorx_core_begin_streaming.argtypes = [core_p]
    lib.vorx_core_send_start_mark.argtypes = [core_p, ctypes.c_int, ctypes.c_char_p]
    lib.vorx_core_joint_count.argtypes = [core_p]
    lib.vorx_core_joint_name.argtypes = [core_p, ctypes.c_int]
    lib.vorx_core_joint_name.restype = ctypes.c_char_p
    lib.vorx_core_joint_parents.argtypes = [core_p, ctypes.POINTER(ctypes.c_int32), ctypes.c_int]
    lib.vorx_core_set_sampling_enabled.argtypes = [core_p, ctypes.c_int]
    lib.vorx_core_sample.argtypes = [core_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int,
                                     ctypes.c_double]
    diagnostic_type = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
    lib.vorx_core_set_diagnostic_callback.argtypes = [core_p, diagnostic_type, ctypes.c_void_p]

    failures = []

    def check(condition: bool, what: str) -> None:
        if not condition:
            failures.append(what)

    check(ctypes.sizeof(Event) == 80, f"the event is 80 bytes, not {ctypes.sizeof(Event)}")
    check(Event.arrival_time.offset == 48 and Event.texts.offset == 56, "the event's layout")
    check(lib.vorx_core_abi_version() == 1, "ABI version 1")

    core = lib.vorx_core_create()
    lines = []
    on_line = diagnostic_type(lambda _, line: lines.append(line))
    lib.vorx_core_set_diagnostic_callback(core, on_line, None)
    check(lib.vorx_core_connection_opened(core) == 0, "opened")
    skeleton = packet(b"a" + struct.pack(">HH", 6, 2) + joint(b"hips", [0, 1, 2], b"")
                      + joint(b"chest", [3, 4, 5], b"hips") + struct.pack(">H", 2))
    stream = (b"vorx" + skeleton + packet(b"1") + packet(b"b")
              + packet(b"f" + struct.pack(">i6fB4B", 7, 0.5, 1, 2, 3, 4, 5, 4, 1, 2, 3, 4))
              + packet(b"m" + b"s" + struct.pack(">i", 3) + b"take\0") + packet(b"?"))
    # Cut in two in the middle of the frame.
    cut = len(stream) - 20
    check(lib.vorx_core_feed(core, stream[:cut], cut, 10.0) == 0, "fed")
    events = []
    event = Event()
    while lib.vorx_core_next_event(core, ctypes.byref(event)):
        events.append(event.type)
        if event.type == SKELETON:
            check(lib.vorx_core_joint_count(core) == 2, "two joints")
            check(lib.vorx_core_joint_name(core, 1) == b"chest", "the second joint's name")
            parents = (ctypes.c_int32 * 2)()
            lib.vorx_core_joint_parents(core, parents, 2)
            check(list(parents) == [-1, 0], f"parents {list(parents)}")
    check(events == [1, SKELETON, 5, 6], f"events before the cut {events}")
    lib.vorx_core_set_sampling_enabled(core, 1)
    rest = stream[cut:]
    check(lib.vorx_core_feed(core, rest, len(rest), 10.5) == 0, "fed the rest")
    check(lib.vorx_core_next_event(core, ctypes.byref(event)) == 1, "a frame")
    check(event.type == FRAME and event.number == 7, "frame 7")
    check([event.values[i] for i in range(event.value_count)] == [0.5, 1, 2, 3, 4, 5],
          "the frame's values read in place")
    check(list(event.timecode) == [1, 2, 3, 4], "the timecode")
    check(event.arrival_time == 10.5 and event.streaming == 1, "arrival time and state")
    sampled = (ctypes.c_float * 6)()
    check(lib.vorx_core_sample(core, sampled, 6, 0.0) == 6 and sampled[0] == 0.5, "a sample")
    check(lib.vorx_core_next_event(core, ctypes.byref(event)) == 1, "a mark")
    check(event.type == MARK and event.texts[0] == b"take" and event.number == 3, "the mark")
    check(lib.vorx_core_next_event(core, ctypes.byref(event)) == 0, "no more events")
    check(lines == [b"VORXClient: Unknown packet type: ?"], f"diagnostics {lines}")

    check(lib.vorx_core_begin_streaming(core) == 0, "begin streaming")
    check(lib.vorx_core_send_start_mark(core, 1, b"x" * 70000) == 2, "a mark too long")
    check(b"65535" in lib.vorx_core_message(core), "the refusal's message")
    first = ctypes.c_void_p()
    n = lib.vorx_core_output(core, ctypes.byref(first))
    check(ctypes.string_at(first, n) == b"\0\1b", "the output")
    lib.vorx_core_consume_output(core, n)
    check(lib.vorx_core_output(core, ctypes.byref(first)) == 0, "the output taken")

    check(lib.vorx_core_connection_ended(core, 1) == 0, "ended")
    check(lib.vorx_core_next_event(core, ctypes.byref(event)) == 1 and event.type == 2, "closed")
    check(lib.vorx_core_send_start_mark(core, 1, b"m") == 1, "a mark when closed")
    check(lib.vorx_core_message(core) == b"Server is not on-line.", "the state's message")
    lib.vorx_core_destroy(core)

    for failure in failures:
        print(f"core_ctypes_test: failed: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
