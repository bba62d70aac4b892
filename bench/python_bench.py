#!/usr/bin/env python3
"""The Python package's figures, against their targets:

- Ctrl-C: SIGINT to a process waiting in Client.wait() on a server that sends
  nothing (and on one that stopped mid-packet) until KeyboardInterrupt is
  caught; the worst of the runs, target <= 0.2 s. Also when another thread
  of the process receives the signal.
- idle: processor time of a process in Client.wait() for 5 s with nothing
  arriving, as a share of one core, target <= 0.01 %.
- added latency: the median time from a frame's send to its Python on_frame
  hook, less the same median for the C++ client (a waitForEvent loop), on
  the same server, frames going alternately in blocks to one and the other;
  target <= 15 us.

Usage: bench/python_bench.py BUILD_DIR [--quick] [--cpus SENDER,RECEIVER].
The latency sender and the receivers are pinned to two processors, as in the
C++ table. BUILD_DIR holds the protocol core (core/) and the C++ baseline
(python/). Every
address is on loopback, in a block this process claims.
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from loopback import next_address  # noqa: E402
from scriptserver import ScriptServer, frame_packet, framed, joint_record, skeleton_packet  # noqa: E402

N_CHANNELS = 60
SKELETON = skeleton_packet(N_CHANNELS, [joint_record(f"J{k}", f"J{k - 1}" if k else "", "zxy",
                                                     [("r", a, 3 * k + i) for i, a in enumerate("xyz")])
                                        for k in range(N_CHANNELS // 3)])


def package_path(build):
    """A copy of the package with this build's protocol core, to import."""
    target = build / "python-bench"
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(ROOT / "python" / "src" / "vorx", target / "vorx")
    for stale in (target / "vorx").glob("*.so"):
        stale.unlink()
    shutil.copyfile((build / "core" / "libvorxcore.so").resolve(), target / "vorx" / "libvorxcore.so")
    return str(target)


CPUS = None  # (sender, receiver) while measuring latency


def on_receiver_cpu():
    if CPUS is not None:
        os.sched_setaffinity(0, {CPUS[1]})


def child(path, code, *args):
    env = dict(os.environ, PYTHONPATH=path)
    # From the root folder: `-c` puts the working folder first on the path,
    # where a folder named vorx would stand in for the package measured.
    return subprocess.Popen([sys.executable, "-c", code, *args], env=env, preexec_fn=on_receiver_cpu, cwd="/",
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


INTERRUPTED = r"""
import sys, time, vorx
client = vorx.Client()
client.connect(sys.argv[1])
print("waiting", flush=True)
try:
    while True:
        client.wait()
except KeyboardInterrupt:
    print(time.monotonic_ns(), flush=True)
"""


def ctrl_c(path, rounds):
    worst = 0.0
    for silence in (b"vorx\x00\x011", b"vorx\x00\x011\x00\x09f\x00\x00"):
        for _ in range(rounds):
            server = ScriptServer(next_address())
            process = child(path, INTERRUPTED, server.address)
            try:
                server.accept()
                server.send_raw(silence)
                assert process.stdout.readline() == "waiting\n", process.stderr.read()
                time.sleep(0.3 + random.random() * 0.2)
                sent = time.monotonic_ns()
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=10)
                worst = max(worst, (int(out) - sent) / 1e9)
            finally:
                process.kill()
                process.wait()
                server.close()
    return worst


IDLE = r"""
import sys, time, vorx
client = vorx.Client()
client.connect(sys.argv[1])
client.wait(timeout=2)      # the header and on-line
start_cpu, start = time.process_time(), time.monotonic()
client.wait(timeout=float(sys.argv[2]))
print((time.process_time() - start_cpu) / (time.monotonic() - start), flush=True)
"""


ELSEWHERE = r"""
import signal, sys, threading, time, vorx
client = vorx.Client()
client.connect(sys.argv[1])
sent = []

def interrupt():
    time.sleep(0.3 + 0.2 * (time.monotonic() % 1))
    sent.append(time.monotonic_ns())
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)

threading.Thread(target=interrupt).start()
try:
    while True:
        client.wait()
except KeyboardInterrupt:
    print(time.monotonic_ns() - sent[0], flush=True)
"""


