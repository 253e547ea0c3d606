"""The receivers taking turns on one line, fed by a C sender: a receive
benchmark meant to reproduce from run to run.

    python bench/bench_turns.py [--runs 7] [--quick] [--markdown FILE] [--json FILE]

Only one receiver is ever on the line: each contender in turn gets a fresh
line, takes every phase on it and ends, the order rotated run by run.  The
sender is build/bench/bench_sender (bench_sender.c), which stamps every
message with its number and the CLOCK_MONOTONIC time just before its write,
so the receiver measures latency and loss itself (bench_link.py's tag).
Two lines:
  pty    a bare pseudo-terminal pair made here (os.openpty): the sender
         writes the master, the receiver opens the slave's path
  socat  `socat -d -d pty,raw,echo=0,link=A pty,raw,echo=0,link=B`: the
         sender writes A, the receiver opens B
Contenders, each a process of its own:
  link      framelink.Link(path, trace=False), receive(timeout=None) in a loop
  select    select + os.read + the pure-Python decoder (pydecoder.py)
  pyserial  serial.Serial(path), read(in_waiting or 1) + the same decoder
  c         build/bench/bench_receiver: poll + read + the link's decoder
Phases of a turn:
  paced     1-frame messages (200 bytes) at 400 a second: latency p50, p95,
            CPU per line byte, system calls and context switches a message
  flat out  10^5 single frames as fast as the line takes them: frames/s,
            CPU per line byte, system calls and context switches a message,
            lost and out of order
Then, in one receiver process, many lines (8, 32, 128), paced at 50 a second
on each and flat out: link_wait (framelink.wait over the Links, where the
module has it), link_fileno (the Links' fileno() in a selectors loop),
pyserial and select (the ports in a selectors loop + the Python decoder):
CPU per line byte, lost.  And idle: each receiver blocked with nothing
arriving for 3 s, the wake-ups a second of every thread.

The receiver is pinned to one CPU and the sender to another, socat and this
process to a third, the least busy ones at the start (os.sched_setaffinity,
taskset), where the machine has them.  CPU time is the receiver process's
(all threads) from its first message to its last, as it measures it; system
calls are perf stat's raw_syscalls:sys_enter over every thread of the
receiver (strace -c -f in a separate counting turn where perf cannot count),
and context switches the voluntary and involuntary switches of every
/proc/PID/task/TID/status, both from just before the sender starts until
the line is drained and every thread of the receiver sleeps.

Every figure is the median of the runs with its range; ratios are taken
within a run, between the receivers of that run.  Nothing here asserts a
time; this is a measurement, not a test.
"""

import argparse
import datetime
import fcntl
import json
import os
import queue
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
import bench_link  # noqa: E402
from bench_link import (DATA, FRAME, MARK, QUIT, RECORD_LATENCY, SINGLE, TAG, C_RECEIVER, Pty,  # noqa: E402
                        SyscallCount, cell, machine, markdown, perf_works, spawn, spread, tagged, task_switches,
                        verdict, write_all)
from pydecoder import PyDecoder  # noqa: E402

SENDER = [str(bench_link.ROOT / "build" / "bench" / "bench_sender")]  # --sender replaces it
CONTENDERS = ("link", "select", "pyserial", "c")
TITLES = {"link": "Link", "select": "select+os.read", "pyserial": "pyserial", "c": "C poll+read",
          "link_wait": "Link, framelink.wait", "link_fileno": "Link, fileno() in selectors"}
CHILD_KIND = {"link": "link", "select": "plain", "pyserial": "pyserial"}  # bench_link.child_rx's names
MANY_CONTENDERS = ("link_wait", "link_fileno", "pyserial", "select")
MEDIA = ("pty", "socat")
MEDIUM_TITLES = {"pty": "a bare pseudo-terminal pair (the sender writes the master, the receiver opens the slave)",
                 "socat": "socat's two linked pseudo-terminals (the sender writes A, the receiver opens B)"}

