"""Armatures from the stream's skeleton, and poses from its frames.

Plain functions over ``vorx``, ``mathutils`` and the armature's data; the
operators in ``__init__`` call them. The stream is Y-up; Blender is Z-up:
a point (x, y, z) of the stream is (x, -z, y) here, as Blender's BVH
importer turns its files by default. Lengths are multiplied by the scale.
"""

from __future__ import annotations

import re
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
from mathutils import Matrix, Quaternion, Vector

from . import vorx

# Stream axes to Blender's: Y up becomes Z up, Z forward becomes -Y.
Y_UP_TO_Z_UP = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, 1.0, 0.0]])

# The height a performer is taken to have when guessing the stream's unit.
_PERFORMER_HEIGHT = 1.7
# Units a server is likely to use, in metres.
_UNITS = (1.0, 0.1, 0.01, 0.001, 0.0254)


def guess_scale(skeleton: vorx.Skeleton) -> float:
    """Metres per stream unit: the common unit (m, dm, cm, mm, inch) that
    makes the rest pose between 1 and 2.5 m tall, else the factor that makes
    it 1.7 m (two significant digits); 1 for a skeleton with no height."""
    positions = skeleton.world_positions(np.zeros(max(skeleton.channel_count, 0)))
    if len(positions) == 0:
        return 1.0
    height = float(np.ptp(positions[:, 1]))
    if not np.isfinite(height) or height <= 1e-9:
        return 1.0
    best = min(_UNITS, key=lambda unit: abs(np.log(height * unit / _PERFORMER_HEIGHT)))
    if 1.0 <= height * best <= 2.5:
        return best
    return float(f"{_PERFORMER_HEIGHT / height:.2g}")


def is_end_site(skeleton: vorx.Skeleton, index: int, children: Sequence[List[int]]) -> bool:
    """A joint without channels and without children is only the tail of
    its parent, as a BVH End Site is."""
    joint = skeleton.joints[index]
    return joint.parent is not None and not joint.transforms and not children[index]


def children_of(skeleton: vorx.Skeleton) -> List[List[int]]:
    """Each joint's children, as indices."""
    children: List[List[int]] = [[] for _ in skeleton.joints]
    for index, parent in enumerate(skeleton.parent_indices()):
        if parent >= 0:
            children[parent].append(index)
    return children


def rest_positions(skeleton: vorx.Skeleton, scale: float) -> np.ndarray:
    """Each joint's rest position in Blender's axes and metres, ``(n_joints, 3)``."""
    positions = skeleton.world_positions(np.zeros(max(skeleton.channel_count, 0)))
    return scale * positions @ Y_UP_TO_Z_UP.T


def armature_layout(skeleton: vorx.Skeleton, scale: float) -> List[Tuple[int, Vector, Vector, int]]:
    """The bones of the armature for a skeleton: (joint index, head, tail,
    parent joint index or -1), parents first. A bone's tail is its only
    child's head, the mean of its children's heads, or a short step up."""
    children = children_of(skeleton)
    parents = skeleton.parent_indices()
    heads = rest_positions(skeleton, scale)
    lengths = [float(np.linalg.norm(heads[c] - heads[i]))
               for i in range(len(heads)) for c in children[i]]
    step = max(float(np.mean(lengths)) * 0.5 if lengths else 0.1 * scale, 1e-3)
    layout = []
    for index in range(len(skeleton.joints)):
        if is_end_site(skeleton, index, children):
            continue
        head = Vector(heads[index])
        if children[index]:
            tail = Vector(np.mean([heads[c] for c in children[index]], axis=0))
        else:
            tail = head.copy()
        if (tail - head).length < 1e-4 * max(scale, 1e-6) or (tail - head).length < 1e-6:
            tail = head + Vector((0.0, 0.0, step))
        layout.append((index, head, tail, parents[index]))
    return layout


# ---------------------------------------------------------------- bone map

_SIDES = {"left": "l", "right": "r", "l": "l", "r": "r"}
_PREFIX = re.compile(r"^(left|right|l(?=[._\- ])|r(?=[._\- ]))[._\- ]*", re.IGNORECASE)
_SUFFIX = re.compile(r"[._\- ]*((?<=[._\- ])l|(?<=[._\- ])r|left|right)$", re.IGNORECASE)


