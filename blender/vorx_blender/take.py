"""Recording a take into a new Action: a keyframe per frame received, or
one per scene frame with the pose interpolated there."""

from __future__ import annotations

import math
from typing import Dict, List, Optional, Tuple

import numpy as np
from mathutils import Matrix

from . import rig

# Rates that capture systems and video use. Arrival times jitter, so a
# measured rate this close to one (2 %) is taken to be it; otherwise one
# within 0.3 % of a whole number is that number.
_COMMON_RATES = (23.976, 24.0, 25.0, 29.97, 30.0, 48.0, 50.0, 59.94, 60.0, 72.0, 90.0, 100.0,
                 120.0, 144.0, 180.0, 200.0, 240.0, 250.0, 300.0, 360.0, 480.0, 500.0, 960.0, 1000.0)
_COMMON_TOLERANCE = 0.02
_WHOLE_TOLERANCE = 0.003


def measured_rate(numbers: List[int], arrivals: List[float]) -> float:
    """Frames a second from frame numbers and arrival times, 0 when there is
    too little to tell; the nearest common rate when within 2 %, else a whole
    number when within 0.3 %, else as measured."""
    if len(numbers) < 2 or arrivals[-1] - arrivals[0] <= 0:
        return 0.0
    return common_rate((numbers[-1] - numbers[0]) / (arrivals[-1] - arrivals[0]))


def common_rate(rate: float) -> float:
    """A measured rate as a take states it: the nearest common rate when
    within 2 %, else a whole number when within 0.3 %, else as it is; 0 for
    no rate."""
    if not rate > 0:
        return 0.0
    common = min(_COMMON_RATES, key=lambda r: abs(rate - r))
    if abs(rate - common) <= _COMMON_TOLERANCE * common:
        return common
    whole = round(rate)
    if whole > 0 and abs(rate - whole) <= _WHOLE_TOLERANCE * whole:
        return float(whole)
    return rate


class Take:
    """The frames and marks received between a start and a stop."""

    def __init__(self, start_frame: float) -> None:
        self.start_frame = start_frame
        self.numbers: List[int] = []
        self.arrivals: List[float] = []
        self.values: List[np.ndarray] = []
        # Each mark with the count of frames received before it.
        self.marks: List[Tuple[str, int]] = []
        self._offset = 0
        self._last: Optional[int] = None

    def add_frame(self, number: int, values: np.ndarray, arrival: float) -> None:
        # A number that goes back (the server's counter wrapped or it
        # restarted) continues the take one frame on.
        if self._last is not None and number + self._offset <= self._last:
            self._offset = self._last + 1 - number
        self._last = number + self._offset
        self.numbers.append(self._last)
        self.arrivals.append(arrival)
        self.values.append(values)

    def add_mark(self, name: str) -> None:
        self.marks.append((name, len(self.numbers)))

    def times(self, rate: float, scene_fps: float) -> List[float]:
        """The scene frame of each recorded frame: the take's start plus the
        frame-number distance from the first frame at ``rate`` frames a second."""
        if not self.numbers:
            return []
        first = self.numbers[0]
        return [self.start_frame + (n - first) * scene_fps / rate for n in self.numbers]


def scene_frames(times: List[float]) -> List[Tuple[float, int, float]]:
    """Each whole scene frame a take covers, with the recorded frame at or
    before it and how far it lies towards the next (0 to 1): (scene frame,
    index, fraction). A take shorter than a scene frame keys its first frame
    where it was."""
    if not times:
        return []
    out: List[Tuple[float, int, float]] = []
    frame = math.ceil(times[0] - 1e-9)
    index = 0
    while frame <= times[-1] + 1e-9:
        while index + 1 < len(times) and times[index + 1] <= frame + 1e-9:
            index += 1
        if index + 1 < len(times):
            span = times[index + 1] - times[index]
            fraction = min(max((frame - times[index]) / span, 0.0), 1.0) if span > 0 else 0.0
        else:
            fraction = 0.0
        out.append((float(frame), index, fraction))
        frame += 1
    return out or [(times[0], 0, 0.0)]


def _between(older: Matrix, newer: Matrix, fraction: float) -> Matrix:
    """A basis a fraction of the way from older to newer, as the sampler
    interpolates a joint: the location along the line, the rotation as one
    rotation about one axis (not angle by angle)."""
    if fraction <= 0.0:
        return older
    rotation = older.to_quaternion().slerp(newer.to_quaternion(), fraction)
    m = rotation.to_matrix().to_4x4()
    m.translation = older.translation.lerp(newer.translation, fraction)
    return m


def write_action(bpy: "object", take: Take, pose: rig.Pose, pose_bones: "object", name: str,
                 rate: float, scene_fps: float, per_scene_frame: bool = False) -> "object":
    """A new Action on each bone the pose drives (rotation in each bone's own
    mode, location where it moves): a key per recorded frame at its time,
    or with ``per_scene_frame`` one key at each whole scene frame the take
    covers, the pose there interpolated between the recorded frames around
    it."""
    times = take.times(rate, scene_fps)
    action = bpy.data.actions.new(name)
    current = {pb.name: pb.matrix_basis.copy() for pb in pose_bones}
    bases = [pose.compute(values, current) for values in take.values]
    if per_scene_frame:
        keyed = []
        for _frame, index, fraction in scene_frames(times):
            older, newer = bases[index], bases[min(index + 1, len(bases) - 1)]
            keyed.append({bone: (_between(basis, newer[bone][0], fraction) if bone in newer else basis, moves)
                          for bone, (basis, moves) in older.items()})
        bases = keyed
        times = [frame for frame, _index, _fraction in scene_frames(times)]
    channels: Dict[Tuple[str, str], List[List[float]]] = {}
    previous: Dict[str, List[float]] = {}
    for frame_bases in bases:
        for bone, (basis, moves) in frame_bases.items():
            pb = pose_bones.get(bone)
            if pb is None:
                continue
            mode = pb.rotation_mode
            rotation = rig.rotation_values(mode, basis, previous.get(bone))
            previous[bone] = rotation
            path = {"QUATERNION": "rotation_quaternion",
                    "AXIS_ANGLE": "rotation_axis_angle"}.get(mode, "rotation_euler")
            channels.setdefault((bone, path), []).append(rotation)
            if moves:
                channels.setdefault((bone, "location"), []).append(list(basis.translation))
    frames = np.asarray(times, dtype=np.float64)
    for (bone, path), rows in channels.items():
        data = np.asarray(rows, dtype=np.float64)
        for index in range(data.shape[1]):
            curve = action.fcurves.new(f'pose.bones["{_escape(bone)}"].{path}', index=index,
                                       action_group=bone)
            curve.keyframe_points.add(len(frames))
            co = np.empty(2 * len(frames), dtype=np.float64)
            co[0::2] = frames
            co[1::2] = data[:, index]
            curve.keyframe_points.foreach_set("co", co)
            curve.update()
    return action


def _escape(name: str) -> str:
    return name.replace("\\", "\\\\").replace('"', '\\"')
