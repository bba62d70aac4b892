"""A client with ``background_reader = False`` reads only inside its own
calls, for hosts where no Python thread may run beside the program (Blender)."""

import subprocess
import sys

# In a process of its own: the reader thread, once started, serves the
# whole process.
PROGRAM = r"""
import sys, threading, time
import vorx

class Quiet(vorx.Client):
    background_reader = %s

client = Quiet()
client.connect(sys.argv[1], timeout=60)
deadline = time.monotonic() + 60
frames = []
client.on_frame = frames.append
client.on_on_line_changed = lambda on: on and client.begin_streaming()
while len(frames) < 20 and time.monotonic() < deadline:
    client.poll()
    time.sleep(0.005)
assert len(frames) >= 20, frames
numbers = [f.number for f in frames]
assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), numbers
print(sorted(t.name for t in threading.enumerate() if t is not threading.main_thread()))
client.close()
"""


def run(address, background_reader):
    result = subprocess.run([sys.executable, "-c", PROGRAM % background_reader, address],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_without_the_background_reader_no_thread_runs_beside_the_program(sim):
    address = sim("--fps", "200")
    assert run(address, False) == "[]"
    assert "vorx-reader" in run(address, True)
