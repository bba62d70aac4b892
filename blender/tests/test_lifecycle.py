"""Install, disable, close the file, quit: the zip installs into a fresh
profile; disabling or closing the file while streaming leaves no timer,
thread or handler behind; quitting while streaming ends cleanly."""

import sys
from pathlib import Path

import addon_utils
import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from common import check  # noqa: E402


def stream(addon, address):
    bpy.ops.vorx.connect(host=address)
    first = [-1]
    common.pump_until(addon, lambda: addon.status()["frame"] >= 0 and first.__setitem__(0, addon.status()["frame"]) is None,
                      "a frame")
    common.pump_until(addon, lambda: addon.status()["frame"] != first[0], "another frame")
    check(addon.is_timer_registered(), "the timer runs while connected")
    common.only_the_main_thread()


def main():
    addon = common.install_addon()
    info = addon.bl_info
    check(info["blender"] == (3, 4, 0), "serves Blender from 3.4")
    manifest = (Path(addon.__file__).parent / "blender_manifest.toml").read_text()
    check('blender_version_min = "4.2.0"' in manifest and 'id = "vorx_blender"' in manifest,
          "the extension manifest for 4.2 and later is inside")
    package = Path(addon.__file__).parent / "vorx"
    check(any((package / name).is_file() for name in addon.vorx._lib.library_names()),
          "the protocol core for this platform is inside")
    check(addon.vorx.__file__.startswith(str(Path(addon.__file__).parent)), "the package inside is the one used")
    scene = bpy.context.scene
    check({"host", "armature", "live", "scale", "timeout"} <= set(scene.vorx.bl_rna.properties.keys()),
          "the scene's settings")
    for name in ("connect", "disconnect", "create_armature", "record", "streaming", "match_bones"):
        check(hasattr(bpy.ops.vorx, name) and getattr(bpy.ops.vorx, name).poll() is not None, f"vorx.{name}")

    address = common.start_sim("--bvh", str(common.CLIP))

    # Disabling while streaming.
    stream(addon, address)
    tick = addon._tick
    check(bpy.ops.preferences.addon_disable(module="vorx_blender") == {"FINISHED"}, "disable")
    check(not bpy.app.timers.is_registered(tick), "no timer after disabling")
    check(not hasattr(bpy.types.Scene, "vorx"), "the settings go with the add-on")
    check(all(getattr(h, "__module__", "").split(".")[0] != "vorx_blender" for h in bpy.app.handlers.load_pre),
          "no handler left")
    common.only_the_main_thread()

    # Enabled again, then closing the file while streaming.
    check(bpy.ops.preferences.addon_enable(module="vorx_blender") == {"FINISHED"}, "enable again")
    addon = sys.modules["vorx_blender"]
    stream(addon, address)
    bpy.ops.vorx.create_armature()
    tick = addon._tick
    bpy.ops.wm.read_homefile(use_empty=True)
    check(not bpy.app.timers.is_registered(tick), "no timer after closing the file")
    check(addon.status()["phase"] == "closed", "the connection goes with the file")
    common.only_the_main_thread()
    check(addon_utils.check("vorx_blender")[1], "still enabled")

    # Quitting while streaming: the script ends, Blender quits; the run
    # checks its exit code and that nothing was printed as a traceback.
    stream(addon, address)
    common.done("lifecycle")


main()
