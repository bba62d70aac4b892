"""Makes docs/vorx-blender.png: Blender's window with the VORX tab and an
armature moving with vorx-sim's stream. Run by scripts/blender-screenshot
(Blender with a window, under Xvfb, with --enable-event-simulate):
``blender --factory-startup --enable-event-simulate --python screenshot.py -- ZIP TOOLS OUT``.
"""

import subprocess
import sys
import time
import traceback
from pathlib import Path

import bpy

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))
from loopback import next_address  # noqa: E402

ZIP, TOOLS, OUT = sys.argv[sys.argv.index("--") + 1:][:3]
CLIP = ROOT / "data" / "bvh" / "cmu_131_01_mixed_eol.bvh"

address = next_address()
sim = subprocess.Popen([str(Path(TOOLS) / "vorx-sim"), "--bind", address, "--quiet", "--bvh", str(CLIP)])
steps = []
started = time.monotonic()


def view3d():
    window = bpy.context.window_manager.windows[0]
    area = max((a for a in window.screen.areas if a.type == "VIEW_3D"), key=lambda a: a.width * a.height)
    return window, area


def step(function):
    steps.append(function)
    return function


@step
def prepare():
    bpy.ops.preferences.addon_install(filepath=ZIP, overwrite=True)
    bpy.ops.preferences.addon_enable(module="vorx_blender")
    for obj in list(bpy.data.objects):
        if obj.type == "MESH":
            bpy.data.objects.remove(obj)
    window, area = view3d()
    space = area.spaces.active
    space.show_region_ui = True
    space.overlay.show_floor = True
    bpy.ops.vorx.connect(host=address)
    return True


@step
def armature():
    import vorx_blender

    if vorx_blender.status()["skeleton"] is None or vorx_blender.status()["frame"] < 0:
        return time.monotonic() - started > 60 and fail("no skeleton from vorx-sim")
    bpy.ops.vorx.create_armature()
    obj = bpy.context.scene.vorx.armature
    obj.data.display_type = "OCTAHEDRAL"
    obj.show_in_front = True
    window, area = view3d()
    region = next(r for r in area.regions if r.type == "WINDOW")
    r3d = area.spaces.active.region_3d
    r3d.view_distance = 4.0
    from mathutils import Euler
    r3d.view_rotation = Euler((1.35, 0.0, 0.75)).to_quaternion()
    del region
    ui = next(r for r in area.regions if r.type == "UI")
    x, y = ui.x + ui.width // 2, ui.y + ui.height // 2
    # The splash screen goes first.
    window.event_simulate(type="ESC", value="PRESS", x=x, y=y)
    window.event_simulate(type="ESC", value="RELEASE", x=x, y=y)
    return True


clicks = list(range(8, 320, 10))


@step
def vorx_tab():
    # Blender 3.4 has no call that picks a sidebar tab: a click on the tab
    # strip at the region's right edge does, one a tick, from the top down
    # past the last tab, which is the add-on's.
    window, area = view3d()
    ui = next(r for r in area.regions if r.type == "UI")
    x, y = ui.x + ui.width - 10, ui.y + ui.height - clicks.pop(0)
    window.event_simulate(type="MOUSEMOVE", value="NOTHING", x=x, y=y)
    window.event_simulate(type="LEFTMOUSE", value="PRESS", x=x, y=y)
    window.event_simulate(type="LEFTMOUSE", value="RELEASE", x=x, y=y)
    return not clicks


@step
def settle():
    # The view follows the performer, who walks away from the origin.
    obj = bpy.context.scene.vorx.armature
    window, area = view3d()
    area.spaces.active.region_3d.view_location = obj.matrix_world @ obj.pose.bones[0].head
    return time.monotonic() - started > 8


@step
def capture():
    window, area = view3d()
    with bpy.context.temp_override(window=window, area=area):
        bpy.ops.screen.screenshot(filepath=OUT)
    print("blender-screenshot: wrote", OUT)
    return True


def fail(message):
    print("blender-screenshot:", message)
    quit(1)


def quit(code):
    sim.terminate()
    sim.wait(10)
    import vorx_blender

    vorx_blender.disconnect()
    sys.stdout.flush()
    import os
    os._exit(code)


def tick():
    try:
        if steps[0]():
            steps.pop(0)
        if not steps:
            quit(0)
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        quit(1)
    return 0.1


bpy.app.timers.register(tick, first_interval=1.0)
