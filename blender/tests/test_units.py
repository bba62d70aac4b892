"""The plain parts, without a server: name matching, the scale guess, the
measured frame rate, the fps readout through a blocked main thread, a take's
times and its keys at each scene frame."""

import math
import sys
from pathlib import Path

import bpy
from mathutils import Euler, Matrix, Quaternion, Vector

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from common import check  # noqa: E402


def main():
    addon = common.install_addon()
    rig, take, vorx = addon.rig, addon.take, addon.vorx

    # name_key: (name, side, core)
    for name, side, core in (
        ("LeftUpLeg", "l", "upleg"), ("upleg.L", "l", "upleg"), ("mixamorig:LeftUpLeg", "l", "upleg"),
        ("L_UpLeg", "l", "upleg"), ("upleg_r", "r", "upleg"), ("Right Hand", "r", "hand"),
        ("hand-R", "r", "hand"), ("Spine1", "", "spine1"), ("rig:SPINE_1", "", "spine1"),
        ("Leg", "", "leg"), ("Lower", "", "lower"), ("Left", "", "left"), ("R", "", "r"),
        ("LeftHandEnd", "l", "handend"),
    ):
        check(rig.name_key(name) == (side, core), f"name_key({name!r}) = {rig.name_key(name)}")

    # match_bones: exact first, then case, then the key; one bone per joint.
    found = rig.match_bones(
        ["Hips", "LeftUpLeg", "RightUpLeg", "Spine", "spine", "Head", "LeftFoot"],
        ["spine", "SPINE", "rig:upleg.L", "upleg.R", "hips", "head_x", "LeftFoot", "foot.L"])
    check(found == {"Hips": "hips", "LeftUpLeg": "rig:upleg.L", "RightUpLeg": "upleg.R",
                    "Spine": "SPINE", "spine": "spine", "LeftFoot": "LeftFoot"}, f"match_bones: {found}")

    # guess_scale: a skeleton whose rest pose is `height` units tall.
    def standing(height):
        joints = (vorx.Joint("Hips", None, "xyz", (), (0.0, height * 0.5, 0.0), (0.0, 0.0, 0.0)),
                  vorx.Joint("Head", "Hips", "xyz", (), (0.0, height * 0.5, 0.0), (0.0, 0.0, 0.0)),
                  vorx.Joint("Foot", "Hips", "xyz", (), (0.0, -height * 0.5, 0.0), (0.0, 0.0, 0.0)))
        return vorx.Skeleton(0, joints)

    for height, scale in ((1.8, 1.0), (175.0, 0.01), (1700.0, 0.001), (66.0, 0.0254), (17.0, 0.1),
                          (30.0, 0.057), (0.0, 1.0)):
        got = rig.guess_scale(standing(height))
        check(abs(got - scale) < 1e-9, f"guess_scale for {height} units: {got}, not {scale}")

    # measured_rate: a common rate within 2 %, a whole one within 0.3 %,
    # else as measured; too little: 0.
    numbers = list(range(100, 341))
    for arrivals, rate in (([n / 120.0 for n in numbers], 120.0),
                           ([n / 120.0 * 1.015 for n in numbers], 120.0),
                           ([n / 29.97 for n in numbers], 29.97),
                           ([n / 29.96 for n in numbers], 29.97),
                           ([n / 77.1 for n in numbers], 77.0),
                           ([n / 87.35 for n in numbers], 87.35)):
        got = take.measured_rate(numbers, arrivals)
        check(abs(got - rate) < 1e-6, f"measured_rate: {got}, not {rate}")
    check(take.measured_rate([5], [1.0]) == 0.0, "one frame: no rate")

    # A take's times: frame numbers from the first, a number that goes back
    # continues one frame on.
    t = take.Take(start_frame=10.0)
    for number in (50, 51, 53, 0, 1):
        t.add_frame(number, None, 0.0)
    check(t.numbers == [50, 51, 53, 54, 55], f"numbers: {t.numbers}")
    check(t.times(rate=120.0, scene_fps=24.0) == [10.0, 10.2, 10.6, 10.8, 11.0] or
          all(abs(a - b) < 1e-9 for a, b in zip(t.times(120.0, 24.0), [10.0, 10.2, 10.6, 10.8, 11.0])),
          f"times: {t.times(120.0, 24.0)}")
    # The fps readout: a 120 fps stream read at 60 ticks a second, then a
    # main thread blocked for 2 s that reads the 240 frames queued meanwhile
    # at once, then ticks as before; and a stream that stops.
    meter = addon._link.RateMeter()
    now = 0.0
    def ticks(n, frames_each):
        nonlocal now
        for _ in range(n):
            now += 1 / 60
            meter.add(frames_each)
            meter.tick(now)
    ticks(180, 2)
    check(abs(meter.rate() - 120.0) < 1.0, f"steady: {meter.rate()}")
    now += 2.0
    meter.add(240)
    meter.tick(now)
    check(abs(meter.rate() - 120.0) < 1.0, f"after a 2 s block: {meter.rate()}, not about 120")
    for _ in range(150):
        ticks(1, 2)
        check(abs(meter.rate() - 120.0) < 1.0, f"in the 2.5 s after the block: {meter.rate()}")
    ticks(150, 0)
    check(meter.rate() == 0.0, f"a stream that stopped 2.5 s ago: {meter.rate()}")

    # The scene frames a take covers, each with the frame before it and how
    # far towards the next.
    for times, want in (([10.0, 10.2, 10.4, 10.6, 10.8, 11.0, 11.2], [(10.0, 0, 0.0), (11.0, 5, 0.0)]),
                        ([1.0, 5.8, 10.6], [(1.0, 0, 0.0), (2.0, 0, 1 / 4.8), (5.0, 0, 4 / 4.8), (6.0, 1, 0.2 / 4.8)]),
                        ([3.5, 3.7], [(3.5, 0, 0.0)]),
                        ([7.0], [(7.0, 0, 0.0)]),
                        ([], [])):
        got = take.scene_frames(times)
        picked = [g for g in got if g[0] in {w[0] for w in want}]
        check(len(picked) == len(want) and all(g[0] == w[0] and g[1] == w[1] and abs(g[2] - w[2]) < 1e-9
                                               for g, w in zip(picked, want)), f"scene_frames({times}): {got}")
        if len(times) > 1 and times[-1] - times[0] >= 1:
            check([g[0] for g in got] == [float(f) for f in range(math.ceil(times[0]), math.floor(times[-1]) + 1)],
                  f"every whole frame of {times}: {got}")

    # A key per scene frame: a pose between two recorded frames is one
    # rotation part of the way about one axis (not Euler angles each part
    # of the way), and the location part of the way along the line.
    axis = Vector((1.0, 1.0, 0.0)).normalized()
    turned = Quaternion(axis, math.radians(90.0)).to_matrix().to_4x4()
    turned.translation = (2.0, 0.0, 0.0)

    class Bone:
        def __init__(self, name, mode):
            self.name, self.rotation_mode, self.matrix_basis = name, mode, Matrix.Identity(4)

    class Bones(dict):
        def __iter__(self):
            return iter(self.values())

    class Pose:
        def compute(self, values, current):
            basis = turned if values[0] else Matrix.Identity(4)
            return {"q": (basis, True), "e": (basis, False)}

    bones = Bones(q=Bone("q", "QUATERNION"), e=Bone("e", "ZXY"))
    t = take.Take(start_frame=4.0)
    t.add_frame(0, [0.0], 0.0)
    t.add_frame(1, [1.0], 1.0)
    for per_scene_frame, frames in ((False, [4.0, 6.0]), (True, [4.0, 5.0, 6.0])):
        action = take.write_action(bpy, t, Pose(), bones, "units take", 1.0, 2.0, per_scene_frame=per_scene_frame)
        curves = {(c.data_path, c.array_index): c for c in action.fcurves}
        at = lambda path, k: [curves[(path, i)].keyframe_points[k].co[1] for i in range(4 if "quaternion" in path else 3)]
        keys = [k.co[0] for k in curves[('pose.bones["q"].rotation_quaternion', 0)].keyframe_points]
        check(keys == frames, f"keys at {keys}, not {frames}")
        if per_scene_frame:
            half = Quaternion(axis, math.radians(45.0))
            q = Quaternion(at('pose.bones["q"].rotation_quaternion', 1))
            check(q.rotation_difference(half).angle < 1e-5, f"halfway: {q}, not {half}")
            e = Euler(at('pose.bones["e"].rotation_euler', 1), "ZXY").to_quaternion()
            check(e.rotation_difference(half).angle < 1e-5, f"halfway in Euler ZXY: {e.to_axis_angle()}")
            check((Vector(at('pose.bones["q"].location', 1)) - Vector((1.0, 0.0, 0.0))).length < 1e-6,
                  "the location halfway along the line")
            check(('pose.bones["e"].location', 0) not in curves, "a bone that does not move gets no location")
        bpy.data.actions.remove(action)
    check(take.common_rate(119.2) == 120.0 and take.common_rate(0.0) == 0.0, "common_rate")
    # The panel's words for the rate: typed in, or measured (the last take's
    # while nothing streams), as a take would state it.
    settings = bpy.context.scene.vorx
    for frame_rate, last_rate, want in ((0.0, 119.9, "measured 120.0"), (0.0, 0.0, "measured –"),
                                        (60.0, 119.9, "fixed 60.0")):
        settings.frame_rate, settings.last_rate = frame_rate, last_rate
        check(addon.rate_text(settings) == want, f"rate_text: {addon.rate_text(settings)}, not {want}")
    # Its lock button: the rate measured fixed, then measured again.
    settings.frame_rate, settings.last_rate = 0.0, 119.9
    check(bpy.ops.vorx.rate(action="FIX") == {"FINISHED"} and settings.frame_rate == 120.0,
          f"fixed at {settings.frame_rate}")
    check(bpy.ops.vorx.rate(action="MEASURE") == {"FINISHED"} and settings.frame_rate == 0.0, "measured again")
    settings.last_rate = 0.0
    try:
        bpy.ops.vorx.rate(action="FIX")
        refused = ""
    except RuntimeError as error:  # what an operator reports as an error
        refused = str(error)
    check("no rate measured yet" in refused and settings.frame_rate == 0.0, f"nothing measured to fix: {refused!r}")
    check(addon.wrapped("Error connecting to 127.0.112.98 on port 4161: Connection refused", 200)[-1]
          .endswith("refused"), "a long error wraps, whole")
    check(all(len(line) <= 26 for line in addon.wrapped("Error connecting to 127.0.112.98 on port 4161: "
                                                         "Connection refused", 200)), "to the panel's width")
    common.done("units")


main()
