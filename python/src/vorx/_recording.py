"""Frames collected from a stream, and their CSV form."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import Any, List, Optional, Union

import numpy as np

from ._bvh import shortest
from ._events import Timecode
from ._skeleton import Skeleton


def format_float(value: float) -> str:
    """The shortest text that reads back as the same ``float32``, as C++'s
    ``std::to_chars`` writes it: fixed or scientific, whichever is shorter
    (fixed on a tie)."""
    return shortest(value)


def _csv_field(text: str) -> str:
    if not any(c in text for c in ',"\r\n'):
        return text
    return '"' + text.replace('"', '""') + '"'


def frame_time_of(first_frame: int, last_frame: int, seconds: float) -> float:
    """The frame time of frames numbered first..last that arrived over
    seconds, as ``vorx-record`` writes it into a BVH file: exactly 1/N when
    the rate is within 0.3 % of a whole N frames a second, otherwise rounded
    to four significant digits; 0 when it cannot be told."""
    if last_frame <= first_frame or not seconds > 0.0:
        return 0.0
    frame_time = seconds / float(last_frame - first_frame)
    rate = 1.0 / frame_time
    whole = _round_half_away(rate)
    if whole >= 1.0 and abs(rate - whole) <= 0.003 * whole:
        return 1.0 / whole
    scale = math.pow(10.0, 3.0 - math.floor(math.log10(frame_time)))
    return _round_half_away(frame_time * scale) / scale


def _round_half_away(x: float) -> float:
    # C's round(): halves away from zero (Python's round() goes to even).
    return math.copysign(math.floor(abs(x) + 0.5), x)


def time_text(seconds: float) -> str:
    """A time column's text: seconds with six decimals, as vorx-record writes it."""
    return "%.6f" % seconds


@dataclass(frozen=True, eq=False)
class Recording:
    """Frames of one skeleton, in the order they arrived.

    ``values`` has shape ``(n_frames, skeleton.channel_count)`` and dtype
    ``float32``; ``frames`` holds the frame numbers, ``timecodes`` each
    frame's timecode or ``None`` and ``received`` each frame's arrival time
    (seconds of ``time.monotonic()``; empty when not known). ``skeleton`` is
    ``None`` only when no skeleton arrived (and then there are no frames).
    """

    skeleton: Optional[Skeleton]
    frames: np.ndarray
    timecodes: List[Optional[Timecode]]
    values: np.ndarray
    received: np.ndarray = field(default_factory=lambda: np.zeros(0))

    def __len__(self) -> int:
        return len(self.frames)

    @property
    def times(self) -> np.ndarray:
        """Seconds since the first frame arrived, one per frame (the CSV's
        ``time`` column); empty when the arrival times are not known."""
        if len(self.received) != len(self.frames) or not len(self.frames):
            return np.zeros(0)
        return np.asarray(self.received, dtype=np.float64) - float(self.received[0])

    @property
    def frame_rate(self) -> float:
        """Frames a second over the recording, from its frame numbers and
        arrival times (``1 / frame_time``); 0.0 when it cannot be told."""
        frame_time = self.frame_time
        return 1.0 / frame_time if frame_time > 0 else 0.0

    @property
    def frame_time(self) -> float:
        """The BVH Frame Time ``vorx-record`` would write for these frames
        (see :func:`frame_time_of`); 0.0 when it cannot be told."""
        if len(self.received) != len(self.frames) or len(self.frames) < 2:
            return 0.0
        return frame_time_of(int(self.frames[0]), int(self.frames[-1]),
                             float(self.received[-1]) - float(self.received[0]))

    def to_csv(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the recording as ``vorx-record -o FILE.csv`` does: a header
        ``frame,timecode,time`` and a column per channel (``channel_names()``),
        then one row per frame, the timecode as ``HH:MM:SS:FF`` or empty and
        the time in seconds since the first frame arrived."""
        header = "frame,timecode,time"
        if self.skeleton is not None:
            header += "".join("," + _csv_field(n) for n in self.skeleton.channel_names())
        lines = [header + "\n"]
        times = self.times
        for i, (number, timecode, row) in enumerate(zip(self.frames, self.timecodes, self.values)):
            tc = "" if timecode is None else "%02d:%02d:%02d:%02d" % timecode
            t = time_text(float(times[i])) if len(times) else ""
            lines.append(f"{int(number)},{tc},{t}" + "".join("," + format_float(v) for v in row) + "\n")
        with open(path, "wb") as out:
            out.write("".join(lines).encode("utf-8", "surrogateescape"))

    def to_bvh(self, path: Union[str, "os.PathLike[str]"], frame_time: Optional[float] = None) -> None:
        """Writes the recording as ``vorx-record -o FILE.bvh`` writes the same
        frames: the hierarchy rebuilt from the skeleton, a MOTION line per
        frame. ``frame_time`` (seconds) defaults to :attr:`frame_time`, or
        1/30 s when too few frames came to tell. Requires a skeleton."""
        from ._bvh import DEFAULT_FRAME_TIME, bvh_bytes

        if self.skeleton is None:
            raise ValueError("a recording without a skeleton has no BVH form")
        if frame_time is None:
            frame_time = self.frame_time or DEFAULT_FRAME_TIME
        elif not frame_time > 0:
            raise ValueError("frame_time must be above 0 seconds")
        data = bvh_bytes(self.skeleton, np.asarray(self.values, dtype=np.float32), float(frame_time))
        with open(path, "wb") as out:
            out.write(data)

    def to_dataframe(self) -> Any:
        """A pandas ``DataFrame``: columns ``frame``, ``timecode``, ``time``
        and one per channel (``channel_names()``). Needs pandas, which the
        package does not depend on."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("Recording.to_dataframe needs pandas (Debian: python3-pandas)") from None
        times = self.times if len(self.times) else np.full(len(self.frames), np.nan)
        table = pd.DataFrame({
            "frame": np.asarray(self.frames, dtype=np.int64),
            "timecode": ["" if tc is None else "%02d:%02d:%02d:%02d" % tc for tc in self.timecodes],
            "time": times,
        })
        names = self.skeleton.channel_names() if self.skeleton is not None else []
        channels = pd.DataFrame(self.values, columns=names)
        return pd.concat([table, channels], axis=1)