def name_key(name: str) -> Tuple[str, str]:
    """(side, core) of a name, for matching: a namespace (``rig:``) and the
    side's spelling (``Left``, ``L_``, ``.L``, ``_r``...) and separators and
    case do not count. ``LeftUpLeg``, ``upleg.L`` and ``mixamorig:Left_UpLeg``
    have one key."""
    text = name.rsplit(":", 1)[-1].strip()
    side = ""
    match = _PREFIX.match(text)
    if match and match.end() < len(text):
        side = _SIDES[match.group(1).lower()]
        text = text[match.end():]
    else:
        match = _SUFFIX.search(text)
        if match and match.start() > 0:
            side = _SIDES[match.group(1).lower()]
            text = text[:match.start()]
    return side, re.sub(r"[^0-9a-z]", "", text.lower())


def match_bones(joints: Iterable[str], bones: Iterable[str]) -> Dict[str, str]:
    """A bone for each joint that has one: the same name, else the same name
    but for case, else the same :func:`name_key`. Each bone serves one
    joint; earlier joints choose first within each round."""
    joint_list = list(joints)
    free = list(bones)
    found: Dict[str, str] = {}
    for key in (lambda n: n, lambda n: n.lower(), name_key):
        by_key: Dict[object, str] = {}
        for bone in free:
            by_key.setdefault(key(bone), bone)
        for joint in joint_list:
            if joint in found:
                continue
            bone = by_key.get(key(joint))
            if bone is not None and bone in free:
                found[joint] = bone
                free.remove(bone)
    return found


# ---------------------------------------------------------------- poses

def _matrix(rotation: np.ndarray, translation: Sequence[float]) -> Matrix:
    m = Matrix.Identity(4)
    for r in range(3):
        for c in range(3):
            m[r][c] = float(rotation[r, c])
        m[r][3] = float(translation[r])
    return m


def rotation_mode_of(order: str) -> str:
    """The Euler mode of a joint's rotation order: both name the axes from
    the first rotation applied to the last."""
    mode = order.upper()
    return mode if len(mode) == 3 and sorted(mode) == ["X", "Y", "Z"] else "XYZ"


