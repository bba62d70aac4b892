"""The plain parts, without a server: name matching, the scale guess, the
measured frame rate and a take's times."""

import sys
from pathlib import Path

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
    common.done("units")


main()
