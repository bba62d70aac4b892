import os
import signal
import subprocess
import sys

import pytest

from conftest import ROOT

EXAMPLES = ROOT / "examples"


def run_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def test_the_example_prints_the_stream_until_ctrl_c(sim):
    address = sim()
    process = subprocess.Popen([sys.executable, str(EXAMPLES / "vorx_example.py"), address],
                               env=run_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for _ in range(200):
            line = process.stdout.readline()
            lines.append(line)
            if " frames, last " in line or not line:
                break
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=10)
    finally:
        process.kill()
        process.wait()
    assert lines[:3] == ["connected\n", "server on-line\n", "skeleton: 26 joints, 66 channels\n"]
    assert " frames, last " in lines[-1] and "root at" in lines[-1]
    assert process.returncode == 0


def test_plot_channels_saves_a_png(sim, tmp_path):
    pytest.importorskip("matplotlib")
    output = tmp_path / "plot.png"
    result = subprocess.run([sys.executable, str(EXAMPLES / "plot_channels.py"), sim(), "--seconds", "1",
                             "--channels", "Hips.Yposition", "LeftUpLeg.Xrotation", "-o", str(output)],
                            env=run_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
