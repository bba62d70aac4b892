"""A recording as a BVH file, written as vorx-record writes one: the
hierarchy rebuilt from the skeleton, a MOTION line per frame."""

from __future__ import annotations

import math
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._skeleton import Joint, Skeleton

# vorx-record's Frame Time when too few frames came to tell one.
DEFAULT_FRAME_TIME = 1.0 / 30.0
_CHANNELS = {("translation", "x"): "Xposition", ("translation", "y"): "Yposition",
             ("translation", "z"): "Zposition", ("rotation", "x"): "Xrotation",
             ("rotation", "y"): "Yrotation", ("rotation", "z"): "Zrotation"}
_AXES = "xyz"


def shortest(value: float, dtype: type = np.float32) -> str:
    """The shortest text that reads back as the same value of dtype, fixed
    or scientific, whichever is shorter (fixed on a tie): C++'s
    ``std::to_chars``."""
    f = dtype(value)
    if math.isnan(f):
        return "-nan" if math.copysign(1.0, float(f)) < 0 else "nan"
    if math.isinf(f):
        return "-inf" if f < 0 else "inf"
    sign = "-" if math.copysign(1.0, float(f)) < 0 else ""
    if f == 0:
        return sign + "0"
    text = np.format_float_scientific(abs(f), unique=True, trim="-")
    mantissa, exponent_text = text.split("e")
    digits = mantissa.replace(".", "")
    exponent = int(exponent_text)
    scientific = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    scientific += "e" + ("-" if exponent < 0 else "+") + f"{abs(exponent):02d}"
    if exponent >= 0:
        if len(digits) <= exponent + 1:
            fixed = digits + "0" * (exponent + 1 - len(digits))
        else:
            fixed = digits[: exponent + 1] + "." + digits[exponent + 1:]
    else:
        fixed = "0." + "0" * (-exponent - 1) + digits
    return sign + (fixed if len(fixed) <= len(scientific) else scientific)


def _raw(text: Optional[str]) -> bytes:
    return (text or "").encode("utf-8", "surrogateescape")


def _parents(joints: Sequence[Joint]) -> List[int]:
    # The joint the parent name names: the nearest ancestor of the joint
    # before it when names repeat, else the latest joint of that name.
    parent = [-1] * len(joints)
    latest: Dict[bytes, int] = {}
    path: List[int] = []
    for i, joint in enumerate(joints):
        name = _raw(joint.parent)
        p = -1
        if name:
            for k in range(len(path) - 1, -1, -1):
                if _raw(joints[path[k]].name) == name:
                    p = path[k]
                    del path[k + 1:]
                    break
            if p < 0:
                path.clear()
                if name in latest:
                    p = latest[name]
                    path.append(p)
        else:
            path.clear()
        parent[i] = p
        path.append(i)
        latest[_raw(joint.name)] = i
    return parent


def _ordered(joint: Joint) -> List[Tuple[str, str, int]]:
    """The joint's transforms with its rotations in the order its rotation
    order composes them (kept as sent when the order is no permutation)."""
    transforms = [(t.type, t.axis, t.channel) for t in joint.transforms]
    rank = [-1, -1, -1]
    for p, a in enumerate(joint.rotation_order[:3]):
        axis = _AXES.find(a)
        if axis < 0 or rank[axis] >= 0:
            return transforms
        rank[axis] = 2 - p
    if len(joint.rotation_order) != 3:
        return transforms
    positions = [k for k, t in enumerate(transforms) if t[0] == "rotation"]
    rotations = [transforms[k] for k in positions]
    seen = [False] * 3
    last, in_order = -1, True
    for t in rotations:
        axis = _AXES.find(t[1])
        if axis < 0:
            return transforms
        if seen[axis]:
            continue
        seen[axis] = True
        in_order = in_order and rank[axis] > last
        last = rank[axis]
    if in_order:
        return transforms
    rotations.sort(key=lambda t: rank[_AXES.find(t[1])])  # stable, as std::stable_sort
    for k, position in enumerate(positions):
        transforms[position] = rotations[k]
    return transforms


def _bvh_name(name: bytes, index: int) -> bytes:
    out = bytearray(0x5F if c < 0x20 or c == 0x7F or c in b"{}" else c for c in name)
    if out[:1] == b" ":
        out[0:1] = b"_"
    if out[-1:] == b" ":
        out[-1:] = b"_"
    return bytes(out) if out else b"joint%d" % index


def bvh_bytes(skeleton: Skeleton, values: np.ndarray, frame_time: float) -> bytes:
    """The whole file; values has shape (n_frames, channel_count)."""
    joints = skeleton.joints
    parent = _parents(joints)
    children: List[List[int]] = [[] for _ in joints]
    roots = []
    for i, p in enumerate(parent):
        (roots if p < 0 else children[p]).append(i)
    order: List[int] = []
    stack = roots[::-1]
    while stack:
        j = stack.pop()
        order.append(j)
        stack.extend(children[j][::-1])

    lines: List[bytes] = [b"HIERARCHY\n"]
    columns: List[int] = []
    written = [-1] * len(joints)
    written_parent: List[int] = []
    open_: List[int] = []
    for j in order:
        joint = joints[j]
        p = parent[j]
        me = len(written_parent)
        wp = -1 if p < 0 else written[p]
        while open_ and open_[-1] != wp:
            open_.pop()
            lines.append(b"\t" * min(len(open_), 32) + b"}\n")
        depth = len(open_)
        tabs, inner = b"\t" * min(depth, 32), b"\t" * min(depth + 1, 32)
        end_site = p >= 0 and not joint.transforms and not children[j] and \
            _raw(joint.name) == _raw(joints[p].name) + b"_End"
        if end_site:
            lines.append(tabs + b"End Site\n")
        else:
            lines.append(tabs + (b"ROOT " if wp < 0 else b"JOINT ") + _bvh_name(_raw(joint.name), j) + b"\n")
        lines.append(tabs + b"{\n")
        offset = " ".join(shortest(v) for v in joint.base_translation)
        lines.append(inner + b"OFFSET " + offset.encode() + b"\n")
        if not end_site:
            transforms = _ordered(joint)
            names = [_CHANNELS[(kind, axis if axis in _AXES else "x")] for kind, axis, _ in transforms]
            lines.append(inner + b"CHANNELS " + str(len(names)).encode() +
                         b"".join(b" " + n.encode() for n in names) + b"\n")
            columns += [c if 0 <= c < skeleton.channel_count else -1 for _, _, c in transforms]
        written[j] = me
        written_parent.append(wp)
        open_.append(me)
    while open_:
        open_.pop()
        lines.append(b"\t" * min(len(open_), 32) + b"}\n")
    lines.append(b"MOTION\nFrames: %d\nFrame Time: %s\n" % (len(values), shortest(frame_time, np.float64).encode()))
    table = np.zeros((len(values), len(columns)), dtype=np.float32)
    for k, c in enumerate(columns):
        if c >= 0 and c < values.shape[1]:
            table[:, k] = values[:, c]
    for row in table:
        lines.append(" ".join(shortest(v) for v in row).encode() + b"\n")
    return b"".join(lines)
