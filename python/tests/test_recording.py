import subprocess
import threading
import time

import numpy as np
import pytest

import vorx
from conftest import tool, tool_env
from scriptserver import frame_packet, joint_record, skeleton_packet
from vorx._recording import format_float

# Names that need quoting or have a control character; a channel no
# transform uses; a negative channel number.
RECORDS = [
    joint_record('Arm,"L"', "", "zyx", [("t", "x", 0), ("r", "z", 1), ("r", "y", 65534)]),
    joint_record("Tab\tName", 'Arm,"L"', "xyz", [("r", "x", 3)]),
]
VALUES = [
    [0.0, -0.0, 1e-05, 100000.0],
    [1.0 / 3.0, -123.456, 3.4e38, 1e-40],
    [0.1, 2.5e-7, 65504.0, -1e+20],
]
TIMECODES = [(1, 2, 3, 4), None, (23, 59, 59, 29)]


def serve(server, errors):
    try:
        server.start(skeleton=skeleton_packet(4, RECORDS))
        assert server.read_packet() == b"b"
        server.send(b"b", *(frame_packet(100 + k, v, t) for k, (v, t) in enumerate(zip(VALUES, TIMECODES))))
    except BaseException as error:  # reported by the test's thread
        errors.append(error)


def run_scripted(server, client_side):
    errors = []
    thread = threading.Thread(target=serve, args=(server, errors))
    thread.start()
    try:
        return client_side()
    finally:
        thread.join(timeout=20)
        assert not errors, errors


def record(server, path, *options):
    """What vorx-record writes from the scripted stream."""
    process = run_scripted(server, lambda: subprocess.run(
        [tool("vorx-record"), server.address, "-o", str(path), "--frames", str(len(VALUES)), *options],
        env=tool_env(), capture_output=True, timeout=30))
    assert process.returncode == 0, process.stderr
    server.close_connection()
    return path.read_bytes()


@pytest.fixture
def recorded(server, tmp_path):
    return record(server, tmp_path / "reference.csv")


def test_to_bvh_writes_what_vorx_record_writes(server, tmp_path):
    reference = record(server, tmp_path / "reference.bvh", "--frame-time", "0.008")
    with vorx.Client() as client:
        client.connect(server.address)
        recording = run_scripted(server, lambda: client.collect(frames=len(VALUES), seconds=20))
    recording.to_bvh(tmp_path / "python.bvh", frame_time=0.008)
    assert (tmp_path / "python.bvh").read_bytes() == reference
    assert b"Frame Time: 0.008\n" in reference


@pytest.mark.parametrize("first, last, seconds, frame_time", [
    (0, 120, 1.0, 1 / 120),          # whole rates come out exact
    (0, 120, 1.002, 1 / 120),        # within 0.3 %
    (0, 30, 1.001, 1 / 30),          # 29.97 a second is taken as 30
    (0, 100, 100 / 80.5, 0.01242),   # otherwise four significant digits
    (5, 5, 1.0, 0.0), (0, 10, 0.0, 0.0),
])
def test_the_frame_time_is_estimated_as_vorx_record_estimates_it(first, last, seconds, frame_time):
    from vorx._recording import frame_time_of
    assert frame_time_of(first, last, seconds) == frame_time


def test_a_recording_becomes_a_pandas_table(server):
    pd = pytest.importorskip("pandas")  # optional: never a dependency of the package
    with vorx.Client() as client:
        client.connect(server.address)
        recording = run_scripted(server, lambda: client.collect(frames=len(VALUES), seconds=20))
    table = recording.to_dataframe()
    assert isinstance(table, pd.DataFrame)
    assert list(table.columns[:3]) == ["frame", "timecode", "time"]
    assert list(table.columns[3:]) == recording.skeleton.channel_names()
    assert table["frame"].tolist() == [100, 101, 102] and table["timecode"][1] == ""
    np.testing.assert_array_equal(table.iloc[:, 3:].to_numpy(np.float32), recording.values)


