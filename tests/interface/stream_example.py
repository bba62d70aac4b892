#!/usr/bin/python3
"""Runs an example against vorx-sim on a loopback address of this test's own:
the example must report frames, then end by itself (exit 0), without an
error, once the simulator stops. Either may be a Windows program, run under
Wine.

usage: stream_example.py [--wine WINE] [--sim-under-wine] [--example-under-wine]
                         VORX_SIM EXAMPLE
"""
import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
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
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--sim-under-wine", action="store_true")
    parser.add_argument("--example-under-wine", action="store_true")
    parser.add_argument("sim")
    parser.add_argument("example")
    args = parser.parse_args()
    env = dict(os.environ, WINEDEBUG="-all", DISPLAY="")
    claim, block = claim_block()
    host = block + ".2"
    sim = [args.wine, args.sim] if args.sim_under_wine else [args.sim]
    server = subprocess.Popen(sim + ["--bind", host, "--quiet"], env=env)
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
        example = [args.wine, args.example] if args.example_under_wine else [args.example]
        errors_file = tempfile.TemporaryFile(mode="w+")
        client = subprocess.Popen(example + [host], stdout=subprocess.PIPE,
                                  stderr=errors_file, text=True, env=env)
        streamed = threading.Event()
        lines = []

        def read():
            for line in client.stdout:
                lines.append(line.rstrip("\n"))
                if re.match(r"^[1-9][0-9]* frames, last [0-9]+$", line.strip()):
                    streamed.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # Frames, or the example ending without them, within the limit.
        deadline = time.monotonic() + WAIT_SECONDS
        while not streamed.wait(0.2) and client.poll() is None and time.monotonic() < deadline:
            pass
        ok = streamed.is_set()
        # Under Wine, SIGINT is Ctrl-C, on which the simulator closes its
        # connections itself; SIGTERM would end it outright, and wineserver
        # may then keep its sockets open, so the example would never see the
        # end.
        server.send_signal(signal.SIGINT if args.sim_under_wine else signal.SIGTERM)
        server.wait(60)
        try:
            code = client.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            client.kill()
            code = "did not end after the simulator stopped"
        reader.join(10)
        errors_file.seek(0)
        errors = errors_file.read()
        print("\n".join(lines))
        sys.stderr.write(errors)
        if not ok:
            sys.exit("stream_example: the example ended, or %d s passed, without reporting frames" % WAIT_SECONDS)
        if code != 0:
            sys.exit(f"stream_example: exit {code}")
        if errors:
            sys.exit("stream_example: the example reported errors although the server stopped normally")
    finally:
        if server.poll() is None:
            server.kill()
        claim.close()


if __name__ == "__main__":
    main()
