#!/usr/bin/env python3
"""Collects a few seconds of the stream and saves a plot of some channels.

Usage: plot_channels.py HOST [--seconds S] [--channels NAME...] [-o FILE.png]
Needs matplotlib (Debian: python3-matplotlib), which the package itself does
not. Without --channels it plots the first joint's channels.
"""

import argparse
import sys

import matplotlib

matplotlib.use("Agg")  # a file, no window
import matplotlib.pyplot as plt  # noqa: E402

import vorx  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--channels", nargs="+", metavar="NAME",
                        help="channel names as in vorx-record's CSV, e.g. Hips.Yposition")
    parser.add_argument("-o", "--output", default="channels.png")
    options = parser.parse_args()

    with vorx.Client() as client:
        try:
            client.connect(options.host)
        except vorx.ConnectError as error:
            print(f"error: {error}", file=sys.stderr)
            return 1
        recording = client.collect(seconds=options.seconds)
    if recording.skeleton is None or len(recording) == 0:
        print("error: no frames arrived", file=sys.stderr)
        return 1

    names = recording.skeleton.channel_names()
    wanted = options.channels or [n for n in names if n.startswith(recording.skeleton.joints[0].name + ".")]
    unknown = [n for n in wanted if n not in names]
    if unknown:
        print(f"error: no channel {', '.join(unknown)}; the channels are: {', '.join(names)}", file=sys.stderr)
        return 2
    figure, axes = plt.subplots(figsize=(10, 5))
    for name in wanted:
        axes.plot(recording.frames, recording.values[:, names.index(name)], label=name)
    axes.set_xlabel("frame")
    axes.set_ylabel("value (rotations in degrees)")
    axes.set_title(f"{len(recording)} frames from {options.host}")
    axes.legend(loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(options.output, dpi=100)
    print(f"{options.output}: {len(wanted)} channels, {len(recording)} frames")
    return 0


if __name__ == "__main__":
    sys.exit(main())