class Pose:
    """Drives the bones of an armature from frames of a skeleton.

    ``mapping`` names the bone of each joint that moves one. A mapped bone
    turns by its joint's rotation since the rest pose, in the armature's
    space, whatever the bone's own rest orientation; the topmost mapped
    bones, and those whose joint has translation channels, move with their
    joint. Unmapped bones keep their own pose.
    """

    def __init__(self, skeleton: vorx.Skeleton, scale: float, bones: "object",
                 mapping: Dict[str, str]) -> None:
        self.skeleton = skeleton
        self.scale = float(scale)
        index_of = {}
        for i, joint in enumerate(skeleton.joints):
            index_of.setdefault(joint.name, i)
        rest = skeleton.world_transforms(np.zeros(max(skeleton.channel_count, 0)))
        self._rest_rotation_t = np.transpose(rest[:, :3, :3], (0, 2, 1))
        self._rest_position = self.scale * rest[:, :3, 3] @ Y_UP_TO_Z_UP.T
        # Bones parents first, each with its joint (or -1), its rest matrix
        # and whether it moves with its joint.
        joint_of = {bone: index_of[joint] for joint, bone in mapping.items()
                    if joint in index_of and bone in bones}
        order = sorted(bones, key=lambda b: _depth(b))
        self._bones = []
        for bone in order:
            j = joint_of.get(bone.name, -1)
            ancestor = _mapped_ancestor(bone, joint_of)
            moves = j >= 0 and (ancestor is None or any(
                t.type == "translation" for t in skeleton.joints[j].transforms))
            self._bones.append((bone.name, bone.parent.name if bone.parent else None, j,
                                joint_of[ancestor.name] if ancestor is not None else -1,
                                bone.matrix_local.copy(), moves))

    def compute(self, values: np.ndarray, current: Dict[str, Matrix]) -> Dict[str, Tuple[Matrix, bool]]:
        """Each mapped bone's basis matrix for one frame and whether its
        location changes; ``current`` holds the unmapped bones' own bases."""
        world = self.skeleton.world_transforms(np.asarray(values, dtype=np.float64))
        c = Y_UP_TO_Z_UP
        deltas = c @ world[:, :3, :3] @ self._rest_rotation_t @ c.T
        positions = self.scale * world[:, :3, 3] @ c.T
        rest_of: Dict[str, Matrix] = {}
        pose_of: Dict[str, Matrix] = {}
        result: Dict[str, Tuple[Matrix, bool]] = {}
        for name, parent, j, a, rest, moves in self._bones:
            rest_of[name] = rest
            parent_rest = rest_of.get(parent) if parent is not None else None
            parent_pose = pose_of.get(parent) if parent is not None else None
            # Where the parent's pose alone takes this bone.
            chained = rest if parent_pose is None else parent_pose @ parent_rest.inverted() @ rest
            if j < 0:
                pose = chained @ current.get(name, Matrix.Identity(4))
                pose_of[name] = pose
                continue
            head = rest.translation.copy()
            if a < 0:
                head += Vector(positions[j] - self._rest_position[j])
            else:
                head = chained.translation.copy()
                if moves:
                    # What the joint's own translation adds to its place on
                    # the parent joint.
                    head += Vector((positions[j] - positions[a])
                                   - deltas[a] @ (self._rest_position[j] - self._rest_position[a]))
            pose = _matrix(deltas[j] @ np.array(rest.to_3x3()), head)
            pose_of[name] = pose
            local = rest if parent_rest is None else parent_rest.inverted() @ rest
            basis = local.inverted() @ (parent_pose.inverted() @ pose if parent_pose is not None else pose)
            result[name] = (basis, moves)
        return result

    def apply(self, pose_bones: "object", values: np.ndarray) -> None:
        """Poses the armature for one frame."""
        current = {pb.name: pb.matrix_basis.copy() for pb in pose_bones}
        for name, (basis, moves) in self.compute(values, current).items():
            pb = pose_bones.get(name)
            if pb is None:
                continue
            if moves:
                pb.location = basis.translation
            set_rotation(pb, basis)


def set_rotation(pose_bone: "object", basis: Matrix) -> None:
    """Sets a pose bone's rotation in its own rotation mode, next to the
    rotation it has so that Euler angles and quaternions do not flip."""
    mode = pose_bone.rotation_mode
    if mode == "QUATERNION":
        q = basis.to_quaternion()
        q.make_compatible(pose_bone.rotation_quaternion)
        pose_bone.rotation_quaternion = q
    elif mode == "AXIS_ANGLE":
        axis, angle = basis.to_quaternion().to_axis_angle()
        pose_bone.rotation_axis_angle = (angle, axis[0], axis[1], axis[2])
    else:
        pose_bone.rotation_euler = basis.to_euler(mode, pose_bone.rotation_euler)


def rotation_values(mode: str, basis: Matrix, previous: Optional[Sequence[float]]) -> List[float]:
    """A basis's rotation as the values of a pose bone's rotation channels
    in ``mode``, next to ``previous`` (the values of the last frame)."""
    if mode == "QUATERNION":
        q = basis.to_quaternion()
        if previous is not None:
            q.make_compatible(Quaternion(previous))
        return list(q)
    if mode == "AXIS_ANGLE":
        axis, angle = basis.to_quaternion().to_axis_angle()
        return [angle, axis[0], axis[1], axis[2]]
    from mathutils import Euler
    compat = Euler(previous, mode) if previous is not None else None
    return list(basis.to_euler(mode, compat) if compat is not None else basis.to_euler(mode))


def _depth(bone: "object") -> int:
    depth = 0
    while bone.parent is not None:
        bone = bone.parent
        depth += 1
    return depth


def _mapped_ancestor(bone: "object", mapped: Dict[str, int]) -> "Optional[object]":
    bone = bone.parent
    while bone is not None:
        if bone.name in mapped:
            return bone
        bone = bone.parent
    return None
