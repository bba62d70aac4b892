"""World positions against BVH forward kinematics computed here with scipy,
independently of the package: each joint is its parent's matrix times the
translation by OFFSET plus its position channels times the rotation channels
composed in the file's channel order (intrinsic)."""

import re

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import vorx
from conftest import ROOT

CLIPS = sorted((ROOT / "data" / "bvh").glob("*.bvh"))


def read_bvh(text):
    """Joints as (name, parent index, offset, channels) and the motion rows."""
    tokens = text.split()
    joints, stack, i = [], [], 0
    while tokens[i] != "MOTION":
        word = tokens[i]
        if word in ("ROOT", "JOINT"):
            joints.append([tokens[i + 1], stack[-1] if stack else -1, None, []])
            i += 2
        elif word == "End":
            parent = stack[-1]
            joints.append([joints[parent][0] + "_End", parent, None, []])
            i += 2
        elif word == "{":
            stack.append(len(joints) - 1)
            i += 1
        elif word == "}":
            stack.pop()
            i += 1
        elif word == "OFFSET":
            # OFFSET travels as float32, like the channel values.
            joints[-1][2] = np.array([float(t) for t in tokens[i + 1:i + 4]], np.float32).astype(float)
            i += 4
        elif word == "CHANNELS":
            n = int(tokens[i + 1])
            joints[-1][3] = tokens[i + 2:i + 2 + n]
            i += 2 + n
        else:
            i += 1
    n_frames = int(tokens[tokens.index("Frames:") + 1])
    start = tokens.index("Time:") + 2
    n_channels = sum(len(j[3]) for j in joints)
    motion = np.array([float(t) for t in tokens[start:start + n_frames * n_channels]])
    return joints, motion.reshape(n_frames, n_channels)


def bvh_positions(joints, values):
    worlds, positions, column = [], {}, 0
    for name, parent, offset, channels in joints:
        translation = offset.copy()
        axes, angles = "", []
        for channel in channels:
            value = float(values[column])
            column += 1
            if channel.endswith("position"):
                translation["XYZ".index(channel[0])] += value
            else:
                axes += channel[0]
                angles.append(value)
        local = np.eye(4)
        local[:3, 3] = translation
        if axes:
            local[:3, :3] = Rotation.from_euler(axes, angles, degrees=True).as_matrix()
        world = local if parent < 0 else worlds[parent] @ local
        worlds.append(world)
        positions[name] = world[:3, 3]
    return positions


def with_mixed_orders(text):
    """The clip with its rotation channels declared in a different order per
    joint, so that every rotation order is exercised."""
    orders = ["Xrotation Yrotation Zrotation", "Xrotation Zrotation Yrotation",
              "Yrotation Xrotation Zrotation", "Yrotation Zrotation Xrotation",
              "Zrotation Xrotation Yrotation", "Zrotation Yrotation Xrotation"]
    count = iter(range(10**6))
    return re.sub(r"Zrotation Yrotation Xrotation", lambda m: orders[next(count) % 6], text)


@pytest.mark.parametrize("clip, mixed", [(c, False) for c in CLIPS] + [(CLIPS[0], True)],
                         ids=[c.stem for c in CLIPS] + ["mixed-orders"])
def test_world_positions_equal_bvh_forward_kinematics(sim, tmp_path, clip, mixed):
    text = clip.read_text()
    if mixed:
        text = with_mixed_orders(text)
        clip = tmp_path / "mixed.bvh"
        clip.write_text(text)
    joints, motion = read_bvh(text)
    with vorx.Client() as client:
        client.connect(sim("--bvh", str(clip), "--fps", "240"))
        recording = client.collect(frames=20, seconds=20)
    skeleton = recording.skeleton
    assert len(recording) == 20
    assert [j.name for j in skeleton.joints] == [j[0] for j in joints]
    if mixed:
        assert {j.rotation_order for j in skeleton.joints if j.transforms} == \
            {"xyz", "xzy", "yxz", "yzx", "zxy", "zyx"}
    rows = motion.astype(np.float32)
    batch = skeleton.world_positions(recording.values)
    assert batch.shape == (20, len(joints), 3)
    for values, positions in zip(recording.values, batch):
        # The frame is a row of the clip, as the file holds it.
        assert (rows == values).all(axis=1).any()
        expected = bvh_positions(joints, values)
        np.testing.assert_allclose(skeleton.world_positions(values), positions)
        np.testing.assert_allclose(positions, [expected[j.name] for j in skeleton.joints],
                                   rtol=0, atol=1e-9)
        transforms = skeleton.world_transforms(values)
        assert transforms.shape == (len(joints), 4, 4)
        np.testing.assert_allclose(transforms[:, 3], np.tile([0, 0, 0, 1.0], (len(joints), 1)))


def test_base_rotation_comes_before_the_channel_rotations():
    T = vorx.Transform
    skeleton = vorx.Skeleton(2, (
        vorx.Joint("Root", None, "xyz", (T("rotation", "z", 0), T("rotation", "x", -3)),
                   (1.0, 0.0, 0.0), (0.0, 90.0, 0.0)),
        vorx.Joint("Tip", "Root", "xyz", (T("translation", "y", 1),), (1.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
    ))
    values = np.array([90.0, 2.0], np.float32)
    rotation = (Rotation.from_euler("y", 90, degrees=True) * Rotation.from_euler("z", 90, degrees=True))
    expected_tip = np.array([1.0, 0, 0]) + rotation.apply([1.0, 2.0, 0])
    np.testing.assert_allclose(skeleton.world_positions(values), [[1.0, 0, 0], expected_tip], atol=1e-12)