def test_collect_and_to_csv_match_vorx_record_byte_for_byte(server, recorded, tmp_path):
    with vorx.Client() as client:
        client.connect(server.address)
        recording = run_scripted(server, lambda: client.collect(frames=len(VALUES), seconds=20))
    assert recording.frames.tolist() == [100, 101, 102]
    assert recording.timecodes == TIMECODES
    assert recording.values.dtype == np.float32 and recording.values.shape == (3, 4)
    np.testing.assert_array_equal(recording.values, np.array(VALUES, np.float32))
    path = tmp_path / "python.csv"
    recording.to_csv(path)
    ours, theirs = without_times(path.read_bytes()), without_times(recorded)
    assert ours[0] == theirs[0]  # all but the time column, byte for byte
    assert recorded.splitlines()[0] == (b'frame,timecode,time,"Arm,""L"".Xposition",'
                                        b'"Arm,""L"".Zrotation",channel2,Tab?Name.Xrotation')
    # Each side's time column: seconds since its own first frame arrived.
    for times in (ours[1], theirs[1]):
        assert times[0] == b"time" and times[1] == b"0.000000"
        assert all(len(t.split(b".")[1]) == 6 for t in times[1:])
        assert [float(t) for t in times[1:]] == sorted(float(t) for t in times[1:])
    assert ours[1][1:] == [b"%.6f" % t for t in recording.times]


def without_times(csv):
    """The CSV's rows without their third field (time), and that field."""
    rows, times = [], []
    for line in csv.splitlines():
        # The time field holds no comma or quote: split off the first three.
        frame, timecode, time, rest = line.split(b",", 3)
        rows.append(b",".join((frame, timecode, rest)))
        times.append(time)
    return rows, times


def test_the_time_column_follows_the_arrival_times(server, tmp_path):
    # Frames 0.3 s apart, the last two collected only after all have
    # arrived: the time column tells when each came, not when the program
    # took it.
    def serve_slowly():
        server.start(skeleton=skeleton_packet(4, RECORDS))
        assert server.read_packet() == b"b"
        server.send(b"b")
        for k, values in enumerate(VALUES):
            if k:
                time.sleep(0.3)
            server.send(frame_packet(k, values))

    with vorx.Client() as client:
        client.connect(server.address)
        first = run_scripted_with(serve_slowly, lambda: client.collect(frames=1, seconds=20))
        recording = client.collect(frames=2, seconds=20)
    assert first.frames.tolist() == [0] and recording.frames.tolist() == [1, 2]
    times = recording.times
    assert times[0] == 0.0 and times[1] >= 0.15, times
    assert recording.received[0] - first.received[0] >= 0.15


def run_scripted_with(serve_function, client_side):
    errors = []

    def body():
        try:
            serve_function()
        except BaseException as error:  # reported by the test's thread
            errors.append(error)

    thread = threading.Thread(target=body)
    thread.start()
    try:
        return client_side()
    finally:
        thread.join(timeout=20)
        assert not errors, errors


@pytest.mark.parametrize("value, text", [
    (0.0, "0"), (-0.0, "-0"), (1.0, "1"), (0.1, "0.1"), (1e-05, "1e-05"), (0.0001, "1e-04"),
    (0.00012, "0.00012"), (0.001, "0.001"), (10000.0, "10000"), (100000.0, "1e+05"),
    (123456.0, "123456"), (12345678.0, "12345678"), (1e-40, "1e-40"), (float("nan"), "nan"),
    (1.5e10, "1.5e+10"), (3.4028235e38, "3.4028235e+38"),
    (1e-45, "1e-45"), (-2.5, "-2.5"), (float("inf"), "inf"), (float("-inf"), "-inf"),
])
def test_floats_are_written_shortest_as_the_tools_write_them(value, text):
    assert format_float(value) == text
