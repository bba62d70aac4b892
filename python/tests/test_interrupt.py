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


STREAMING = r"""
import os, signal, sys, threading, time, vorx
client = vorx.Client(max_queued=10**6)
client.sampling = True
client.connect(sys.argv[1])
numbers = []

def interrupt():
    for _ in range(10):
        time.sleep(0.1)
        os.kill(os.getpid(), signal.SIGINT)

interrupts = 0
deadline = time.monotonic() + 60
while (interrupts < 10 or len(numbers) < 100) and time.monotonic() < deadline:
    try:
        for event in client.events(timeout=5):
            if isinstance(event, vorx.OnLineChanged) and event.on_line:
                client.begin_streaming()
            elif isinstance(event, vorx.Frame):
                if not numbers:
                    threading.Thread(target=interrupt).start()
                numbers.append(event.number)
                client.sample(0.001)
            if interrupts >= 10 and len(numbers) >= 100:
                break
    except KeyboardInterrupt:
        interrupts += 1
gaps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
print(interrupts, len(numbers), gaps, flush=True)
"""


def test_ctrl_c_while_streaming_loses_no_frame(sim):
    # Ten Ctrl-C at random points of a stream at 500 frames a second, with
    # sampling on: each ends the loop, and the next loop goes on from the
    # very next frame.
    address = sim("--fps", "500")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", STREAMING, address], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err.decode()
    interrupts, n_frames, gaps = out.decode().split(" ", 2)
    assert int(interrupts) == 10 and int(n_frames) >= 100 and gaps.strip() == "[]", (out, err)
    assert b"ignored" not in err, err.decode()
