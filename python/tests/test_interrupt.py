"""Ctrl-C ends a wait on a server that sends nothing (checked in a child
process that gets SIGINT); the bound here is generous, the figure is in the
benchmark."""

import os
import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import sys, vorx
client = vorx.Client()
client.connect(sys.argv[1])
print("waiting", flush=True)
try:
    if sys.argv[2] == "wait":
        while True: client.wait()
    else:
        for event in client.events():
            pass
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
sys.exit(3)
"""

# What the server sends before it falls silent: nothing; a whole stream
# start; a packet cut short, whose rest never comes.
SILENCES = {
    "nothing": b"",
    "after on-line": b"vorx\x00\x011",
    "mid-packet": b"vorx\x00\x011\x00\x09f\x00\x00",
    "mid-header": b"vo",
}


@pytest.mark.parametrize("how", ["wait", "events"])
@pytest.mark.parametrize("silence", list(SILENCES))
def test_ctrl_c_ends_a_wait_on_a_silent_server(server, how, silence):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, server.address, how], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        server.accept()
        server.send_raw(SILENCES[silence])
        assert child.stdout.readline() == b"waiting\n"
        time.sleep(0.3)  # well inside the wait
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out) == (0, b"interrupted\n"), err.decode()


OTHER_THREAD = r"""
import signal, sys, threading, time, vorx
client = vorx.Client()
client.connect(sys.argv[1])

def interrupt_from_here():
    time.sleep(0.3)
    # Handled by this thread at the kernel's level; only the main thread's
    # own wake-ups can then raise it.
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)

threading.Thread(target=interrupt_from_here).start()
start = time.monotonic()
try:
    while True:
        client.wait()
except KeyboardInterrupt:
    print("interrupted after", round(time.monotonic() - start, 1), flush=True)
"""


def test_ctrl_c_that_another_thread_receives_still_ends_the_wait(server):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", OTHER_THREAD, server.address], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        server.accept()
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
        child.wait()
    assert out.startswith(b"interrupted after"), err.decode()
