"""Frames collected from a stream, and their CSV form."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import List, Optional, Union

import numpy as np

from ._events import Timecode
from ._skeleton import Skeleton


def format_float(value: float) -> str:
    """The shortest text that reads back as the same ``float32``, as C++'s
    ``std::to_chars`` writes it: fixed or scientific, whichever is shorter
    (fixed on a tie)."""
    f = np.float32(value)
    if math.isnan(f):
        return "-nan" if math.copysign(1.0, float(f)) < 0 else "nan"
    if math.isinf(f):
        return "-inf" if f < 0 else "inf"
    sign = "-" if math.copysign(1.0, float(f)) < 0 else ""
    if f == 0:
        return sign + "0"
    # Shortest round-trip digits and the decimal exponent of the first one.
    text = np.format_float_scientific(abs(f), unique=True, trim="-")
    mantissa, exponent_text = text.split("e")
    digits = mantissa.replace(".", "")
    exponent = int(exponent_text)
    scientific = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    scientific += "e" + ("-" if exponent < 0 else "+") + f"{abs(exponent):02d}"
    if exponent >= 0:
        if len(digits) <= exponent + 1:
            fixed = digits + "0" * (exponent + 1 - len(digits))
        else:
            fixed = digits[: exponent + 1] + "." + digits[exponent + 1 :]
    else:
        fixed = "0." + "0" * (-exponent - 1) + digits
    return sign + (fixed if len(fixed) <= len(scientific) else scientific)


def _csv_field(text: str) -> str:
    if not any(c in text for c in ',"\r\n'):
        return text
    return '"' + text.replace('"', '""') + '"'


@dataclass(frozen=True, eq=False)
class Recording:
    """Frames of one skeleton, in the order they arrived.

    ``values`` has shape ``(n_frames, skeleton.channel_count)`` and dtype
    ``float32``; ``frames`` holds the frame numbers and ``timecodes`` each
    frame's timecode or ``None``. ``skeleton`` is ``None`` only when no
    skeleton arrived (and then there are no frames).
    """

    skeleton: Optional[Skeleton]
    frames: np.ndarray
    timecodes: List[Optional[Timecode]]
    values: np.ndarray

    def __len__(self) -> int:
        return len(self.frames)

    def to_csv(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the recording as ``vorx-record -o FILE.csv`` does: a header
        ``frame,timecode,`` and a column per channel (``channel_names()``),
        then one row per frame, the timecode as ``HH:MM:SS:FF`` or empty."""
        header = "frame,timecode"
        if self.skeleton is not None:
            header += "".join("," + _csv_field(n) for n in self.skeleton.channel_names())
        lines = [header + "\n"]
        for number, timecode, row in zip(self.frames, self.timecodes, self.values):
            tc = "" if timecode is None else "%02d:%02d:%02d:%02d" % timecode
            lines.append(f"{int(number)},{tc}" + "".join("," + format_float(v) for v in row) + "\n")
        with open(path, "wb") as out:
            out.write("".join(lines).encode("utf-8", "surrogateescape"))
