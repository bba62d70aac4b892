"""What the add-on's tests share. Each test is a script that one headless
Blender runs: ``blender -b --factory-startup --python-exit-code 1 --python
TEST -- ZIP TOOLS_DIR``, with a fresh user profile (see ``run``).
"""

import builtins
import importlib
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import bpy

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from loopback import next_address  # noqa: E402

CLIP = ROOT / "data" / "bvh" / "cmu_small_clip_75f.bvh"
CLIP_FRAMES = 75

_args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
ZIP = _args[0] if _args else str(ROOT / "build" / "vorx_blender.zip")
TOOLS = Path(_args[1] if len(_args) > 1 else ROOT / "build" / "tools")

_processes = []
_checks = [0]


def check(condition, message):
    """An assertion that says what was expected."""
    _checks[0] += 1
    if not condition:
        raise AssertionError(message)


def done(name):
    print(f"{name}: passed ({_checks[0]} checks)")


def install_addon():
    """Installs the zip into this run's fresh profile, enables it and
    returns the module."""
    result = bpy.ops.preferences.addon_install(filepath=ZIP, overwrite=True)
    check(result == {"FINISHED"}, f"addon_install: {result}")
    result = bpy.ops.preferences.addon_enable(module="vorx_blender")
    check(result == {"FINISHED"}, f"addon_enable: {result}")
    module = importlib.import_module("vorx_blender")
    check(os.environ["BLENDER_USER_SCRIPTS"] in module.__file__,
          f"the add-on comes from the fresh profile, not {module.__file__}")
    return module


def start_sim(*args):
    """Starts vorx-sim on a loopback address of this process; returns the address."""
    address = next_address()
    process = subprocess.Popen([str(TOOLS / "vorx-sim"), "--bind", address, "--quiet", *args],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _processes.append(process)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"vorx-sim ended: {process.stderr.read().decode()}")
        try:
            socket.create_connection((address, 4161), timeout=1).close()
            return address
        except OSError:
            time.sleep(0.02)
    raise AssertionError("vorx-sim did not listen within 60 s")


def stop_sims():
    for process in _processes:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if process.stderr:
            process.stderr.close()
    _processes.clear()


def pump_until(addon, condition, what, limit=60.0):
    """Calls the add-on's update() until condition() holds, at most limit seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        addon.update()
        if condition():
            return
        time.sleep(0.005)
    raise AssertionError(f"not within {limit:g} s: {what} (status {addon.status()})")


def import_bvh(path, scale):
    """The armature that Blender's own BVH importer makes of a file, in a
    scene of its own so that the scene's frame moves it alone."""
    from io_anim_bvh import import_bvh as importer

    # Blender 3.4.1's importer opens files with mode 'rU', which Python
    # 3.11 refuses.
    importer.open = lambda file, mode="r", *a, **k: builtins.open(file, mode.replace("U", ""), *a, **k)
    before = set(bpy.data.objects)
    bpy.ops.import_anim.bvh(filepath=str(path), global_scale=scale, frame_start=1,
                            use_fps_scale=False, update_scene_fps=False,
                            update_scene_duration=False)
    (obj,) = [o for o in bpy.data.objects if o not in before]
    scene = bpy.data.scenes.new("BVH")
    scene.collection.objects.link(obj)
    for collection in obj.users_collection:
        if collection is not scene.collection:
            collection.objects.unlink(obj)
    return scene, obj


def heads(obj, scene=None, frame=None):
    """Each pose bone's head in world space, by bone name, as the scene's
    evaluation puts it (at ``frame``, when given)."""
    scene = scene or bpy.context.scene
    layer = scene.view_layers[0]
    with bpy.context.temp_override(scene=scene, view_layer=layer):
        if frame is not None:
            whole = int(frame // 1)
            scene.frame_set(whole, subframe=frame - whole)
        depsgraph = bpy.context.evaluated_depsgraph_get()
        depsgraph.update()
        evaluated = obj.evaluated_get(depsgraph)
        return {pb.name: evaluated.matrix_world @ pb.head for pb in evaluated.pose.bones}


def bvh_heads(scene, obj, frame):
    """The importer's armature's bone heads at a frame of its action."""
    return heads(obj, scene, frame)


def only_the_main_thread(limit=60.0):
    """Waits until no Python thread but the main one runs (a connect's
    helper ends just after the connect), then checks that none does: Blender
    crashes when one runs beside it."""
    import threading

    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        others = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
        if not others:
            return
        time.sleep(0.01)
    raise AssertionError(f"Python threads still run after {limit:g} s: {others}")
