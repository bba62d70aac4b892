#!/usr/bin/python3
"""Runs a Windows example under Wine against the Linux vorx-sim on a loopback
address of this test's own: the example must report frames, then end by
itself (exit 0) once the simulator stops.

usage: stream_example.py VORX_SIM WINE EXAMPLE.exe
"""
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

CLAIM_PORT = 4160  # the block 127.X.Y.0/24 is ours while we listen on .1 here
WAIT_SECONDS = 120  # Wine starts slowly and its loopback is slow


def claim_block():
    rng = random.Random(os.getpid() ^ time.time_ns())
    for _ in range(2000):
        x, y = rng.randrange(2, 255), rng.randrange(256)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((f"127.{x}.{y}.1", CLAIM_PORT))
            s.listen(1)
            return s, f"127.{x}.{y}"
        except OSError:
            s.close()
    sys.exit("stream_example: no free block of 127.0.0.0/8 could be claimed")


def main():
    sim, wine, example = sys.argv[1:4]
    claim, block = claim_block()
    host = block + ".2"
    server = subprocess.Popen([sim, "--bind", host, "--quiet"])
    try:
        # The simulator listens once it accepts a connection.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            try:
                socket.create_connection((host, 4161), timeout=5).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    sys.exit("stream_example: vorx-sim did not start")
                time.sleep(0.1)
        env = dict(os.environ, WINEDEBUG="-all", DISPLAY="")
        client = subprocess.Popen([wine, example, host], stdout=subprocess.PIPE, text=True, env=env)
        streamed = threading.Event()
        lines = []

        def read():
            for line in client.stdout:
                lines.append(line.rstrip("\n"))
                if re.match(r"^[1-9][0-9]* frames, last [0-9]+$", line.strip()):
                    streamed.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        ok = streamed.wait(WAIT_SECONDS)
        server.terminate()
        server.wait(60)
        try:
            code = client.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            client.kill()
            code = "did not end after the simulator stopped"
        reader.join(10)
        print("\n".join(lines))
        if not ok:
            sys.exit("stream_example: no frames reported within %d s" % WAIT_SECONDS)
        if code != 0:
            sys.exit(f"stream_example: exit {code}")
    finally:
        if server.poll() is None:
            server.kill()
        claim.close()


if __name__ == "__main__":
    main()
