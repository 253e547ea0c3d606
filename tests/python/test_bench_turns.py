"""bench/bench_turns.py keeps working: one tiny run of every phase, on a bare
pseudo-terminal pair and on socat, with the C sender and the C receiver
built from the checkout.  Only that it completes and that every receiver
got every message in order; the figures themselves are the benchmark's
business, not a test's."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "bench-smoke"


def _build():
    cmake = shutil.which("cmake") or str(Path(sys.executable).parent / "cmake")
    for cmd in ([cmake, "-S", str(ROOT / "bench"), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release"],
                [cmake, "--build", str(BUILD), "-j", "2", "--target", "bench_sender", "bench_receiver"]):
        r = subprocess.run(cmd, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr


def _has_pyserial():
    # -I: the checkout's serial/ folder would pass for the package otherwise.
    return subprocess.run([sys.executable, "-I", "-c", "import serial; serial.Serial"],
                          capture_output=True).returncode == 0


def _rows(text, first_cell):
    """The cells of every table row whose first cell starts with first_cell."""
    out = []
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and cells[0].startswith(first_cell):
            out.append(cells)
    return out


def test_a_tiny_run_completes_with_nothing_lost(tmp_path):
    _build()
    media = "pty,socat" if shutil.which("socat") else "pty"
    contenders = ["link", "select", "c"] + (["pyserial"] if _has_pyserial() else [])
    many = ["link_wait", "link_fileno", "select"] + (["pyserial"] if _has_pyserial() else [])
    r = subprocess.run([sys.executable, str(ROOT / "bench" / "bench_turns.py"), "--runs", "1", "--quick",
                        "--paced", "40", "--flood", "3000", "--many", "2,3", "--many-seconds", "0.2",
                        "--many-flood", "600", "--media", media, "--contenders", ",".join(contenders),
                        "--many-contenders", ",".join(many), "--sender", str(BUILD / "bench_sender"),
                        "--c-receiver", str(BUILD / "bench_receiver"), "--json", str(tmp_path / "all.json")],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    text = r.stdout
    assert "On a bare pseudo-terminal pair" in text
    if "socat" in media:
        assert "On socat's two linked pseudo-terminals" in text
    ncols = len(contenders)

    # Every receiver measured the paced phase's latency and the flat-out rate.
    for label in ("paced: latency p50", "flat out: frames/s", "paced: CPU per line byte"):
        rows = _rows(text, label)
        assert len(rows) == len(media.split(",")), (label, text)
        for cells in rows:
            assert all(re.match(r"^\d", c) for c in cells[1:1 + ncols]), (label, cells)

    # Nothing lost, nothing out of order, for any receiver, on any line.
    loss_rows = _rows(text, "paced: lost") + _rows(text, "flat out: lost") + _rows(text, "flat out: out of order")
    assert len(loss_rows) == 3 * len(media.split(","))
    for cells in loss_rows:
        assert cells[1:1 + ncols] == ["0"] * ncols, cells
    many_rows = [c for c in _rows(text, "") if re.match(r"^\d+ lines, .*: lost$", c[0])]
    assert len(many_rows) == 4  # 2 and 3 lines, paced and flat out
    for cells in many_rows:
        assert cells[-2:] == ["0 in every run", "met"], cells

    # Idle: every receiver's threads counted.
    assert _rows(text, "Link, a thread blocked") and _rows(text, "C poll+read, a thread blocked")


@pytest.mark.parametrize("args", [["-n", "0"], ["-s", "232"], ["-s", "8"], ["-r", "-1"], []])
def test_the_sender_refuses_a_usage_it_cannot_keep(args):
    """A message that would not fit one frame, no message or no line."""
    _build()
    line = [] if not args else ["/dev/null"]
    r = subprocess.run([str(BUILD / "bench_sender"), *args, *line], capture_output=True, text=True)
    assert r.returncode == 2, r.stderr
