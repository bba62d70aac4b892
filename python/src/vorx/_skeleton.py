"""The skeleton a server describes, and forward kinematics over its channels."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

_CHANNEL_NAMES = {
    ("translation", "x"): "Xposition",
    ("translation", "y"): "Yposition",
    ("translation", "z"): "Zposition",
    ("rotation", "x"): "Xrotation",
    ("rotation", "y"): "Yrotation",
    ("rotation", "z"): "Zrotation",
}


def _printable(text: str) -> str:
    # As the tools print a received text on one line.
    return "".join("?" if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text)


@dataclass(frozen=True)
class Transform:
    """One transform of a joint: ``type`` is ``"translation"`` or ``"rotation"``
    (degrees), ``axis`` ``"x"``, ``"y"`` or ``"z"``, and ``channel`` the index
    of its value in each frame (may be negative or out of range: no value)."""

    type: str
    axis: str
    channel: int


@dataclass(frozen=True)
class Joint:
    """A joint: its name, its parent's name (``None`` for a root), its rotation
    order, its transforms and its base translation and rotation (x, y, z;
    the rotation in degrees).

    ``rotation_order`` names the axes in the order their rotations apply to a
    point, first to last: ``"xyz"`` is ``Rz @ Ry @ Rx`` for column vectors,
    the extrinsic ``"xyz"`` of ``scipy.spatial.transform.Rotation.from_euler``.
    """

    name: str
    parent: Optional[str]
    rotation_order: str
    transforms: Tuple[Transform, ...]
    base_translation: Tuple[float, float, float]
    base_rotation: Tuple[float, float, float]


def _axis_matrices(axis: str, radians: np.ndarray) -> np.ndarray:
    """Rotation matrices (..., 3, 3) about one axis, for column vectors."""
    c = np.cos(radians)
    s = np.sin(radians)
    m = np.zeros(radians.shape + (3, 3))
    i = "xyz".index(axis)
    j, k = (i + 1) % 3, (i + 2) % 3
    m[..., i, i] = 1.0
    m[..., j, j] = c
    m[..., k, k] = c
    m[..., j, k] = -s
    m[..., k, j] = s
    return m


class Skeleton:
    """A skeleton: its channel count and joints, in the order received.

    A frame holds ``channel_count`` values; each joint's transforms say which
    value moves it. Instances are immutable and compare equal when every
    field is equal.
    """

    def __init__(self, channel_count: int, joints: Tuple[Joint, ...]) -> None:
        self._channel_count = int(channel_count)
        self._joints = tuple(joints)
        self._by_name: Dict[str, Joint] = {}
        for joint in self._joints:
            self._by_name.setdefault(joint.name, joint)
        # A parent resolves to the latest earlier joint of its name, so that
        # the hierarchy has no cycles whatever names a server sends.
        latest: Dict[str, int] = {}
        parents: List[int] = []
        for index, joint in enumerate(self._joints):
            parents.append(latest.get(joint.parent, -1) if joint.parent is not None else -1)
            latest[joint.name] = index
        self._parents = parents

    @property
    def channel_count(self) -> int:
        """The number of values in each frame."""
        return self._channel_count

    @property
    def joints(self) -> Tuple[Joint, ...]:
        """The joints, in the order the server sent them."""
        return self._joints

    def joint(self, name: str) -> Joint:
        """The first joint called ``name``; ``KeyError`` when there is none."""
        try:
            return self._by_name[name]
        except KeyError:
            raise KeyError(f"no joint named {name!r}") from None

    def joint_index(self, name: str) -> int:
        """The index into ``joints`` of the first joint called ``name``;
        ``KeyError`` when there is none."""
        joint = self.joint(name)
        return next(i for i, j in enumerate(self._joints) if j is joint)

    def parent_indices(self) -> List[int]:
        """Each joint's parent as an index into ``joints`` (-1 for a root)."""
        return list(self._parents)

    def channel_names(self) -> List[str]:
        """A name per channel, ``"Joint.Xrotation"`` and the like, as
        ``vorx-record`` heads its CSV columns; ``"channelN"`` for a channel
        that no transform uses."""
        names: List[Optional[str]] = [None] * max(self._channel_count, 0)
        for joint in self._joints:
            for t in joint.transforms:
                if 0 <= t.channel < len(names) and names[t.channel] is None:
                    names[t.channel] = _printable(joint.name) + "." + _CHANNEL_NAMES[(t.type, t.axis)]
        return [n if n is not None else f"channel{c}" for c, n in enumerate(names)]

    def world_transforms(self, values: np.ndarray) -> np.ndarray:
        """Each joint's world matrix, shape ``(n_joints, 4, 4)``, for column vectors.

        ``values`` holds one frame's channel values, shape ``(channel_count,)``,
        or several frames, shape ``(n, channel_count)`` (result
        ``(n, n_joints, 4, 4)``). A joint's matrix is its parent's times the
        translation by its base translation plus its translation channels,
        times its base rotation, times its channel rotations, each rotation
        composed in the joint's rotation order. A channel without a value
        counts as 0; the last transform about an axis wins.
        """
        v = np.asarray(values, dtype=np.float64)
        if v.ndim not in (1, 2):
            raise ValueError("values must have shape (channel_count,) or (n, channel_count)")
        batch = v.shape[:-1]
        n_values = v.shape[-1]
        result = np.empty(batch + (len(self._joints), 4, 4))
        for index, joint in enumerate(self._joints):
            translation = np.broadcast_to(np.asarray(joint.base_translation, np.float64), batch + (3,)).copy()
            angles: Dict[str, np.ndarray] = {}
            moved: Dict[str, np.ndarray] = {}
            for t in joint.transforms:
                value = v[..., t.channel] if 0 <= t.channel < n_values else np.zeros(batch)
                if t.type == "translation":
                    moved[t.axis] = value
                else:
                    angles[t.axis] = value
            for axis, value in moved.items():
                translation[..., "xyz".index(axis)] += value
            local = np.broadcast_to(np.eye(4), batch + (4, 4)).copy()
            local[..., :3, 3] = translation
            rotation = self._compose(joint, {a: np.full(batch, r) for a, r in zip("xyz", joint.base_rotation)})
            rotation = rotation @ self._compose(joint, angles)
            local[..., :3, :3] = rotation
            parent = self._parents[index]
            result[..., index, :, :] = local if parent < 0 else result[..., parent, :, :] @ local
        return result

    def world_positions(self, values: np.ndarray) -> np.ndarray:
        """Each joint's world position, shape ``(n_joints, 3)`` (or
        ``(n, n_joints, 3)`` for ``(n, channel_count)`` values); see
        :meth:`world_transforms`."""
        return self.world_transforms(values)[..., :3, 3]

    @staticmethod
    def _compose(joint: Joint, degrees: Dict[str, np.ndarray]) -> np.ndarray:
        shape = next(iter(degrees.values())).shape if degrees else ()
        matrix = np.broadcast_to(np.eye(3), shape + (3, 3))
        # An order that does not name each axis once still applies each
        # rotation once: the named axes first, then the others.
        order = dict.fromkeys(joint.rotation_order + "xyz")
        for axis in order:
            if axis in degrees:
                matrix = _axis_matrices(axis, np.radians(degrees[axis])) @ matrix
        return matrix

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Skeleton):
            return NotImplemented
        return self._channel_count == other._channel_count and self._joints == other._joints

    def __hash__(self) -> int:
        return hash((self._channel_count, self._joints))

    def __repr__(self) -> str:
        return f"Skeleton(channel_count={self._channel_count}, joints={len(self._joints)})"
