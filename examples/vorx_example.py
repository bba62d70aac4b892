#!/usr/bin/env python3
"""Minimal Python client: connects to the host given on the command line,
prints the skeleton, asks for streaming once the server is on-line, and
prints a line per second of frames (with the root's world position) until the
connection closes or Ctrl-C."""

import sys
import time

import vorx


def main() -> int:
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} HOST", file=sys.stderr)
        return 2
    with vorx.Client() as client:
        try:
            client.connect(sys.argv[1])
        except vorx.ConnectError as error:
            print(f"error: {error}", file=sys.stderr)
            return 1
        n_frames, second = 0, time.monotonic()
        try:
            for event in client.events():
                if isinstance(event, vorx.Frame):
                    n_frames += 1
                    if time.monotonic() - second >= 1.0:
                        second += 1.0
                        root = client.skeleton.world_positions(event.values)[0]
                        print(f"{n_frames} frames, last {event.number}, root at {root.round(2)}")
                        n_frames = 0
                elif isinstance(event, vorx.SkeletonChanged):
                    skeleton = event.skeleton
                    print(f"skeleton: {len(skeleton.joints)} joints, {skeleton.channel_count} channels")
                    for joint in skeleton.joints:
                        print(f"  {joint.name} (parent {joint.parent}), {len(joint.transforms)} channels")
                elif isinstance(event, vorx.OnLineChanged):
                    print("server", "on-line" if event.on_line else "off-line")
                    if event.on_line:
                        client.begin_streaming()
                elif isinstance(event, vorx.Error):
                    print(f"error: {event.message}", file=sys.stderr)
                elif isinstance(event, vorx.ConnectionEstablished):
                    print("connected")
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
