import numpy as np

import vorx
from scriptserver import frame_packet, joint_record, skeleton_packet

RECORDS = [joint_record("Root", "", "zxy", [("t", "x", 0), ("t", "y", 1), ("r", "z", 2)])]


def test_sampling_with_and_without_out(server):
    with vorx.Client() as client:
        client.sampling = True
        assert client.sampling
        client.connect(server.address)
        server.start(skeleton=skeleton_packet(3, RECORDS))
        assert client.sample(0.01).shape == (0,)  # not streaming yet
        server.send(b"b", frame_packet(1, [1.0, 2.0, 0.0]), frame_packet(2, [1.0, 2.0, 0.0]))
        frames = 0
        for event in client.events(timeout=5):
            frames += isinstance(event, vorx.Frame)
            if frames == 2:
                break
        sampled = client.sample(0.0)
        assert sampled.dtype == np.float32 and sampled.shape == (3,)
        np.testing.assert_allclose(sampled, [1.0, 2.0, 0.0], atol=1e-5)
        out = np.full(5, -7.0, np.float32)
        result = client.sample(0.0, out=out)
        assert np.shares_memory(result, out) and result.shape == (3,)
        np.testing.assert_allclose(out, [1.0, 2.0, 0.0, -7.0, -7.0], atol=1e-5)
        exact = np.zeros(3, np.float32)
        assert client.sample(0.0, out=exact) is exact
        client.sampling = False
        assert client.sample(0.0).shape == (0,)