# The counts of a full run, and of --quick.
FULL = {"paced": 2000, "flood": 100_000, "many": (8, 32, 128), "many_seconds": 2.0, "many_flood": 64_000}
QUICK = {"paced": 400, "flood": 20_000, "many": (8, 32, 128), "many_seconds": 1.0, "many_flood": 16_000}
PACED_RATE = 400
MANY_RATE = 50        # messages a second on each line
PERF_START = 0.25     # seconds for perf stat to attach before the sender starts
PHASE_TIMEOUT = 120.0


# ---------------------------------------------------------------------------
# The CPUs.


def cpu_idle():
    """{cpu: idle + iowait ticks so far} from /proc/stat."""
    out = {}
    for line in Path("/proc/stat").read_text().splitlines():
        cells = line.split()
        if cells and cells[0].startswith("cpu") and cells[0] != "cpu":
            out[int(cells[0][3:])] = int(cells[4]) + int(cells[5])
    return out


class Cpus:
    """Where each process runs: receiver, sender, line (socat and this
    process); None where not pinned."""

    def __init__(self, choice):
        self.receiver = self.sender = self.line = None
        self.allowed = os.sched_getaffinity(0)
        allowed = sorted(self.allowed)
        if choice == "none" or len(allowed) < 2:
            self.note = "not pinned" + ("" if choice == "none" else " (one CPU)")
            return
        if choice != "auto":
            picked = [int(c) for c in choice.split(",")]
            how = "as told"
        else:
            before = cpu_idle()
            time.sleep(0.5)
            after = cpu_idle()
            picked = sorted(allowed, key=lambda c: after.get(c, 0) - before.get(c, 0), reverse=True)[:3]
            how = "the least busy at the start"
        self.receiver, self.sender = picked[0], picked[1]
        self.line = picked[2] if len(picked) > 2 else picked[1]
        self.pin_self()
        self.note = (f"receiver on CPU {self.receiver}, sender on CPU {self.sender}, socat and the bench on "
                     f"CPU {self.line} ({how}; taskset)")


    def pin_self(self):
        os.sched_setaffinity(0, self.allowed if self.line is None else {self.line})


def pinned(cpu):
    return ["taskset", "-c", str(cpu)] if cpu is not None else []


# ---------------------------------------------------------------------------
# The lines.


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def queued(fd):
    """Bytes waiting on a terminal descriptor for its reader."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


class BareLine:
    """os.openpty: the sender writes the master, the receiver opens the
    slave's path; this process keeps the slave open (and sees what waits)."""

    name = "pty"

    def __init__(self, tmp, cpus):
        self.pty = Pty()
        self.path = self.pty.path
        self.sender_arg, self.fds = f"fd:{self.pty.master}", (self.pty.master,)
        self.write_fd = self.pty.master
        self.pids = []

    def queued(self):
        return self.pty.queued()

    def close(self):
        self.pty.close()


