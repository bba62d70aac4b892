import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from loopback import next_address  # noqa: E402
from scriptserver import ScriptServer  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


def tool(name):
    """A tool of the project's build: VORX_TOOLS_DIR (set by ctest) or build/tools/."""
    folder = Path(os.environ.get("VORX_TOOLS_DIR", ROOT / "build" / "tools"))
    path = folder / name
    if not path.is_file():
        pytest.skip(f"{path} is not built")
    return str(path)


def tool_env():
    """The environment for the project's tools: without a preloaded
    sanitizer runtime, which a sanitized tool brings along itself."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(autouse=True, params=["poll", "select"])
def io_calls(request, monkeypatch):
    """Each test runs with the calls the package uses on Linux (poll, the
    kernel's receive times) and again with those it falls back on where a
    system lacks them (Windows: select, the time of the read). Programs that
    a test starts in a process of its own use the first."""
    if request.param == "select":
        from vorx import _client
        monkeypatch.setattr(_client, "_poll", None)
        monkeypatch.setattr(_client, "_STAMPED", False)
    return request.param


@pytest.fixture
def address():
    return next_address()


@pytest.fixture
def server(address):
    s = ScriptServer(address)
    yield s
    s.close()


@pytest.fixture
def sim():
    """Starts vorx-sim on an address of its own: sim(*args) -> address."""
    processes = []

    def start(*args):
        address = next_address()
        process = subprocess.Popen([tool("vorx-sim"), "--bind", address, "--quiet", *args],
                                   env=tool_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        processes.append(process)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if process.poll() is not None:
                pytest.fail(f"vorx-sim ended: {process.stderr.read().decode()}")
            try:
                socket.create_connection((address, 4161), timeout=1).close()
                return address
            except OSError:
                time.sleep(0.02)
        pytest.fail("vorx-sim did not listen in time")

    yield start
    for process in processes:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stderr.close()
