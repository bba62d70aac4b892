"""Live: the created armature and a retargeted rig follow the stream, bone
for bone where Blender's own BVH importer puts the same clip."""

import math
import random
import sys
import time
from pathlib import Path

import bpy
from mathutils import Matrix, Vector

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from common import check  # noqa: E402

TOLERANCE = 1e-3  # metres; the stream's float32 values against the file's text


def compare(addon, obj, names, bvh_scene, bvh_obj, what, n_frames=8):
    """Drives obj through n_frames new frames; after each, every bone in
    names (bone -> importer's bone) sits where the importer's does at the
    clip frame the simulator sent."""
    seen = set()
    for _ in range(n_frames):
        last = addon.status()["frame"]
        common.pump_until(addon, lambda: addon.status()["frame"] != last, f"{what}: a new frame")
        number = addon.status()["frame"]
        seen.add(number)
        ours = common.heads(obj)
        theirs = common.bvh_heads(bvh_scene, bvh_obj, 1 + number % common.CLIP_FRAMES)
        for bone, reference in names.items():
            error = (ours[bone] - theirs[reference]).length
            check(error < TOLERANCE, f"{what}: frame {number}, bone {bone}: {ours[bone]} against "
                                     f"the importer's {theirs[reference]} ({error:.2e} m apart)")
    check(len(seen) == n_frames, f"{what}: {n_frames} distinct frames, not {sorted(seen)}")


def retarget_rig(source, rename):
    """A rig on the same joints with other names, other rest orientations
    (tails in random directions, random rolls), a root bone above and
    quaternion rotations on some bones."""
    rng = random.Random(23)
    data = bpy.data.armatures.new("Target")
    obj = bpy.data.objects.new("Target", data)
    bpy.context.scene.collection.objects.link(obj)
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.mode_set(mode="EDIT")
    root = data.edit_bones.new("rig:root")
    root.head, root.tail = Vector((0, 0, 0)), Vector((0, 0.3, 0))
    made = {}
    for bone in source.data.bones:
        # parents first: bones are listed after their parents
        new = data.edit_bones.new(rename(bone.name))
        direction = Vector((rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1))).normalized()
        new.head = bone.head_local
        new.tail = bone.head_local + 0.05 * direction
        new.roll = rng.uniform(-math.pi, math.pi)
        new.parent = made[bone.parent.name] if bone.parent else root
        made[bone.name] = new
    bpy.ops.object.mode_set(mode="OBJECT")
    for i, pb in enumerate(obj.pose.bones):
        pb.rotation_mode = "QUATERNION" if i % 3 == 0 else ("ZXY" if i % 3 == 1 else "XYZ")
    return obj


def rename(name):
    # LeftUpLeg -> rig:upleg.L, RightHand -> rig:hand.R, Spine1 -> rig:SPINE1
    for side, suffix in (("Left", ".L"), ("Right", ".R")):
        if name.startswith(side) and len(name) > len(side):
            return "rig:" + name[len(side):].lower() + suffix
    return "rig:" + name.upper()


def main():
    addon = common.install_addon()
    address = common.start_sim("--bvh", str(common.CLIP))
    scene = bpy.context.scene
    check(bpy.ops.vorx.connect(host=address) == {"FINISHED"}, "connect starts")
    common.pump_until(addon, lambda: addon.status()["skeleton"] is not None and addon.status()["streaming"],
                      "skeleton and streaming")
    skeleton = addon.status()["skeleton"]

    # The clip's rest pose is 17 units tall: decimetres.
    scale = scene.vorx.scale
    check(abs(scale - 0.1) < 1e-6, f"guessed scale {scale}")

    check(bpy.ops.vorx.create_armature() == {"FINISHED"}, "create_armature")
    obj = scene.vorx.armature
    check(obj is not None and obj.type == "ARMATURE", "the new armature is the chosen one")
    joints = [j.name for j in skeleton.joints if not j.name.endswith("_End")]
    check(sorted(b.name for b in obj.data.bones) == sorted(joints),
          "one bone per joint, end sites as tails")
    check(obj.pose.bones["Hips"].rotation_mode == skeleton.joint("Hips").rotation_order.upper(),
          "each bone turns in its joint's rotation order")

    bvh_scene, bvh_obj = common.import_bvh(common.CLIP, scale)
    check(sorted(b.name for b in bvh_obj.data.bones) == sorted(joints), "the importer makes the same bones")
    rest_ours = {b.name: obj.matrix_world @ b.head_local for b in obj.data.bones}
    rest_bvh = {b.name: bvh_obj.matrix_world @ b.head_local for b in bvh_obj.data.bones}
    for name in joints:
        check((rest_ours[name] - rest_bvh[name]).length < TOLERANCE,
              f"rest head of {name}: {rest_ours[name]} against {rest_bvh[name]}")
    compare(addon, obj, {n: n for n in joints}, bvh_scene, bvh_obj, "created armature")

    target = retarget_rig(obj, rename)
    scene.vorx.armature = target
    check(bpy.ops.vorx.match_bones() == {"FINISHED"}, "match_bones")
    mapping = addon.bone_map(target)
    expected = {n: rename(n) for n in joints}
    check(mapping == expected, f"the bone map matches names: {sorted(set(mapping.items()) ^ set(expected.items()))}")
    compare(addon, target, {rename(n): n for n in joints}, bvh_scene, bvh_obj, "retargeted rig")
    check(target.pose.bones["rig:root"].matrix_basis == Matrix.Identity(4), "an unmapped bone keeps its pose")

    # An edited map is used as it stands: a joint without a bone moves nothing.
    pair = next(p for p in target.vorx_bones if p.joint == "LeftHand")
    pair.bone = ""
    target.pose.bones["rig:hand.L"].matrix_basis = Matrix.Identity(4)
    for _ in range(3):
        last = addon.status()["frame"]
        common.pump_until(addon, lambda: addon.status()["frame"] != last, "a new frame")
    check(target.pose.bones["rig:hand.L"].matrix_basis == Matrix.Identity(4),
          "a joint taken out of the map no longer moves its bone")

    # The panel's state as read-only words; the rate as measured.
    texts = [text for text, _icon in addon.state_rows()]
    check(texts[:3] == ["Connected", "On-line", "Streaming"] and texts[3].startswith("Frame "), f"state rows {texts}")
    scene.vorx.frame_rate = 0.0
    common.pump_until(addon, lambda: addon.rate_text(scene.vorx) == "measured 120.0", "the rate measured as 120")
    # The fps readout through a main thread blocked for 2 s (a save, say):
    # what it reads at once afterwards counts over the time it was blocked.
    time.sleep(2.0)
    addon.update()
    fps = addon.status()["fps"]
    check(fps < 1.5 * 120, f"{fps} fps just after a 2 s block, for a 120 fps stream")

    bpy.ops.vorx.disconnect()
    check(addon.status()["phase"] == "closed" and not addon.is_timer_registered(), "disconnected, no timer")
    check([text for text, _icon in addon.state_rows()] == ["Not connected"], "the state once disconnected")
    common.stop_sims()
    common.done("live")


try:
    main()
finally:
    common.stop_sims()