class SocatLine:
    """socat between two pseudo-terminals: the sender opens A, the receiver
    B.  This process holds both open so that socat outlives each sender,
    writes the marks at A and sees at B what waits for the receiver."""

    name = "socat"

    def __init__(self, tmp, cpus):
        folder = Path(tempfile.mkdtemp(dir=tmp))
        a, b = str(folder / "A"), str(folder / "B")
        self.log = open(folder / "socat.log", "wb")
        self.proc = subprocess.Popen([*pinned(cpus.line), "socat", "-d", "-d", f"pty,raw,echo=0,link={a}",
                                      f"pty,raw,echo=0,link={b}"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 10
        while not (os.path.exists(a) and os.path.exists(b)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit(f"bench: socat made no lines: {(folder / 'socat.log').read_text()}")
            time.sleep(0.005)
        self.write_fd, self.peek_fd = open_raw(a), open_raw(b)
        self.path, self.sender_arg, self.fds = b, a, ()
        self.pids = [self.proc.pid]

    def queued(self):
        return queued(self.peek_fd)

    def close(self):
        for fd in (self.write_fd, self.peek_fd):
            os.close(fd)
        self.proc.kill()
        self.proc.wait()
        self.log.close()


LINES = {"pty": BareLine, "socat": SocatLine}


def all_asleep(pids):
    """True when every thread of every process is sleeping."""
    for pid in pids:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                stat = Path(f"/proc/{pid}/task/{tid}/stat").read_text()
                if stat.rsplit(")", 1)[1].split()[0] != "S":
                    return False
        except OSError:  # a thread or the process ended meanwhile
            return False
    return True


def settle(lines, pids, timeout=PHASE_TIMEOUT):
    """Waits until nothing waits on the lines and every thread of pids
    sleeps, twice in a row 5 ms apart."""
    calm, deadline = 0, time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(line.queued() == 0 for line in lines) and all_asleep(pids):
            calm += 1
            if calm == 2:
                return True
        else:
            calm = 0
        time.sleep(0.005)
    return False


def send(cpus, lines, args):
    """Runs the C sender over lines; its JSON line."""
    argv = [*pinned(cpus.sender), *SENDER, *map(str, args), *(line.sender_arg for line in lines)]
    fds = tuple(fd for line in lines for fd in line.fds)
    r = subprocess.run(argv, pass_fds=fds, capture_output=True, text=True, timeout=PHASE_TIMEOUT)
    if r.returncode != 0:
        raise SystemExit(f"bench: the sender failed: {r.stderr.strip()}")
    return json.loads(r.stdout)


def mark(lines, phase, flags=0, tag=MARK):
    msg = tagged(tag, phase, SINGLE, flags)
    for line in lines:
        write_all(line.write_fd, msg)


# ---------------------------------------------------------------------------
# Counting system calls.


class StraceCount(SyscallCount):
    """strace -c -f on every thread of a process until stop(): the calls."""

    def __init__(self, pid, tmp):
        self.out = Path(tmp) / f"strace-{pid}.txt"
        self.proc = subprocess.Popen(["strace", "-c", "-f", "-q", "-p", str(pid), "-o", str(self.out)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def calls(text):
        for line in text.splitlines():
            cells = line.split()
            if cells and cells[-1] == "total" and len(cells) >= 4:
                return int(cells[3])
        return None


def strace_works():
    if shutil.which("strace") is None:
        return False
    r = subprocess.run(["strace", "-c", "-f", "-q", "-o", "/dev/null", "true"], capture_output=True)
    return r.returncode == 0


COUNTERS = {"perf": SyscallCount, "strace": StraceCount}


# ---------------------------------------------------------------------------
# A receiver's reports.


class Reports:
    """The JSON lines a receiver writes on its report pipe."""

    def __init__(self, fd, proc):
        self.proc = proc
        self.q = queue.Queue()
        threading.Thread(target=self._read, args=(fd,), daemon=True).start()

    def _read(self, fd):
        with os.fdopen(fd) as f:
            for line in f:
                self.q.put(json.loads(line))
        self.q.put(None)

    def get(self, phase, timeout=PHASE_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                r = self.q.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise SystemExit(f"bench: no report of phase {phase} from {self.proc.args}") from None
            if r is None:
                raise SystemExit(f"bench: the receiver {self.proc.args} ended: {self.proc.stderr.read().decode()}")
            if r["phase"] == phase:
                return r


def start_receiver(argv, cpus):
    r, w = os.pipe()
    proc = spawn([*pinned(cpus.receiver), *argv(w)], pass_fds=(w,))
    os.close(w)
    reports = Reports(r, proc)
    reports.get("open", 60)
    return proc, reports


def cpu_per_byte(report):
    """ns of the receiver's CPU per line byte, first message to last."""
    return report["cpu"] / ((report["count"] - 1) * FRAME) * 1e9 if report["count"] > 1 else None


def ended(proc):
    """Waits for a receiver that has had its QUIT to end."""
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def counted(proc, lines, tmp, counter, run):
    """Runs run() (the sender) and waits until the receiver has taken it
    all: the system calls (or None) and the context switches of every
    thread of proc meanwhile."""
    c = COUNTERS[counter](proc.pid, tmp) if counter else None
    if c:
        time.sleep(PERF_START)
    before = task_switches(proc.pid)
    run()
    if not settle(lines, [proc.pid] + [p for line in lines for p in line.pids]):
        print("bench: the receiver did not settle; its figures include the wait", file=sys.stderr)
    after = task_switches(proc.pid)
    calls = c.stop() if c else None
    switches = sum(sum(n) - sum(before.get(tid, (0, 0))) for tid, n in after.items())
    return calls, switches


# ---------------------------------------------------------------------------
# One contender's turn on one line.


def turn(kind, medium, cpus, tmp, counts, counter):
    """The paced and flat-out phases of one receiver on a fresh line."""
    line = LINES[medium](tmp, cpus)
    try:
        if kind == "c":
            argv = lambda w: [*C_RECEIVER, "rx", line.path, str(w)]  # noqa: E731
        else:
            argv = lambda w: [sys.executable, str(bench_link.HERE), "child", "rx", CHILD_KIND[kind],  # noqa: E731
                              line.path, str(w)]
        proc, reports = start_receiver(argv, cpus)
        mark([line], 1, RECORD_LATENCY)  # the paced phase records latencies
        reports.get(1)

        f = {}
        n = counts["paced"]
        calls, switches = counted(proc, [line], tmp, counter,
                                  lambda: send(cpus, [line], ["-r", PACED_RATE, "-n", n, "-s", SINGLE]))
        mark([line], 2)
        p = reports.get(2)
        f["paced_p50"], f["paced_p95"] = p["p50_ms"], p["p95_ms"]
        f["paced_cpu"] = cpu_per_byte(p)
        f["paced_sys"] = calls / n if calls is not None else None
        f["paced_ctx"] = switches / n
        f["paced_lost"], f["paced_disorder"] = n - p["count"], p["disorder"]

        n = counts["flood"]
        sent = {}
        calls, switches = counted(proc, [line], tmp, counter,
                                  lambda: sent.update(send(cpus, [line], ["-n", n, "-s", SINGLE])))
        mark([line], 3, tag=QUIT)
        p = reports.get(3)
        f["flood_rate"] = p["count"] / p["span_s"] if p["span_s"] else None
        f["flood_cpu"] = cpu_per_byte(p)
        f["flood_sys"] = calls / n if calls is not None else None
        f["flood_ctx"] = switches / n
        f["flood_lost"], f["flood_disorder"] = n - p["count"], p["disorder"]
        f["sender_rate"] = sent["messages"] / ((sent["last_ns"] - sent["first_ns"]) / 1e9)
        ended(proc)
        return f
    finally:
        line.close()


# ---------------------------------------------------------------------------
# Many lines in one receiver process (child side, then parent side).


def child_many(kind, paths_file, report_fd):
    """Opens every line of paths_file for kind and takes messages from all
    of them on the main thread; once every line has had its MARK (or QUIT)
    writes the phase's figures as one JSON line to report_fd."""
    paths = Path(paths_file).read_text().split()
    report = os.fdopen(int(report_fd), "w", buffering=1)
    ready = None
    if kind in ("link_wait", "link_fileno"):
        import framelink

        links = [framelink.Link(p, trace=False) for p in paths]

        def drain(i):
            out, receive = [], links[i].receive
            while True:
                try:
                    m = receive(timeout=0)
                except TimeoutError:
                    break
                if m is None:
                    break
                out.append(m)
            return out

        if kind == "link_wait":
            # No fileno() here: a Link whose event descriptor is watched
            # queues every message for it, which framelink.wait needs not.
            index, wait = {id(link): i for i, link in enumerate(links)}, framelink.wait
            ready = lambda: [index[id(link)] for link in wait(links, timeout=None)]  # noqa: E731
        else:
            handles = [link.fileno() for link in links]
    elif kind == "pyserial":
        import serial

        ports = [serial.Serial(p, timeout=0) for p in paths]
        decoders = [PyDecoder() for _ in paths]
        drain = lambda i: decoders[i].feed(ports[i].read(ports[i].in_waiting or 1))  # noqa: E731
        handles = ports
    else:
        fds = [open_raw(p) for p in paths]
        decoders = [PyDecoder() for _ in paths]
        drain = lambda i: decoders[i].feed(os.read(fds[i], 65536))  # noqa: E731
        handles = fds
    if ready is None:
        sel = selectors.DefaultSelector()
        for i, h in enumerate(handles):
            sel.register(h, selectors.EVENT_READ, i)
        ready = lambda: [key.data for key, _ in sel.select()]  # noqa: E731
    report.write(json.dumps({"phase": "open"}) + "\n")

    n, unpack, process_time = len(paths), TAG.unpack_from, time.process_time
    while True:
        expect = [0] * n
        count = lost = disorder = marks = 0
        cpu_first = cpu_last = None
        quit_ = False
        while marks < n:
            for i in ready():
                for m in drain(i):
                    tag, _, number, _ = unpack(m)
                    if tag != DATA:
                        marks += 1
                        quit_, phase = tag == QUIT, number
                        continue
                    if number != expect[i]:
                        if number > expect[i]:
                            lost += number - expect[i]
                        else:
                            disorder += 1
                    expect[i] = number + 1
                    count += 1
                    cpu_last = process_time()
                    if cpu_first is None:
                        cpu_first = cpu_last
        report.write(json.dumps({"phase": phase, "count": count, "lost": lost, "disorder": disorder,
                                 "cpu": cpu_last - cpu_first if count > 1 else 0.0}) + "\n")
        if quit_:
            break
    report.close()
    os._exit(0)


def many_turn(kind, n, medium, cpus, tmp, counts):
    """n lines into one receiver of kind: paced at MANY_RATE on each, then
    flat out."""
    lines = []
    try:
        lines = [LINES[medium](tmp, cpus) for _ in range(n)]
        paths = tmp / f"many-{kind}-{n}.txt"
        paths.write_text("\n".join(line.path for line in lines))
        proc, reports = start_receiver(
            lambda w: [sys.executable, str(HERE), "child", "many", kind, str(paths), str(w)], cpus)
        f = {}
        per_line = max(2, round(MANY_RATE * counts["many_seconds"]))
        for phase, args, tag in ((1, ["-r", MANY_RATE, "-n", per_line], MARK),
                                 (2, ["-n", max(2, counts["many_flood"] // n)], QUIT)):
            sent = send(cpus, lines, [*args, "-s", SINGLE])
            mark(lines, phase, tag=tag)
            p = reports.get(phase)
            name = "paced" if phase == 1 else "flood"
            f[f"{name}_cpu"] = cpu_per_byte(p)
            f[f"{name}_lost"] = sent["messages"] - p["count"]
            f[f"{name}_disorder"] = p["disorder"]
        ended(proc)
        return f
    finally:
        for line in lines:
            line.close()


# ---------------------------------------------------------------------------
# A run, and the tables.


def rotated(seq, k):
    k %= len(seq)
    return list(seq[k:]) + list(seq[:k])


def one_run(k, args, cpus, counts, counter, many_kinds):
    out = {"media": {}, "many": {}}
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        for medium in rotated(args.media, k):
            got = out["media"][medium] = {}
            for kind in rotated(args.contenders, k):
                print(f"bench: run {k + 1}, {medium}, {kind} ...", file=sys.stderr)
                got[kind] = turn(kind, medium, cpus, tmp, counts, counter if counter != "strace" else None)
                if counter == "strace":  # a separate turn that only counts: strace slows what it traces
                    calls = turn(kind, medium, cpus, tmp, counts, "strace")
                    got[kind].update({key: calls[key] for key in ("paced_sys", "flood_sys")})
        for n in counts["many"]:
            got = out["many"][n] = {}
            for kind in rotated(many_kinds, k):
                print(f"bench: run {k + 1}, {n} lines in one process, {kind} ...", file=sys.stderr)
                got[kind] = many_turn(kind, n, args.many_medium, cpus, tmp, counts)
        if not args.skip_idle:
            print(f"bench: run {k + 1}, idle ...", file=sys.stderr)
            # Nothing arrives, so the receivers may sit side by side, each
            # starting where the machine has room.
            os.sched_setaffinity(0, cpus.allowed)
            try:
                out["idle"] = bench_link.bench_idle(tmp, [CHILD_KIND.get(c, c) for c in args.contenders])
            finally:
                cpus.pin_self()
    return out


def figure(run, where, kind, key):
    return run.get(where, {}).get(kind, {}).get(key)


def ratio_spread(runs, where, key, num, base):
    vals = []
    for r in runs:
        a, b = figure(r, where, num, key), figure(r, where, base, key)
        vals.append(a / b if a is not None and b else None)
    return spread(vals)


# (label, key, format, unit, target): target ("ratio", op, against select,
# against C), ("abs", op, limit) for the Link's own figure, or ("zero",):
# 0 in every run, for every receiver.
ROWS = (
    ("paced: latency p50", "paced_p50", ".3f", " ms", ("ratio", "<=", 0.9, 1.2)),
    ("paced: latency p95", "paced_p95", ".3f", " ms", None),
    ("paced: CPU per line byte", "paced_cpu", ".0f", " ns", ("ratio", "<=", 0.8, 1.5)),
    ("paced: system calls per message", "paced_sys", ".2f", "", ("abs", "<=", 2.0)),
    ("paced: context switches per message", "paced_ctx", ".3f", "", ("abs", "<=", 1.05)),
    ("paced: lost", "paced_lost", ".0f", "", ("zero",)),
    ("flat out: frames/s", "flood_rate", ".0f", "", ("ratio", ">=", 1.0, 0.9)),
    ("flat out: CPU per line byte", "flood_cpu", ".1f", " ns", ("ratio", "<=", 1.0, 1.5)),
    ("flat out: system calls per message", "flood_sys", ".3f", "", ("abs", "<=", 0.15)),
    ("flat out: context switches per message", "flood_ctx", ".3f", "", ("abs", "<=", 0.03)),
    ("flat out: lost", "flood_lost", ".0f", "", ("zero",)),
    ("flat out: out of order", "flood_disorder", ".0f", "", ("zero",)),
    ("flat out: the sender's frames/s", "sender_rate", ".0f", "", None),
)


def meets(value, op, limit):
    return value <= limit if op == "<=" else value >= limit


def zero_everywhere(runs, where, kinds, key):
    vals = [figure(r, where, k, key) for r in runs for k in kinds]
    return all(v == 0 for v in vals if v is not None) and any(v is not None for v in vals)


def line_table(runs, medium, kinds, judge):
    view = [{"m": r["media"].get(medium, {})} for r in runs]
    bases = [b for b in ("select", "c") if b in kinds and "link" in kinds]
    rows = []
    for label, key, fmt, unit, target in ROWS:
        cells = [label] + [cell(spread([figure(v, "m", k, key) for v in view]), fmt, unit) for k in kinds]
        zero = target is not None and target[0] == "zero"
        ratios = [None if zero else ratio_spread(view, "m", key, "link", b) for b in bases]
        cells += [cell(r, ".2f") for r in ratios]
        if judge:
            if target is None:
                cells += ["-", "-"]
            elif target[0] == "ratio":
                op, lims = target[1], [target[2] if b == "select" else target[3] for b in bases]
                cells.append(" / ".join(f"{op} {lim}" for lim in lims))
                cells.append(" / ".join("-" if r is None else verdict(meets(r[0], op, lim))
                                        for r, lim in zip(ratios, lims)))
            elif target[0] == "abs":
                s = spread([figure(v, "m", "link", key) for v in view])
                cells += [f"Link {target[1]} {target[2]}", "-" if s is None else verdict(meets(s[0], *target[1:]))]
            else:
                cells += ["0 in every run", verdict(zero_everywhere(view, "m", kinds, key))]
        rows.append(cells)
    head = (["figure"] + [TITLES[k] for k in kinds] + [f"Link / {TITLES[b]}" for b in bases]
            + (["target (" + " / ".join(TITLES[b] for b in bases) + ")", "verdict"] if judge else []))
    return markdown(head, rows)


def many_table(runs, kinds, sizes):
    rows = []
    ratio_kinds = [k for k in ("link_wait", "link_fileno") if k in kinds] if "pyserial" in kinds else []
    for n in sizes:
        view = [{"m": r["many"].get(n, {})} for r in runs]
        for phase, label in (("paced", f"paced, {MANY_RATE}/s a line"), ("flood", "flat out")):
            key = f"{phase}_cpu"
            cells = [f"{n} lines, {label}: CPU per line byte"]
            cells += [cell(spread([figure(v, "m", k, key) for v in view]), ".1f", " ns") for k in kinds]
            ratios = [ratio_spread(view, "m", key, k, "pyserial") for k in ratio_kinds]
            cells += [cell(r, ".2f") for r in ratios]
            w = ratios[0] if ratio_kinds and ratio_kinds[0] == "link_wait" else None
            cells += ["<= 1.0", "-" if w is None else verdict(w[0] <= 1.0)]
            rows.append(cells)
            cells = [f"{n} lines, {label}: lost"]
            cells += [cell(spread([(figure(v, "m", k, f"{phase}_lost") or 0) + (figure(v, "m", k, f"{phase}_disorder")
                                                                            or 0) for v in view]), ".0f")
                      for k in kinds]
            cells += ["-"] * len(ratio_kinds)
            cells += ["0 in every run", verdict(zero_everywhere(view, "m", kinds, f"{phase}_lost"))]
            rows.append(cells)
    head = (["figure"] + [TITLES[k] for k in kinds] + [f"{TITLES[k]} / pyserial" for k in ratio_kinds]
            + ["target (Link, framelink.wait / pyserial)", "verdict"])
    return markdown(head, rows)


def idle_table(runs, kinds):
    rows = []
    configs = [(CHILD_KIND.get(k, k), TITLES[k] + ", a thread blocked") for k in kinds]
    configs += [(f"{k}_main", TITLES[k] + ", the main thread blocked") for k in ("link", "pyserial") if k in kinds]
    for name, label in configs:
        got = [r["idle"][name] for r in runs if r.get("idle") and name in r["idle"]]
        if not got:
            continue
        busiest = spread([max([g["main"] or 0.0, *g["others"]]) for g in got])
        each = [g["others"] for g in got]
        others = ", ".join(cell(spread([e[i] for e in each if len(e) > i]), ".2f")
                           for i in range(max(map(len, each)))) or "none"
        main = spread([g["main"] for g in got])
        rows.append([label, cell(busiest, ".2f"), "measuring" if main is None else cell(main, ".2f"), others,
                     cell(spread([g["cpu"] for g in got]), ".4f", " %"), "0", verdict(busiest[0] == 0)])
    return markdown(["receiver", "wake-ups/s, busiest thread", "main thread", "other threads", "CPU",
                     "target", "verdict"], rows)


def report_text(runs, args, cpus, counts, counter, many_kinds, notes, when, load, host):
    n = len(runs)
    parts = [
        f"Run {when}, {n} runs, on {host}. Load average {load[0]:.2f} at the start, {load[1]:.2f} at the end; "
        f"{cpus.note}.",
        f"One receiver at a time on the line, fed by `bench_sender` (C), the order rotated run by run. Paced: "
        f"{counts['paced']} 1-frame messages ({SINGLE} bytes) at {PACED_RATE}/s; flat out: {counts['flood']} single "
        f"frames. System calls counted by {'perf stat (raw_syscalls:sys_enter)' if counter == 'perf' else counter}"
        f"{'' if counter != 'strace' else ' -c -f, in a separate counting turn'}, context switches from "
        "/proc/PID/task/*/status, all threads of the receiver. Every figure is the median of the runs with the "
        "lowest and highest in brackets; each ratio is taken within a run. Verdicts on the medians of the bare "
        "pseudo-terminal, but for losses, which must be 0 in every run."]
    for note in notes:
        parts.append(note)
    for medium in args.media:
        parts.append(f"On {MEDIUM_TITLES[medium]}:")
        parts.append(line_table(runs, medium, list(args.contenders), judge=medium == "pty"))
    if counts["many"]:
        parts.append(f"Many lines in one receiver process ({args.many_medium}), {MANY_RATE} messages a second on "
                     f"each for {counts['many_seconds']:g} s, then {counts['many_flood']} frames flat out shared "
                     "among the lines:")
        parts.append(many_table(runs, many_kinds, counts["many"]))
    if any(r.get("idle") for r in runs):
        parts.append(f"Idle, {bench_link.IDLE_SECONDS:g} s with nothing arriving, the measuring thread left out:")
        parts.append(idle_table(runs, list(args.contenders)))
    return "\n\n".join(parts)


def main():
    ap = argparse.ArgumentParser(description="The receivers taking turns on one line, fed by a C sender.")
    ap.add_argument("--runs", type=int, default=7, help="runs (7 by default)")
    ap.add_argument("--quick", action="store_true", help="fewer messages, for a smoke run")
    ap.add_argument("--contenders", default=",".join(CONTENDERS), help="of " + ", ".join(CONTENDERS))
    ap.add_argument("--many-contenders", default=",".join(MANY_CONTENDERS), help="of " + ", ".join(MANY_CONTENDERS))
    ap.add_argument("--media", default=",".join(MEDIA), help="the lines, of pty, socat")
    ap.add_argument("--many-medium", default="pty", choices=MEDIA, help="the lines of the many-lines phase")
    ap.add_argument("--paced", type=int, help="messages of the paced phase")
    ap.add_argument("--flood", type=int, help="messages of the flat-out phase")
    ap.add_argument("--many", help="line counts of the many-lines phase, comma-separated; empty leaves it out")
    ap.add_argument("--many-seconds", type=float, help="seconds of the paced many-lines phase")
    ap.add_argument("--many-flood", type=int, help="frames of the flat-out many-lines phase, all lines together")
    ap.add_argument("--skip-idle", action="store_true")
    ap.add_argument("--cpus", default="auto", help="auto, none, or RECEIVER,SENDER[,LINE] CPU numbers")
    ap.add_argument("--count", default="auto", choices=("auto", "perf", "strace", "none"),
                    help="how system calls are counted")
    ap.add_argument("--sender", help="the bench_sender program")
    ap.add_argument("--c-receiver", help="the bench_receiver program")
    ap.add_argument("--markdown")
    ap.add_argument("--json")
    args = ap.parse_args()
    args.contenders = tuple(k for k in args.contenders.split(",") if k)
    args.media = tuple(m for m in args.media.split(",") if m)
    many_kinds = [k for k in args.many_contenders.split(",") if k]
    for given, known in ((args.contenders, CONTENDERS), (args.media, MEDIA), (many_kinds, MANY_CONTENDERS)):
        if not given or set(given) - set(known):
            ap.error(f"choose from {', '.join(known)}")
    if args.sender:
        SENDER[0] = args.sender
    if args.c_receiver:
        C_RECEIVER[0] = args.c_receiver
    for program in (SENDER[0], C_RECEIVER[0]):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"bench: {program} is not built (cmake -S bench -B build/bench && "
                             "cmake --build build/bench)")
    counts = dict(QUICK if args.quick else FULL)
    for key in ("paced", "flood", "many_seconds", "many_flood"):
        if getattr(args, key) is not None:
            counts[key] = getattr(args, key)
    if args.many is not None:
        counts["many"] = tuple(int(n) for n in args.many.split(",") if n)

    notes = []
    if "socat" in args.media + (args.many_medium,) and shutil.which("socat") is None:
        notes.append("socat is not installed: its line is left out.")
        args.media = tuple(m for m in args.media if m != "socat")
        counts["many"] = () if args.many_medium == "socat" else counts["many"]
    if "link_wait" in many_kinds:
        import framelink

        if not hasattr(framelink, "wait"):
            notes.append("framelink has no wait() here: the contender link_wait is left out.")
            many_kinds.remove("link_wait")
    counter = args.count
    if counter == "auto":
        counter = "perf" if perf_works() else "strace" if strace_works() else "none"
    counter = None if counter == "none" else counter
    if counter is None:
        notes.append("Neither perf nor strace can count system calls here: those rows stay empty.")
    for note in notes:
        print("bench: " + note, file=sys.stderr)

    host = machine()  # before this process is pinned
    cpus = Cpus(args.cpus)
    load_start = os.getloadavg()[0]
    runs = []
    try:
        for k in range(args.runs):
            runs.append(one_run(k, args, cpus, counts, counter, many_kinds))
    finally:
        bench_link.end_children()
    load = (load_start, os.getloadavg()[0])
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = report_text(runs, args, cpus, counts, counter, many_kinds, notes, when, load, host)
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text + "\n")
    if args.json:
        Path(args.json).write_text(json.dumps({"runs": runs, "counts": counts, "cpus": cpus.note, "load": load},
                                              indent=1, default=str))


if __name__ == "__main__":
    if sys.argv[1:3] == ["child", "many"]:
        child_many(*sys.argv[3:])
    else:
        main()
