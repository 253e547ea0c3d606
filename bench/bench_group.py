#!/usr/bin/env python3
"""Many lines, one thread waiting on all of them: CPU, wake-ups and loss.

Receivers, each in a child process of its own, one thread taking messages
from every line:
  wait      framelink.Link on each line, framelink.wait(links) in a loop
  fileno    framelink.Link on each line, a selectors loop over fileno()
  pyserial  serial.Serial on each line, a selectors loop over the ports,
            each with the Python frame decoder (pydecoder.py)
For 8, 32 and 128 lines (--lines), paced (single-frame messages at 50 a
second on each line, written to all lines at once), spread (as paced, each
line's at its own moment of the 20 ms tick) and flat out (FLAT_FRAMES frames shared out, written
as fast as the lines take them).  Each child reports its own CPU time (all
its threads) from its first message to its last, its context switches
(every thread) in that time, and what it received and lost; the ratios are
against pyserial in the same run.

Nothing here asserts a time; this is a measurement, not a test.
    .venv/bin/python bench/bench_group.py [--lines 8,32,128] [--seconds 3]
"""

import argparse
import json
import os
import select
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
from bench_link import DATA, MARK, TAG, many_lines, single_frames, tagged, task_switches, write_everything  # noqa: E402

PACED_PER_SECOND = 50
FLAT_FRAMES = 40000
KINDS = ("wait", "fileno", "pyserial")


# ---------------------------------------------------------------------------
# Receivers (child side): each yields the messages of one readiness as
# (line, message) pairs.


def open_wait(paths):
    import framelink

    links = [framelink.Link(p, when_full="wait") for p in paths]
    index = {link: i for i, link in enumerate(links)}

    def rounds():
        while True:
            for link in framelink.wait(links):
                i = index[link]
                while (m := link.receive(0)) is not None:
                    yield i, m
    return rounds()


def open_fileno(paths):
    import selectors

    import framelink

    links = [framelink.Link(p, when_full="wait") for p in paths]
    sel = selectors.DefaultSelector()
    for i, link in enumerate(links):
        sel.register(link.fileno(), selectors.EVENT_READ, i)

    def rounds():
        while True:
            for key, _ in sel.select():
                link = links[key.data]
                while (m := link.receive(0)) is not None:
                    yield key.data, m
    return rounds()


def open_pyserial(paths):
    import selectors

    import serial
    from pydecoder import PyDecoder

    ports = [serial.Serial(p) for p in paths]
    decoders = [PyDecoder() for _ in ports]
    sel = selectors.DefaultSelector()
    for i, port in enumerate(ports):
        sel.register(port.fileno(), selectors.EVENT_READ, i)

    def rounds():
        while True:
            for key, _ in sel.select():
                i = key.data
                port = ports[i]
                for m in decoders[i].feed(port.read(port.in_waiting or 1)):
                    yield i, m
    return rounds()


def child(kind, paths_file, report_fd):
    paths = Path(paths_file).read_text().split()
    report = os.fdopen(int(report_fd), "w", buffering=1)
    messages = {"wait": open_wait, "fileno": open_fileno, "pyserial": open_pyserial}[kind](paths)
    report.write("ready\n")
    expect = [0] * len(paths)
    marks = 0
    count = lost = 0
    cpu0 = switches0 = None
    unpack = TAG.unpack_from
    for i, m in messages:
        tag, _, number, _ = unpack(m)
        if cpu0 is None:
            cpu0, switches0 = time.process_time(), task_switches()
        if tag == MARK:
            marks += 1
            if marks == len(paths):
                break
            continue
        if tag != DATA:
            continue
        lost += max(number - expect[i], 0)
        expect[i] = number + 1
        count += 1
    cpu = time.process_time() - cpu0
    after = task_switches()
    switches = sum(sum(n) - sum(switches0.get(t, (0, 0))) for t, n in after.items())
    report.write(json.dumps({"count": count, "lost": lost, "cpu": cpu, "switches": switches}) + "\n")
    report.close()
    os._exit(0)


# ---------------------------------------------------------------------------
# The peer (parent side).


def run(kind, n, mode, seconds, tmp):
    ptys, paths = many_lines(tmp, n, f"{kind}-{n}-{mode}.txt")
    r, w = os.pipe()
    proc = subprocess.Popen([sys.executable, str(HERE), "child", kind, str(paths), str(w)], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(w)
    reports = os.fdopen(r)
    try:
        if reports.readline().strip() != "ready":
            raise SystemExit(f"bench: {kind} did not open {n} lines: {proc.stderr.read().decode()}")
        time.sleep(0.3)
        if mode == "paced":
            sent, start = 0, time.monotonic()
            ticks = int(seconds * PACED_PER_SECOND)
            for t in range(ticks):
                write_everything(ptys, [single_frames(t, 1, 0) for _ in ptys], 10)
                sent += n
                delay = start + (t + 1) / PACED_PER_SECOND - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        elif mode == "spread":
            # As paced, each line's message at its own moment of the tick,
            # so the lines seldom speak at once.
            sent, start = 0, time.monotonic()
            tick = 1 / PACED_PER_SECOND
            for t in range(int(seconds * PACED_PER_SECOND)):
                for i, p in enumerate(ptys):
                    delay = start + t * tick + i * tick / n - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    write_everything([p], [single_frames(t, 1, 0)], 10)
                    sent += 1
        else:
            each = FLAT_FRAMES // n
            write_everything(ptys, [single_frames(0, each, 0) for _ in ptys], 120)
            sent = each * n
        line, deadline = "", time.monotonic() + 60
        while not line and time.monotonic() < deadline:
            write_everything(ptys, [tagged(MARK, 0, 200) for _ in ptys], 10)
            if select.select([reports], [], [], 1.0)[0]:
                line = reports.readline()
        done = json.loads(line) if line else {"count": 0, "lost": sent, "cpu": float("nan"), "switches": 0}
        done["sent"] = sent
        return done
    finally:
        proc.kill()
        proc.wait()
        reports.close()
        for p in ptys:
            p.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lines", default="8,32,128")
    ap.add_argument("--seconds", type=float, default=3.0, help="length of a paced run")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--modes", default="paced,spread,flat")
    args = ap.parse_args()
    import tempfile
    kinds = args.kinds.split(",")
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        print(f"{'lines':>5} {'mode':6} {'receiver':9} {'msgs':>7} {'lost':>5} {'CPU s':>7} "
              f"{'us/msg':>7} {'sw/msg':>6} {'CPU vs pyserial':>15}")
        for n in map(int, args.lines.split(",")):
            for mode in args.modes.split(","):
                res = {kind: run(kind, n, mode, args.seconds, tmp) for kind in kinds}
                peer = res.get("pyserial")
                for kind, r in res.items():
                    per = r["cpu"] / r["count"] * 1e6 if r["count"] else float("nan")
                    ratio = r["cpu"] / peer["cpu"] if peer and peer["cpu"] > 0 else float("nan")
                    print(f"{n:5} {mode:6} {kind:9} {r['count']:7} {r['lost']:5} {r['cpu']:7.3f} "
                          f"{per:7.1f} {r['switches'] / max(r['count'], 1):6.2f} {ratio:15.2f}", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["child"]:
        child(*sys.argv[2:])
    else:
        main()