def ctrl_c_elsewhere(path, rounds):
    """The worst delay when the signal lands on another thread of the
    process: the main thread's wait notices it at its next wake-up."""
    worst = 0.0
    for _ in range(rounds):
        server = ScriptServer(next_address())
        process = child(path, ELSEWHERE, server.address)
        try:
            server.accept()
            out, err = process.communicate(timeout=10)
            worst = max(worst, int(out) / 1e9)
        finally:
            process.kill()
            process.wait()
            server.close()
    return worst


def idle(path, seconds):
    server = ScriptServer(next_address())
    process = child(path, IDLE, server.address, str(seconds))
    try:
        server.accept()
        server.send_raw(b"vorx" + framed(b"1"))
        out, err = process.communicate(timeout=seconds + 30)
        return float(out) * 100
    finally:
        process.kill()
        process.wait()
        server.close()


TIMES = r"""
import sys, time, vorx
n = int(sys.argv[2])
class Timer(vorx.Client):
    arrivals = []
    def on_frame(self, frame):
        self.arrivals.append((frame.number, time.monotonic_ns()))
client = Timer()
client.connect(sys.argv[1])
while client.active and len(client.arrivals) < n:
    client.wait()
print("\n".join(f"{a} {b}" for a, b in client.arrivals), flush=True)
"""


def latency(path, build, n_blocks):
    """Median one-way latency (us) of the C++ and the Python client."""
    block = 50
    n_each = n_blocks * block
    server = ScriptServer(next_address())
    peers = [subprocess.Popen([str(build / "python" / "vorx_python_frame_times"), server.address,
                               str(n_each)], preexec_fn=on_receiver_cpu,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True),
             None]
    try:
        connections = [server.accept()]
        peers[1] = child(path, TIMES, server.address, str(n_each))
        connections.append(server.accept())
        for conn in connections:
            conn.sendall(b"vorx" + framed(b"1") + framed(SKELETON) + framed(b"b"))
        time.sleep(0.5)
        sent = [{}, {}]
        values = [0.5] * N_CHANNELS
        rng = random.Random(4161)
        number = 0
        for k in range(2 * n_blocks):
            who = k % 2
            for _ in range(block):
                packet = framed(frame_packet(number, values))
                deadline = time.monotonic() + rng.uniform(0.0005, 0.0015)
                while time.monotonic() < deadline:
                    pass
                sent[who][number] = time.monotonic_ns()
                connections[who].sendall(packet)
                number += 1
        results = []
        for who, peer in enumerate(peers):
            out, err = peer.communicate(timeout=60)
            if peer.returncode != 0:
                raise RuntimeError(f"latency peer failed: {err}")
            times = [tuple(map(int, line.split())) for line in out.split("\n") if line]
            # The first frame of each block waits for a woken process: not counted.
            us = [(t - sent[who][f]) / 1000 for f, t in times if f % block]
            results.append(statistics.median(us))
        return results
    finally:
        for peer in peers:
            if peer is not None:
                peer.kill()
                peer.wait()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cpus", type=lambda t: tuple(int(c) for c in t.split(",")),
                        help="SENDER,RECEIVER processors for the latency figure "
                             "(default: the first two this process may use)")
    options = parser.parse_args()
    path = package_path(options.build.resolve())
    rounds, idle_seconds, blocks = (2, 1.0, 4) if options.quick else (5, 5.0, 40)

    rows = []
    worst = ctrl_c(path, rounds)
    rows.append(("Ctrl-C during a wait on a silent server, worst (s)", worst, 0.2, "s"))
    worst = ctrl_c_elsewhere(path, rounds)
    rows.append(("  the same, received by another thread, worst (s)", worst, 0.2, "s"))
    share = idle(path, idle_seconds)
    rows.append(("processor time while waiting idle (% of a core)", share, 0.01, "%"))
    global CPUS
    CPUS = options.cpus or sorted(os.sched_getaffinity(0))[:2]
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {CPUS[0]})
    try:
        cpp, py = latency(path, options.build.resolve(), blocks)
    finally:
        os.sched_setaffinity(0, own)
    added = py - cpp
    rows.append((f"latency median, C++ {cpp:.1f} us, Python {py:.1f} us: added (us)", added, 15.0, "us"))
    print()
    # ratio: the figure over its target (at most 1 meets it).
    print(f"{'Python package':68} {'ours':>10}   {'target':10} {'ratio':>6}")
    for what, value, target, unit in rows:
        ratio = max(value, 0.0) / target
        print(f"{what:68} {value:>10.4f}   <= {target:g} {unit:3} {ratio:>6.2f}  {'met' if ratio <= 1 else 'NOT met'}")

if __name__ == "__main__":
    main()
