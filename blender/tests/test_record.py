"""Record: two seconds of the stream become an Action whose keys are the
frames the simulator sent, at the scene's frame rate; marks become markers."""

import sys
import time
from pathlib import Path

import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from common import check  # noqa: E402

TOLERANCE = 1e-3  # metres
BETWEEN = 5e-3  # metres, a key between two frames of the clip
JUMP = 0.5  # metres a joint moves between two frames of the clip: a jump, not a step
RATE = 120.0  # the clip's Frame Time is 1/120 s


def main():
    addon = common.install_addon()
    address = common.start_sim("--bvh", str(common.CLIP))
    scene = bpy.context.scene
    scene.render.fps, scene.render.fps_base = 24, 1.0
    scene.frame_current = 10
    scene.vorx.frame_rate = RATE
    bpy.ops.vorx.connect(host=address)
    common.pump_until(addon, lambda: addon.status()["streaming"], "streaming")
    check(bpy.ops.vorx.create_armature() == {"FINISHED"}, "create_armature")
    obj = scene.vorx.armature
    bvh_scene, bvh_obj = common.import_bvh(common.CLIP, scene.vorx.scale)
    joints = [b.name for b in obj.data.bones]

    check(bpy.ops.vorx.record(action="START") == {"FINISHED"}, "record starts")
    start = time.monotonic()
    marked = False
    while time.monotonic() - start < 2.0:
        addon.update()
        if not marked and time.monotonic() - start > 0.5:
            check(bpy.ops.vorx.mark(name="clap one", number=7) == {"FINISHED"}, "mark sent")
            marked = True
        time.sleep(0.005)
    # The mark comes back from the server, to every client.
    common.pump_until(addon, lambda: "clap one" in addon._state.marks, "the mark back")
    check(bpy.ops.vorx.record(action="STOP") == {"FINISHED"}, "record stops")
    action = obj.animation_data.action
    check(action is not None and action.name.startswith("VORX take"), "a new Action on the armature")

    curves = {(c.data_path, c.array_index): c for c in action.fcurves}
    hips = [c for (path, _), c in curves.items() if path == 'pose.bones["Hips"].location']
    check(len(hips) == 3, "the root moves: a location curve per axis")
    keys = [k.co[0] for k in hips[0].keyframe_points]
    n = len(keys)
    check(n >= 24, f"keys of about two seconds at 120 fps, not {n}")
    check(all(len(c.keyframe_points) == n for c in curves.values()), "every curve has a key per frame")
    for joint in joints:
        mode = obj.pose.bones[joint].rotation_mode
        check(any(path == f'pose.bones["{joint}"].rotation_euler' for path, _ in curves) and mode != "QUATERNION",
              f"{joint} keyed in its Euler order")
    # A key per frame received, one scene frame per 5 stream frames (24 / 120),
    # from the frame the take started on.
    step = scene.render.fps / RATE
    check(abs(keys[0] - 10.0) < 1e-4, f"the take starts at the scene's frame 10, not {keys[0]}")
    gaps = [b - a for a, b in zip(keys, keys[1:])]
    check(all(abs(g - step) < 1e-3 for g in gaps), f"consecutive frames {step} scene frames apart: {set(gaps)}")

    # The first key is some frame of the clip; key i is the i-th frame after it.
    first = common.heads(obj, scene, keys[0])
    offset = min(range(common.CLIP_FRAMES), key=lambda f: max(
        (first[j] - common.bvh_heads(bvh_scene, bvh_obj, 1 + f)[j]).length for j in joints))
    for i in list(range(0, n, max(1, n // 12))) + [n - 1]:
        ours = common.heads(obj, scene, keys[i])
        theirs = common.bvh_heads(bvh_scene, bvh_obj, 1 + (offset + i) % common.CLIP_FRAMES)
        for joint in joints:
            error = (ours[joint] - theirs[joint]).length
            check(error < TOLERANCE, f"key {i} (scene frame {keys[i]:.2f}), {joint}: {ours[joint]} against "
                                     f"clip frame {(offset + i) % common.CLIP_FRAMES}: {theirs[joint]}")

    markers = [m for m in scene.timeline_markers if m.name == "clap one"]
    check(len(markers) == 1, f"one marker for the mark: {[m.name for m in scene.timeline_markers]}")
    check(keys[0] <= markers[0].frame <= keys[-1] + 1, f"the marker lies in the take: {markers[0].frame}")

    # One key per scene frame instead, in a 25 fps scene: the scene's frames
    # fall between the stream's (4.8 stream frames a scene frame).
    scene.render.fps = 25
    scene.vorx.keys = "SCENE"
    for _ in range(50):
        addon.update()
        time.sleep(0.01)
    scene.frame_current = 3
    bpy.ops.vorx.record(action="START")
    common.pump_until(addon, lambda: len(addon._state.take.numbers) >= 120, "120 frames for a key per scene frame")
    recorded = addon._state.take
    check(bpy.ops.vorx.record(action="STOP") == {"FINISHED"}, "the take per scene frame stops")
    scene_action = obj.animation_data.action
    check(scene_action is not action, "a new Action")
    curves = list(scene_action.fcurves)
    keys = [k.co[0] for k in curves[0].keyframe_points]
    check(keys[0] == 3.0 and all(b - a == 1.0 for a, b in zip(keys, keys[1:])),
          f"a key at each whole scene frame from 3: {keys[:8]}...")
    check(len(keys) >= 24 and all(len(c.keyframe_points) == len(keys) for c in curves),
          f"every curve keyed once a scene frame: {len(keys)} keys")
    # Key k lies 4.8 k stream frames after the take's first: on a frame of
    # the clip every fifth key, else between two (the simulator sends clip
    # frame N mod 75 as frame N), where it is the pose interpolated. Keys
    # across the clip's loop, or across frames a loaded machine lost, are
    # left out.
    numbers = set(recorded.numbers)
    tested = 0
    for k in range(len(keys)):
        at = recorded.numbers[0] + k * RATE / 25
        older, fraction = int(at), at - int(at)
        a, b = older % common.CLIP_FRAMES, (older + 1) % common.CLIP_FRAMES
        if b < a or older not in numbers or (fraction > 0 and older + 1 not in numbers):
            continue
        before, after = common.bvh_heads(bvh_scene, bvh_obj, 1 + a), common.bvh_heads(bvh_scene, bvh_obj, 1 + b)
        # Nor across the clip's one jump, between its first two frames (a
        # joint moves 1.6 m there, at most 0.22 m between any other two): a
        # bone turned that far takes its joints well off the straight line.
        if any((after[joint] - before[joint]).length > JUMP for joint in joints):
            continue
        tested += 1
        ours = common.heads(obj, scene, keys[k])
        for joint in joints:
            between = before[joint].lerp(after[joint], fraction)
            # Between frames, joints turned part of the way leave the
            # straight line between a point's two places by a millimetre or
            # two in this clip; the nearer frame instead is centimetres off.
            error = (ours[joint] - between).length
            check(error < (TOLERANCE if fraction == 0 else BETWEEN),
                  f"key {k} (scene frame {keys[k]}), {joint}: {ours[joint]}, not near {between}")
    check(tested >= 10, f"{tested} keys compared")
    scene.vorx.keys = "STREAM"
    scene.render.fps = 24

    # With the rate measured instead: near the simulator's (arrival times on
    # a loaded machine stretch it, hence the margin).
    scene.vorx.frame_rate = 0.0
    # What queued up while the checks above ran arrives at once: read it first.
    for _ in range(50):
        addon.update()
        time.sleep(0.01)
    bpy.ops.vorx.record(action="START")
    common.pump_until(addon, lambda: len(addon._state.take.numbers) >= 120, "120 more frames")
    bpy.ops.vorx.record(action="STOP")
    check(obj.animation_data.action is not action, "a second take makes a second Action")
    check(0.5 * RATE < scene.vorx.last_rate < 2 * RATE, f"measured rate {scene.vorx.last_rate}")

    bpy.ops.vorx.disconnect()
    common.done("record")


try:
    main()
finally:
    common.stop_sims()
