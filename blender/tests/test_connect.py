"""Connecting never holds Blender: a host that does not answer gives up
within the time limit, a refused one at once, and Disconnect ends a
connect under way."""

import socket
import sys
import time
from pathlib import Path

import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from common import check  # noqa: E402


def silent_listener():
    """A listener of this process's own whose backlog is full: the kernel
    drops further SYNs, as a host that does not answer does."""
    address = common.next_address()
    listener = socket.socket()
    listener.bind((address, 4161))
    listener.listen(0)
    fillers = []
    for _ in range(16):
        probe = socket.socket()
        probe.settimeout(2.0)
        try:
            probe.connect((address, 4161))
        except socket.timeout:
            probe.close()
            return address, listener, fillers
        fillers.append(probe)
    raise AssertionError("the listener's backlog did not fill")


def connect_returns_at_once(address):
    start = time.monotonic()
    check(bpy.ops.vorx.connect(host=address) == {"FINISHED"}, "connect starts")
    took = time.monotonic() - start
    check(took < 5.0, f"the operator returns while connecting, not after {took:.1f} s")
    check(bpy.context.scene.vorx.host == address, "the host is kept in the scene's settings")


def main():
    addon = common.install_addon()
    scene = bpy.context.scene
    check(abs(scene.vorx.timeout - 5.0) < 1e-6, "the time limit is 5 s by default")

    address, listener, fillers = silent_listener()
    scene.vorx.timeout = 1.0
    start = time.monotonic()
    connect_returns_at_once(address)
    check(addon.status()["phase"] == "connecting", "connecting")
    # update() returns at once while the connect waits.
    for _ in range(20):
        before = time.monotonic()
        check(addon.update() == 0, "nothing arrives")
        check(time.monotonic() - before < 5.0, "update does not wait for the connect")
    common.pump_until(addon, lambda: addon.status()["phase"] == "closed", "giving up")
    took = time.monotonic() - start
    check(0.9 <= took < 1.0 + 30.0, f"gave up after {took:.2f} s with a 1 s limit")
    error = addon.status()["error"]
    check("1 s" in error or "time" in error.lower(), f"the reason names the limit: {error!r}")
    check(not addon.is_timer_registered(), "no timer once it gave up")

    # Disconnect while connecting: at once, and nothing comes of the attempt.
    scene.vorx.timeout = 30.0
    connect_returns_at_once(address)
    start = time.monotonic()
    check(bpy.ops.vorx.disconnect() == {"FINISHED"}, "disconnect")
    check(time.monotonic() - start < 5.0, "disconnect does not wait for the connect")
    check(addon.status()["phase"] == "closed" and not addon.is_timer_registered(), "closed, no timer")
    check(addon.update() == 0, "nothing more to handle")
    listener.close()
    for probe in fillers:
        probe.close()
    common.only_the_main_thread()

    # A server that takes the connection but never sends its header.
    mute = socket.socket()
    mute_address = common.next_address()
    mute.bind((mute_address, 4161))
    mute.listen(8)
    scene.vorx.timeout = 1.0
    start = time.monotonic()
    connect_returns_at_once(mute_address)
    common.pump_until(addon, lambda: addon.status()["phase"] == "closed", "giving up on the header")
    took = time.monotonic() - start
    check(0.9 <= took < 1.0 + 30.0, f"gave up after {took:.2f} s with a 1 s limit")
    check("no header" in addon.status()["error"], f"the reason: {addon.status()['error']!r}")
    mute.close()
    common.only_the_main_thread()

    # Nobody listening: refused, with the library's reason.
    refused = common.next_address()
    connect_returns_at_once(refused)
    common.pump_until(addon, lambda: addon.status()["phase"] == "closed", "refusal")
    check("refused" in addon.status()["error"].lower(), f"the reason: {addon.status()['error']!r}")

    # Requests without a connection are refused with a reason, not a traceback.
    for op, kwargs in ((bpy.ops.vorx.streaming, {"action": "BEGIN"}), (bpy.ops.vorx.mark, {"name": "m"}),
                       (bpy.ops.vorx.create_armature, {}), (bpy.ops.vorx.record, {"action": "START"})):
        try:
            result = op(**kwargs)
        except RuntimeError as error:  # an operator's ERROR report, as Blender raises it in scripts
            result = str(error)
        check(result != {"FINISHED"} and "VORX" in str(result), f"{op.idname()} without a connection: {result}")
    common.done("connect")


main()
