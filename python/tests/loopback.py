"""Loopback addresses of this test process.

The client's port is fixed at 4161, so the process claims a block
127.X.Y.0/24 by holding a listening socket on 127.X.Y.1 port 4160 (no
SO_REUSEADDR: a second claim of the block fails) and hands out 127.X.Y.2 to
127.X.Y.254, as every test program of the project does.
"""

import random
import socket

CLAIM_PORT = 4160
_claims = []
_block = None
_host = 254


def _claim_block():
    rng = random.Random()
    for _ in range(2000):
        x, y = rng.randint(2, 254), rng.randint(0, 255)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((f"127.{x}.{y}.1", CLAIM_PORT))
            sock.listen(1)
        except OSError:
            sock.close()
            continue
        _claims.append(sock)  # held until the process ends
        return x, y
    raise RuntimeError("no free block of 127.0.0.0/8 could be claimed")


def next_address():
    """A loopback address that no other test, here or in another process, uses."""
    global _block, _host
    if _host == 254:
        _block = _claim_block()
        _host = 1
    _host += 1
    return f"127.{_block[0]}.{_block[1]}.{_host}"
