"""framelink's cable against socat: a clean null-modem cable's throughput
and CPU per byte, side by side.

    python bench/bench_cable.py [--runs 5] [--mib 64] [--markdown FILE]

Each run starts each cable as a process of its own and carries the same
bytes through it, a -> b, as fast as it takes them:
  framelink  `framelink cable` (its relay thread, no damage)
  socat      `socat pty,raw,echo=0,link=A pty,raw,echo=0,link=B`
This process writes at a (a thread) and reads at b, 64 KiB at a time.  Two
streams: frames back to back (what a framelink line carries; the cable
finds each one) and random bytes (a 0x55 every 256 bytes on average, each a
candidate header).  Bytes per second is the count over the time from the
first write to the last byte read; CPU per byte is the cable process's own
user + system time (wait4's rusage) over the count.  The two cables run in
turn within each run, so both see the same machine.  Figures are the median
of the runs with their range.  Nothing here asserts a time.
"""

import argparse
import json
import os
import random
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import zlib
from pathlib import Path

CHUNK = 1 << 16


def framelink_command():
    here = Path(sys.executable).parent / "framelink"
    return str(here) if here.exists() else "framelink"


def frames_stream(size, rng):
    one = []
    for seq in range(256):
        body = bytes([0x55, 0xAA, seq, 232]) + rng.randbytes(232)
        one.append(body + struct.pack("<I", zlib.crc32(body)))
    block = b"".join(one)
    return (block * (size // len(block) + 1))[:size // 240 * 240]


def random_stream(size, rng):
    block = rng.randbytes(1 << 20)
    return (block * (size // len(block) + 1))[:size]


def start(kind, folder):
    """The cable process and its two ends."""
    if kind == "framelink":
        proc = subprocess.Popen([framelink_command(), "cable"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        a, b = proc.stdout.readline().decode().split()
        return proc, a, b
    a, b = str(folder / "a"), str(folder / "b")
    proc = subprocess.Popen(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not (os.path.exists(a) and os.path.exists(b)):
        if time.monotonic() > deadline:
            raise RuntimeError("socat made no links")
        time.sleep(0.01)
    return proc, a, b


def open_end(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def carry(kind, data, folder):
    """(bytes per second, CPU seconds per byte of the cable process)."""
    proc, a, b = start(kind, folder)
    fa, fb = open_end(a), open_end(b)
    view = memoryview(data)

    def write():
        at = 0
        while at < len(view):
            at += os.write(fa, view[at:at + CHUNK])

    writer = threading.Thread(target=write)
    got = 0
    began = time.perf_counter()
    writer.start()
    while got < len(data):
        ready, _, _ = select.select([fb], [], [], 30)
        if not ready:
            raise RuntimeError(f"{kind}: nothing for 30 s after {got} bytes")
        got += len(os.read(fb, CHUNK))
    elapsed = time.perf_counter() - began
    writer.join()
    os.close(fa)
    os.close(fb)
    proc.terminate()
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0  # reaped here
    cpu = usage.ru_utime + usage.ru_stime
    return len(data) / elapsed, cpu / len(data)


def summary(values):
    return {"median": statistics.median(values), "low": min(values), "high": max(values)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=64, help="MiB carried per cable, stream and run")
    parser.add_argument("--markdown", help="write the table here too")
    parser.add_argument("--json", help="write every figure here")
    args = parser.parse_args()
    if shutil.which("socat") is None:
        print("bench_cable: socat is not installed; nothing to compare with", file=sys.stderr)
        return 0
    rng = random.Random(1)
    size = args.mib << 20
    streams = {"frames": frames_stream(size, rng), "random bytes": random_stream(size, rng)}
    kinds = ("framelink", "socat")
    results = {s: {k: {"rate": [], "cpu": []} for k in kinds} for s in streams}
    with tempfile.TemporaryDirectory(prefix="bench-cable-") as tmp:
        for run in range(args.runs):
            print(f"bench: cable, run {run + 1} of {args.runs} ...", file=sys.stderr)
            for name, data in streams.items():
                for kind in kinds if run % 2 == 0 else kinds[::-1]:
                    folder = Path(tmp) / f"{kind}-{run}-{name.split()[0]}"
                    folder.mkdir()
                    rate, cpu = carry(kind, data, folder)
                    results[name][kind]["rate"].append(rate)
                    results[name][kind]["cpu"].append(cpu)

    lines = [
        f"A clean cable, a -> b, {args.mib} MiB a run, median of {args.runs} runs (range); "
        "CPU is the cable process's own:",
        "",
        "| stream | cable | MB/s | ns CPU per byte | MB/s vs socat | CPU vs socat |",
        "|---|---|---|---|---|---|",
    ]
    table = {}
    for name in streams:
        socat = results[name]["socat"]
        for kind in kinds:
            r = results[name][kind]
            rate, cpu = summary([x / 1e6 for x in r["rate"]]), summary([x * 1e9 for x in r["cpu"]])
            rate_ratio = statistics.median(a / b for a, b in zip(r["rate"], socat["rate"]))
            cpu_ratio = statistics.median(a / b for a, b in zip(r["cpu"], socat["cpu"]))
            table[(name, kind)] = {"mb_s": rate, "ns_per_byte": cpu, "rate_vs_socat": rate_ratio,
                                   "cpu_vs_socat": cpu_ratio}
            lines.append(
                f"| {name} | {kind} | {rate['median']:.0f} ({rate['low']:.0f}-{rate['high']:.0f}) | "
                f"{cpu['median']:.2f} ({cpu['low']:.2f}-{cpu['high']:.2f}) | {rate_ratio:.2f}x | {cpu_ratio:.2f}x |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text)
    if args.json:
        Path(args.json).write_text(json.dumps({f"{s}/{k}": v for (s, k), v in table.items()}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
