"""The link's and the tools' benchmarks over pseudo-terminals, and the tables.

Run by bench/run.sh with the interpreter that has framelink (and pyserial)
installed:
    python bench/bench_link.py --decoder D1.json D2.json ... --runs 5
prints the tables of `make bench`, every figure the median of the runs with
its range, each ratio taken between receivers of the same run.  --markdown
FILE also writes the tables with the machine, the kernel and the commit;
--svg DIR writes the two plots.

The receivers take the same stream at once, each in its own child process
on its own pseudo-terminal; the peer (this process) writes every frame to
all of them, taking turns over which gets it first:
  link        framelink.Link(trace=False), receive(timeout=None) in a loop
  link_trace  framelink.Link(trace=True), its trace lines to /dev/null
  module      framelink.init + receive(), polled every 1 ms (it never waits)
  pyserial    serial.Serial(path), read(ser.in_waiting or 1), PyDecoder
  plain       select + os.read, PyDecoder
  c           bench_receiver: poll + read + the link's decoder, one thread
(link, pyserial, plain and c by default.)  Every message carries a tag, its
number within the phase and the time the peer wrote it, so each receiver
measures latency (peer's write -> caller holds the message) and loss
itself, and reports per phase on a pipe: count, lost, out of order, latency
p50/p95, process CPU time (all threads) from its first message to its last,
the caller's thread's CPU time, context switches of all its threads, RSS.

Phases of a run: 1-frame messages at 400 per second; 10- and 36-frame
messages (each written in one go); 1-frame messages at 400 per second again
with `perf stat` counting system calls; single frames at each line rate
users have (LINES); 10^5 single frames as fast as the lines take them; 5000
more to a reader that pauses 1 ms every 20 messages.  Then idle (CPU and
wake-ups of every thread of a receiver with nothing arriving, the Link's
caller blocked on another thread and on the main thread), many links in
one process, the send side, another Python thread during a paced send,
and hexlog against od.

Nothing here asserts a time; this is a measurement, not a test.
"""

import argparse
import datetime
import fcntl
import json
import os
import platform
import queue
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import zlib
from pathlib import Path

HERE = Path(__file__).resolve()
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent))
from pydecoder import FRAME, PAYLOAD, PyDecoder  # noqa: E402
import svgplot  # noqa: E402

RECEIVERS = ("link", "link_trace", "module", "pyserial", "plain", "c")
DEFAULT_RECEIVERS = ("link", "pyserial", "plain", "c")
TITLES = {"link": "Link", "link_trace": "Link trace=True", "module": "module functions",
          "pyserial": "pyserial", "plain": "select+os.read", "c": "C poll+read"}
DATA, MARK, QUIT = 0, 1, 2   # the tag, the first byte of every message
TAG = struct.Struct("<BBxxIQ")  # tag, flags, number, peer's write time (ns)
RECORD_LATENCY = 1            # MARK flag: keep latencies in the next phase
PAUSE = 2                     # MARK flag: in the next phase pause PAUSE_S every PAUSE_EVERY messages
PAUSE_EVERY, PAUSE_S = 20, 0.001
SINGLE = 200                  # bytes of a single-frame benchmark message
POLL = 0.001                  # the module caller's pause between receive() calls
PACED_RATE = 400
PACED_MESSAGES = 2000
COUNTED_MESSAGES = 800        # the paced phase again, under perf stat
SIZES = ((1, SINGLE, 50, 0), (10, 9 * PAYLOAD + 100, 50, 200), (36, 8192, 20, 150))  # frames, bytes, per s, count
FLOOD = 100_000               # single-frame messages written flat out
FLOOD_TIMEOUT = 40.0
SLOW_MESSAGES = 5000          # written flat out to a reader that pauses
IDLE_SECONDS = 3.0
MANY = (1, 8, 32, 128)        # links in one process
MANY_FRAMES = 64_000          # written flat out, shared out among the links
MANY_IDLE = 2.0
SEND_MESSAGES, SEND_SIZE = 128, 8192  # 1 MiB
SEND_ROUNDS = 7
HEXLOG_BYTES = 1_000_000
LINES = (("115200 baud", 48), ("921600 baud", 384), ("3 Mbaud", 1250), ("USB CDC ~1 MB/s", 4000))
LINE_SECONDS = 1.5


# ---------------------------------------------------------------------------
# Frames.


def frame(seq, payload):
    body = bytes([0x55, 0xAA, seq & 0xFF, len(payload)]) + bytes(payload).ljust(PAYLOAD, b"\0")
    return body + struct.pack("<I", zlib.crc32(body))


def message_frames(message):
    """The sender's rule: 232 bytes a frame, a closing len 0 frame after a
    positive multiple of 232."""
    out = [frame(i, message[off:off + PAYLOAD]) for i, off in enumerate(range(0, len(message), PAYLOAD))]
    if message and len(message) % PAYLOAD == 0:
        out.append(frame(len(out), b""))
    return b"".join(out)


def tagged(tag, number, size, flags=0, t_ns=None):
    head = TAG.pack(tag, flags, number, time.monotonic_ns() if t_ns is None else t_ns)
    return message_frames(head + bytes(size - TAG.size))


_TEMPLATE = frame(0, bytes(SINGLE))


def single_frames(first, n, t_ns):
    """n single-frame DATA messages numbered from first, one write time."""
    buf = bytearray(_TEMPLATE * n)
    view = memoryview(buf)
    crc32, pack = zlib.crc32, TAG.pack_into
    for i in range(n):
        off = i * FRAME
        pack(buf, off + 4, DATA, 0, first + i, t_ns)
        struct.pack_into("<I", buf, off + 236, crc32(view[off:off + 236]))
    view.release()
    return buf


class Pty:
    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def queued(self):
        """Bytes written by the peer and not yet read on the slave side."""
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def rss_kb(pid="self"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def task_switches(pid="self"):
    """{thread id: voluntary + involuntary context switches so far} for
    every thread of the process, from /proc/PID/task/TID/status."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            text = Path(f"/proc/{pid}/task/{tid}/status").read_text()
        except OSError:  # the thread ended meanwhile
            continue
        n = [0, 0]
        for line in text.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                n[0] = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                n[1] = int(line.split()[1])
        out[int(tid)] = n
    return out


def wakeups(before, after, seconds, skip=()):
    """{thread id: context switches per second} between two task_switches()
    snapshots; a thread that started meanwhile counts from 0."""
    return {tid: (sum(n) - sum(before.get(tid, (0, 0)))) / seconds
            for tid, n in after.items() if tid not in skip}


# ---------------------------------------------------------------------------
# Receivers (child side).  Each source yields (message, monotonic ns when
# the caller holds it).


OPEN_LINK = []  # the child's Link, for its counters


def source_link(device, trace):
    import framelink

    link = framelink.Link(device, trace=trace)
    OPEN_LINK.append(link)
    yield None
    try:
        while True:
            m = link.receive(timeout=None)
            yield m, time.monotonic_ns()
    finally:
        link.close()


def source_module(device):
    import framelink

    framelink.init(device)
    yield None
    receive, sleep, now = framelink.receive, time.sleep, time.monotonic_ns
    while True:
        try:
            m = receive()
        except OSError:
            sleep(POLL)
            continue
        yield m, now()


def source_pyserial(device):
    import serial

    ser = serial.Serial(device)
    dec = PyDecoder()
    yield None
    now = time.monotonic_ns
    while True:
        for m in dec.feed(ser.read(ser.in_waiting or 1)):
            yield m, now()


def source_plain(device):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    dec = PyDecoder()
    yield None
    now = time.monotonic_ns
    while True:
        select.select([fd], [], [])
        try:
            data = os.read(fd, 65536)
        except OSError:  # the line hung up
            return
        if not data:
            return
        for m in dec.feed(data):
            yield m, now()


def source(kind, device):
    if kind in ("link", "link_trace"):
        return source_link(device, kind == "link_trace")
    return {"module": source_module, "pyserial": source_pyserial, "plain": source_plain}[kind](device)


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def child_rx(kind, device, report_fd):
    """Takes messages until QUIT; after each MARK writes the phase's figures
    as one JSON line to report_fd (bench_receiver.cpp writes the same)."""
    report = os.fdopen(int(report_fd), "w", buffering=1)
    messages = source(kind, device)
    next(messages)  # the port is open
    switches = task_switches()
    report.write(json.dumps({"phase": "open", "rss_kb": rss_kb()}) + "\n")

    record = pause = False
    lat = []
    count = lost = disorder = expect = 0
    cpu_first = now_first = now_last = main_first = None
    process_time, thread_time, unpack, sleep = time.process_time, time.thread_time, TAG.unpack_from, time.sleep
    for m, now in messages:
        tag, flags, number, sent = unpack(m)
        if tag == DATA:
            if number != expect:
                if number > expect:
                    lost += number - expect
                else:
                    disorder += 1
            expect = number + 1
            count += 1
            if record and sent:
                lat.append(now - sent)
            now_last = now
            if cpu_first is None:
                cpu_first, main_first, now_first = process_time(), thread_time(), now
            if pause and count % PAUSE_EVERY == 0:
                sleep(PAUSE_S)
            continue
        cpu_last, main_last = process_time(), thread_time()
        now_switches = task_switches()
        since = [0, 0]
        for tid, n in now_switches.items():
            old = switches.get(tid, (0, 0))
            since[0] += n[0] - old[0]
            since[1] += n[1] - old[1]
        switches = now_switches
        lat.sort()
        report.write(json.dumps({
            "phase": number, "count": count, "lost": lost, "disorder": disorder,
            "cpu": (cpu_last - cpu_first) if count > 1 else 0.0,
            "cpu_main": (main_last - main_first) if count > 1 else 0.0,
            "span_s": (now_last - now_first) / 1e9 if count > 1 else 0.0,
            "p50_ms": percentile(lat, 0.5) / 1e6 if lat else None,
            "p95_ms": percentile(lat, 0.95) / 1e6 if lat else None,
            "rss_kb": rss_kb(),
            "queue_overflows": OPEN_LINK[0].stats.queue_overflows if OPEN_LINK else None,
            "ctx_voluntary": since[0], "ctx_involuntary": since[1], "threads": len(now_switches)}) + "\n")
        if tag == QUIT:
            break
        record, pause, lat = bool(flags & RECORD_LATENCY), bool(flags & PAUSE), []
        count = lost = disorder = expect = 0
        cpu_first = None
    report.close()
    messages.close()
    os._exit(0)  # the module's receive thread runs to the end of the process


def child_idle(kind, device, out, where="thread"):
    """A receiver with nothing arriving: a thread blocked in
    Link.receive(timeout=None) or pyserial's read(), the module's receive
    thread (nothing polls it), or select.  where="main" blocks the main
    thread instead.  Writes OUT.ready with the measuring thread's id (the
    peer counts every other thread's wake-ups meanwhile), then the share of
    a core the process used over IDLE_SECONDS to OUT."""
    if kind in ("link", "link_trace"):
        import framelink

        port = framelink.Link(device, trace=kind == "link_trace")
        wait = lambda: port.receive(timeout=None)  # noqa: E731
    elif kind == "module":
        import framelink

        framelink.init(device)
        wait = lambda: time.sleep(3600)  # noqa: E731
    elif kind == "pyserial":
        import serial

        port = serial.Serial(device)
        wait = lambda: port.read()  # noqa: E731
    else:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        wait = lambda: select.select([fd], [], [])  # noqa: E731

    def measure():
        time.sleep(0.5)
        Path(out + ".ready").write_text(json.dumps({"skip": threading.get_native_id()}))
        t0 = time.process_time()
        time.sleep(IDLE_SECONDS + 0.5)
        Path(out).write_text(json.dumps({"cpu": (time.process_time() - t0) / (IDLE_SECONDS + 0.5)}))
        os._exit(0)

    if where == "main":
        threading.Thread(target=measure, daemon=True).start()
        wait()
        time.sleep(3600)
    else:
        threading.Thread(target=wait, daemon=True).start()
        measure()


def child_many(paths_file, report_fd):
    """Opens a Link on each path (when_full="wait" where the link has it),
    reports threads, descriptors and RSS, then takes messages from all of
    them on the main thread (a selector over their fileno()) until each
    has had its MARK, and reports what came."""
    import selectors

    import framelink

    paths = Path(paths_file).read_text().split()
    report = os.fdopen(int(report_fd), "w", buffering=1)
    try:
        links = [framelink.Link(paths[0], when_full="wait")]
        links += [framelink.Link(p, when_full="wait") for p in paths[1:]]
        when_full = "wait"
    except TypeError:  # a link without back-pressure
        links = [framelink.Link(p) for p in paths]
        when_full = "-"
    report.write(json.dumps({"phase": "open", "threads": len(os.listdir("/proc/self/task")),
                             "fds": len(os.listdir("/proc/self/fd")), "rss_kb": rss_kb(),
                             "when_full": when_full}) + "\n")
    sel = selectors.DefaultSelector()
    for i, link in enumerate(links):
        sel.register(link.fileno(), selectors.EVENT_READ, i)
    expect = [0] * len(links)
    open_links = len(links)
    count = lost = 0
    first = last = cpu_first = None
    unpack = TAG.unpack_from
    while open_links:
        for key, _ in sel.select():
            i, link = key.data, links[key.data]
            while (m := link.receive(timeout=0)) is not None:
                tag, _, number, _ = unpack(m)
                if tag != DATA:
                    sel.unregister(link.fileno())
                    open_links -= 1
                    break
                if number > expect[i]:
                    lost += number - expect[i]
                expect[i] = number + 1
                count += 1
                last = time.monotonic()
                if first is None:
                    first, cpu_first = last, time.process_time()
    cpu = time.process_time() - cpu_first if cpu_first is not None else 0.0
    report.write(json.dumps({"phase": "done", "count": count, "lost": lost, "cpu": cpu,
                             "last": last, "rss_kb": rss_kb(),
                             "queue_overflows": sum(link.stats.queue_overflows for link in links)}) + "\n")
    for link in links:
        link.close()
    report.close()
    os._exit(0)


def child_send(out):
    """1 MiB as 8192-byte messages through Link(frame_interval=0), trace off
    and on, against one os.write of the same frames; each capture is
    checked byte for byte.  Best of SEND_ROUNDS, taken in turns."""
    import framelink

    message = bytes(range(256)) * (SEND_SIZE // 256)
    expected = message_frames(message) * SEND_MESSAGES
    results = {"raw": [], "link": [], "link_trace": []}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(SEND_ROUNDS):
            for kind in results:
                pty = Pty()
                capture = Path(tmp) / f"{kind}.bin"
                with open(capture, "wb") as f:
                    cat = subprocess.Popen(["cat"], stdin=pty.master, stdout=f)
                if kind == "raw":
                    fd = os.open(pty.path, os.O_RDWR | os.O_NOCTTY)
                    tty.setraw(fd)
                    t0 = time.perf_counter()
                    os.write(fd, expected)
                    results[kind].append(time.perf_counter() - t0)
                else:
                    fd = -1
                    with framelink.Link(pty.path, frame_interval=0, trace=kind == "link_trace") as link:
                        t0 = time.perf_counter()
                        for _ in range(SEND_MESSAGES):
                            link.send(message)
                        results[kind].append(time.perf_counter() - t0)
                deadline = time.monotonic() + 10
                while capture.stat().st_size < len(expected) and time.monotonic() < deadline:
                    time.sleep(0.01)
                if fd >= 0:
                    os.close(fd)
                cat.kill()
                cat.wait()
                pty.close()
                if capture.read_bytes() != expected:
                    raise SystemExit(f"bench: the {kind} send did not put the expected frames on the line")
    Path(out).write_text(json.dumps({k: min(v) for k, v in results.items()} | {"bytes": len(expected)}))


def child_other_thread(out):
    import framelink

    pty = Pty()
    drain = subprocess.Popen(["cat"], stdin=pty.master, stdout=subprocess.DEVNULL)
    framelink.init(pty.path)

    def spin(seconds, result):
        n, end = 0, time.perf_counter() + seconds
        while True:
            for _ in range(1000):
                n += 1
            if time.perf_counter() >= end:
                break
        result.append(n / seconds)

    def rate_while(busy, seconds=0.4, delay=0.1):
        result = []
        t = threading.Thread(target=lambda: (time.sleep(delay), spin(seconds, result)))
        t.start()
        busy()
        t.join()
        return result[0]

    # Short windows, alternating, so that a change in the machine's load
    # falls on both; the ratio is the median over the pairs.
    message = bytes(7 * PAYLOAD + 100)  # 8 frames: send() is busy for 640 ms
    ratios = []
    for _ in range(10):
        solo = rate_while(lambda: time.sleep(0.64))
        during = rate_while(lambda: framelink.send(message))
        ratios.append(during / solo)
    drain.kill()
    drain.wait()
    Path(out).write_text(json.dumps({"ratio": statistics.median(ratios), "ratios": ratios}))


# ---------------------------------------------------------------------------
# The peer (parent side).


CHILDREN = []  # every child started, ended by main() however it ends
C_RECEIVER = [str(ROOT / "build" / "bench" / "bench_receiver")]  # --c-receiver replaces it


def spawn(argv, **kw):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    CHILDREN.append(proc)
    return proc


def child(role, *args, **kw):
    return spawn([sys.executable, str(HERE), "child", role, *args], **kw)


def end_children():
    for proc in CHILDREN:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def finish(proc, path, timeout=120):
    _, err = proc.communicate(timeout=timeout)
    if proc.returncode != 0:
        raise SystemExit(f"bench child failed: {err.decode()}")
    return json.loads(Path(path).read_text())


class Receiver:
    """One receiving child on its own pseudo-terminal; what the peer has
    not yet got into the line waits in backlog."""

    def __init__(self, kind):
        self.kind = kind
        self.pty = Pty()
        os.set_blocking(self.pty.master, False)
        r, w = os.pipe()
        if kind == "c":
            self.proc = spawn([*C_RECEIVER, "rx", self.pty.path, str(w)], pass_fds=(w,))
        else:
            self.proc = child("rx", kind, self.pty.path, str(w), pass_fds=(w,))
        os.close(w)
        self.reports = queue.Queue()
        threading.Thread(target=self._read_reports, args=(r,), daemon=True).start()
        self.backlog = bytearray()

    def _read_reports(self, fd):
        with os.fdopen(fd) as f:
            for line in f:
                self.reports.put(json.loads(line))
        self.reports.put(None)

    def report(self, phase, timeout):
        """The child's figures for phase, or None when they don't come."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                r = self.reports.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if r is None:
                raise SystemExit(f"bench: receiver {self.kind} ended: {self.proc.stderr.read().decode()}")
            if r["phase"] == phase:
                return r

    def pump(self):
        """Writes what the line takes now; True while a backlog remains."""
        if self.backlog:
            try:
                n = os.write(self.pty.master, self.backlog)
                del self.backlog[:n]
            except BlockingIOError:
                pass
        return bool(self.backlog)

    def drained(self):
        return not self.backlog and self.pty.queued() == 0


def perf_works():
    try:
        r = subprocess.run(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "true"],
                           capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0 and "raw_syscalls:sys_enter" in r.stderr and "not supported" not in r.stderr


class SyscallCount:
    """perf stat counting the system calls of every thread of a process
    (those it has when counting starts) until stop()."""

    def __init__(self, pid, tmp):
        self.out = Path(tmp) / f"perf-{pid}.csv"
        self.proc = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", str(pid),
                                      "-o", str(self.out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        return self.calls(self.out.read_text()) if self.out.exists() else None

    @staticmethod
    def calls(text):
        """The count in the counter's output, or None."""
        for line in text.splitlines():
            cells = line.split(",")
            if len(cells) > 2 and "raw_syscalls:sys_enter" in line and cells[0].strip().isdigit():
                return int(cells[0])
        return None


class CpuProfile:
    """perf record sampling where every thread of a process spends its CPU
    (cpu-clock, about 5000 samples a second) until stop(): the share in the
    kernel, and in framelink's own code and zlib."""

    def __init__(self, pid, tmp):
        self.out = Path(tmp) / f"perf-{pid}.data"
        self.proc = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-p", str(pid),
                                      "-o", str(self.out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
            r = subprocess.run(["perf", "report", "-i", str(self.out), "--sort", "dso", "--stdio"],
                               capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        shares = {}
        for line in r.stdout.splitlines():
            cells = line.split()
            if len(cells) >= 2 and cells[0].endswith("%") and not line.startswith("#"):
                shares[cells[1]] = float(cells[0].rstrip("%"))
        if not shares:
            return None
        own = sum(v for k, v in shares.items() if "framelink" in k or "libz" in k or k == "bench_receiver")
        return {"kernel": sum(v for k, v in shares.items() if k.startswith("[kernel")), "own": own}


class Peer:
    def __init__(self, kinds):
        self.receivers = [Receiver(k) for k in kinds]
        self.turn = 0
        self.phase = 0
        self.open_rss = {}
        for r in self.receivers:
            opened = r.report("open", 60)
            if opened is None:
                raise SystemExit(f"bench: receiver {r.kind} did not open its port")
            self.open_rss[r.kind] = opened["rss_kb"]

    def rotation(self, receivers):
        self.turn += 1
        k = self.turn % len(receivers)
        return receivers[k:] + receivers[:k]

    def offer(self, receivers, data):
        for r in self.rotation(receivers):
            r.backlog += data
            r.pump()

    def pump_all(self, receivers, until):
        """Keeps the lines fed until the monotonic time until."""
        while True:
            waiting = [r for r in receivers if r.pump()]
            left = until - time.monotonic()
            if left <= 0:
                return
            if waiting:
                select.select([], [r.pty.master for r in waiting], [], min(left, 0.001))
            else:
                time.sleep(min(left, 0.0005))

    def drain(self, receivers, timeout):
        """Feeds until every line is empty; a receiver still behind after
        timeout has its backlog thrown away (its figures show the loss)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(r.drained() for r in receivers):
                break
            self.pump_all(receivers, time.monotonic() + 0.002)
        for r in receivers:
            r.backlog.clear()

    def mark(self, flags=0, timeout=10.0, tag=MARK):
        """Ends the phase; returns {kind: figures or None}.  flags are the
        next phase's."""
        self.phase += 1
        msg = tagged(tag, self.phase, SINGLE, flags)
        self.offer(self.receivers, msg)
        self.drain(self.receivers, 5.0)
        return {r.kind: r.report(self.phase, timeout) for r in self.receivers}

    def paced(self, count, per_second, size):
        """count DATA messages of size bytes, per_second of them, each
        stamped just before it goes to each line."""
        start = time.monotonic()
        for k in range(count):
            self.pump_all(self.receivers, start + k / per_second)
            for r in self.rotation(self.receivers):
                r.backlog += tagged(DATA, k, size)
                r.pump()
        self.drain(self.receivers, 10.0)

    def flood(self, count):
        data = single_frames(0, count, 0)
        for r in self.rotation(self.receivers):
            r.backlog += data
        self.drain(self.receivers, FLOOD_TIMEOUT)

    def quit(self):
        self.mark(tag=QUIT)
        for r in self.receivers:
            try:
                r.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                r.proc.kill()
                r.proc.wait()
            r.pty.close()


def bench_stream(kinds, tmp, count_syscalls):
    """The phases on the receivers; figures keyed by phase and kind."""
    peer = Peer(kinds)
    res = {"open_rss": peer.open_rss}
    peer.mark(RECORD_LATENCY)  # the first phase records latencies

    print(f"bench: 1-frame messages at {PACED_RATE}/s ...", file=sys.stderr)
    peer.paced(PACED_MESSAGES, PACED_RATE, SINGLE)
    res["paced"] = peer.mark(RECORD_LATENCY)
    res["sizes"] = {1: res["paced"]}
    for frames, size, per_second, count in SIZES:
        if count == 0:
            continue
        print(f"bench: {frames}-frame messages ...", file=sys.stderr)
        peer.paced(count, per_second, size)
        res["sizes"][frames] = peer.mark(RECORD_LATENCY)

    res["syscalls"] = {}
    if count_syscalls:
        print(f"bench: system calls at {PACED_RATE}/s ...", file=sys.stderr)
        counters = {r.kind: SyscallCount(r.proc.pid, tmp) for r in peer.receivers}
        profiles = {r.kind: CpuProfile(r.proc.pid, tmp) for r in peer.receivers}
        time.sleep(0.3)  # perf is counting
        peer.paced(COUNTED_MESSAGES, PACED_RATE, SINGLE)
        res["syscalls"] = {kind: c.stop() for kind, c in counters.items()}
        res["profile"] = {kind: p.stop() for kind, p in profiles.items()}
        peer.mark(RECORD_LATENCY)

    res["lines"] = {}
    for name, rate in LINES:
        print(f"bench: {name}, {rate} frames/s ...", file=sys.stderr)
        peer.paced(max(2, round(rate * LINE_SECONDS)), rate, SINGLE)
        res["lines"][name] = peer.mark(RECORD_LATENCY if name != LINES[-1][0] else 0)

    print(f"bench: {FLOOD} frames flat out ...", file=sys.stderr)
    before = peer.mark()
    peer.flood(FLOOD)
    res["flood"] = peer.mark(PAUSE, timeout=FLOOD_TIMEOUT)
    res["flood_rss_before"] = {k: v["rss_kb"] if v else None for k, v in before.items()}
    res["flood_overflows_before"] = {k: v.get("queue_overflows") if v else None for k, v in before.items()}

    print(f"bench: {SLOW_MESSAGES} frames to a reader that pauses ...", file=sys.stderr)
    peer.flood(SLOW_MESSAGES)
    res["slow"] = peer.mark(timeout=FLOOD_TIMEOUT)
    peer.quit()
    return res


def bench_idle(tmp, kinds):
    """{name: {"cpu": % of a core, "wakeups": [per second, per thread]}}
    for each receiver blocked on a thread, and the Link and pyserial blocked
    on the main thread (name + "_main")."""
    runs = [(kind, "thread") for kind in kinds] + [(k, "main") for k in ("link", "pyserial") if k in kinds]
    started = []
    for kind, where in runs:
        p = Pty()
        name = kind if where == "thread" else f"{kind}_main"
        out = str(tmp / f"idle_{name}.json")
        if kind == "c":
            # Long enough that its wait cannot end inside the window while
            # slower children are still starting.
            proc = spawn([*C_RECEIVER, "idle", p.path, out, str(IDLE_SECONDS + 2.0)])
        else:
            proc = child("idle", kind, p.path, out, where)
        started.append((name, p, proc, out))
    res = {}
    for name, p, proc, out in started:
        deadline = time.monotonic() + 30
        # The child may have made the file and not yet written it.
        ready = Path(out + ".ready")
        while not (ready.exists() and ready.read_text().rstrip().endswith("}")) \
                and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
        res[name] = {"skip": json.loads(ready.read_text())["skip"]}
    time.sleep(0.1)
    before = {name: task_switches(proc.pid) for name, _, proc, _ in started}
    t0 = time.monotonic()
    time.sleep(IDLE_SECONDS)
    after = {name: task_switches(proc.pid) for name, _, proc, _ in started}
    seconds = time.monotonic() - t0
    for name, p, proc, out in started:
        rates = wakeups(before[name], after[name], seconds, skip=(res[name]["skip"],))
        main = rates.pop(proc.pid, None)
        res[name] = {"cpu": finish(proc, out)["cpu"] * 100, "main": main, "others": sorted(rates.values())}
        p.close()
    return res


def write_everything(ptys, chunks, timeout):
    """Writes chunks[i] into ptys[i] (non-blocking masters) as fast as each
    line takes them, until all are in or timeout passes."""
    views = [memoryview(c) for c in chunks]
    deadline = time.monotonic() + timeout
    while any(views) and time.monotonic() < deadline:
        waiting = [i for i, v in enumerate(views) if v]
        _, ready, _ = select.select([], [ptys[i].master for i in waiting], [], 0.05)
        ready = set(ready)
        for i in waiting:
            if ptys[i].master in ready:
                try:
                    views[i] = views[i][os.write(ptys[i].master, views[i]):]
                except BlockingIOError:
                    pass


def many_lines(tmp, n, name):
    """n pseudo-terminals whose masters don't block, and a file in tmp
    naming their paths, one a line, for a child to open."""
    ptys = [Pty() for _ in range(n)]
    for p in ptys:
        os.set_blocking(p.master, False)
    paths = tmp / name
    paths.write_text("\n".join(p.path for p in ptys))
    return ptys, paths


def bench_many(tmp, n):
    """n links in one process: threads, descriptors, RSS, wake-ups while
    idle, then MANY_FRAMES single frames shared out among them, written as
    fast as the lines take them: frames/s from the first write to the last
    message taken."""
    ptys, paths = many_lines(tmp, n, f"many-{n}.txt")
    r, w = os.pipe()
    proc = child("many", str(paths), str(w), pass_fds=(w,))
    os.close(w)
    with os.fdopen(r) as reports:
        opened = json.loads(reports.readline() or "null")
        if opened is None:
            raise SystemExit(f"bench: {n} links did not open: {proc.stderr.read().decode()}")
        time.sleep(0.3)
        before = task_switches(proc.pid)
        t0 = time.monotonic()
        time.sleep(MANY_IDLE)
        rates = wakeups(before, task_switches(proc.pid), time.monotonic() - t0)
        each = MANY_FRAMES // n
        chunks = [single_frames(0, each, 0) for _ in ptys]
        start = time.monotonic()
        write_everything(ptys, chunks, FLOOD_TIMEOUT)
        # A link that drops when its queue is full may drop the MARK too:
        # it goes again every second until the child has seen one on each.
        line, deadline = "", time.monotonic() + FLOOD_TIMEOUT
        while not line and time.monotonic() < deadline:
            write_everything(ptys, [tagged(MARK, 0, SINGLE) for _ in ptys], 10)
            if select.select([reports], [], [], 1.0)[0]:
                line = reports.readline()
    done = json.loads(line) if line else None
    proc.kill()
    proc.wait()
    for p in ptys:
        p.close()
    sent = each * n
    return {"links": n, "threads": opened["threads"], "fds": opened["fds"], "rss_mb": opened["rss_kb"] / 1024,
            "when_full": opened["when_full"], "wakeups": sum(rates.values()), "sent": sent,
            "received": done["count"] if done else None, "lost": sent - done["count"] if done else None,
            "rate": done["count"] / (done["last"] - start) if done and done["last"] else None,
            "overflows": done["queue_overflows"] if done else None}


def bench_send(tmp):
    out = str(tmp / "send.json")
    return finish(child("send", out), out)


def bench_other_thread(tmp):
    out = str(tmp / "other.json")
    return finish(child("other_thread", out), out)["ratio"]


def write_all(fd, data, reader=None):
    """Writes data to a non-blocking fd, waiting while the line is full;
    gives up if the reader process has exited."""
    view = memoryview(data)
    while view:
        _, w, _ = select.select([], [fd], [], 1.0)
        if not w and reader is not None and reader.poll() is not None:
            raise SystemExit(f"bench: {reader.args} exited with {reader.returncode} before reading everything")
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            pass


def capture(argv, data, tmp, name):
    """Runs a capture program on a fresh pseudo-terminal while data is
    written into it flat out; returns (MB/s, CPU seconds per MB, its
    working folder)."""
    pty = Pty()
    os.set_blocking(pty.master, False)
    work = tmp / name
    work.mkdir()
    if isinstance(argv, str):
        cmd = argv.replace("{dev}", pty.path)
    else:
        cmd = [a.replace("{dev}", pty.path) for a in argv]
    proc = subprocess.Popen(cmd, cwd=work, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, shell=isinstance(cmd, str))
    time.sleep(0.3)  # the program is up and has set the line
    start = time.monotonic()
    write_all(pty.master, data, proc)
    # Drained: nothing queued for 300 ms; the capture ended at the first
    # moment of that quiet stretch.
    quiet_since = None
    while True:
        now = time.monotonic()
        if pty.queued():
            quiet_since = None
        elif quiet_since is None:
            quiet_since = now
        elif now - quiet_since >= 0.3:
            break
        time.sleep(0.0005)
    end = quiet_since
    os.close(pty.master)  # the line goes: both programs end and flush
    pty.master = -1
    proc.stdin.close()
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    pty.close()
    mb = len(data) / 1e6
    return mb / (end - start), (usage.ru_utime + usage.ru_stime) / mb, work


def bench_hexlog(tmp, hexlog):
    data = os.urandom(HEXLOG_BYTES)
    h_rate, h_cpu, h_dir = capture([hexlog, "{dev}"], data, tmp, "hexlog")
    h_file = h_dir / "serial_data.txt"
    h_bytes = h_file.stat().st_size // 3 if h_file.exists() else 0
    o_rate, o_cpu, o_dir = capture("exec od -An -tx1 -v < {dev} > od.txt", data, tmp, "od")
    o_bytes = len((o_dir / "od.txt").read_bytes().split())
    return {"hexlog_mbps": h_rate, "hexlog_cpu_per_mb": h_cpu, "hexlog_complete": h_bytes == len(data),
            "od_mbps": o_rate, "od_cpu_per_mb": o_cpu, "od_complete": o_bytes == len(data)}


# ---------------------------------------------------------------------------
# The figures of one run.


def per_message(r, key_sum):
    return sum(r[k] for k in key_sum) / r["count"] if r and r.get("count") else None


def receiver_figures(res, kinds):
    """{kind: {figure: number or None}} for one run."""
    out = {}
    for kind in kinds:
        f = out[kind] = {}
        for frames, by_kind in res["sizes"].items():
            r = by_kind.get(kind)
            f[f"p50_{frames}"] = r["p50_ms"] if r else None
            f[f"p95_{frames}"] = r["p95_ms"] if r else None
        paced = res["paced"].get(kind)
        if paced and paced["count"] > 1:
            f["cpu_400"] = paced["cpu"] / ((paced["count"] - 1) * FRAME) * 1e9
            f["cpu_400_main"] = paced["cpu_main"] / ((paced["count"] - 1) * FRAME) * 1e9
            f["ctx_400"] = per_message(paced, ("ctx_voluntary", "ctx_involuntary"))
        profile = res.get("profile", {}).get(kind)
        f["kernel_400"] = profile["kernel"] if profile else None
        f["own_400"] = profile["own"] if profile else None
        calls = res["syscalls"].get(kind)
        f["sys_400"] = calls / COUNTED_MESSAGES if calls is not None else None
        fl = res["flood"].get(kind)
        if fl and fl["count"] > 1:
            f["cpu_full"] = fl["cpu"] / (FLOOD * FRAME) * 1e9
            f["cpu_full_main"] = fl["cpu_main"] / (FLOOD * FRAME) * 1e9
            f["full_rate"] = fl["count"] / fl["span_s"] if fl["span_s"] else None
            f["ctx_full"] = per_message(fl, ("ctx_voluntary", "ctx_involuntary"))
        f["full_lost"] = FLOOD - (fl["count"] if fl else 0)
        before = res["flood_overflows_before"].get(kind)
        if fl and fl.get("queue_overflows") is not None and before is not None:
            f["full_overflows"] = fl["queue_overflows"] - before
        slow = res["slow"].get(kind)
        f["slow_lost"] = SLOW_MESSAGES - (slow["count"] if slow else 0)
        for name, _ in LINES:
            r = res["lines"][name].get(kind)
            f[f"line_{name}"] = r["cpu"] / r["span_s"] * 100 if r and r["span_s"] else None
            f[f"line_lost_{name}"] = r["lost"] if r else None
        for where in ("", "_main"):
            idle = res["idle"].get(kind + where)
            if idle:
                f["idle" + where] = idle["cpu"]
                rates = ([] if idle["main"] is None else [idle["main"]]) + idle["others"]
                f["wake" + where] = max(rates) if rates else 0.0
                f["wake_each" + where] = [idle["main"], *idle["others"]]
        f["rss_open"] = res["open_rss"][kind] / 1024
        rss_before = res["flood_rss_before"].get(kind)
        f["rss_growth"] = fl["rss_kb"] - rss_before if fl and rss_before is not None else None
    return out


# ---------------------------------------------------------------------------
# Across the runs.


def spread(values):
    """(median, lowest, highest) of the values that are there, or None."""
    v = [x for x in values if x is not None]
    return (statistics.median(v), min(v), max(v)) if v else None


def across(runs, kind, key):
    return spread([r["figures"].get(kind, {}).get(key) for r in runs])


def ratio_across(runs, key, base):
    vals = []
    for r in runs:
        a, b = r["figures"].get("link", {}).get(key), r["figures"].get(base, {}).get(key)
        vals.append(a / b if a is not None and b else None)
    return spread(vals)


def cell(s, spec, unit=""):
    """median (lowest–highest)."""
    if s is None:
        return "-"
    m, lo, hi = s
    if f"{lo:{spec}}" == f"{hi:{spec}}":
        return f"{m:{spec}}{unit}"
    return f"{m:{spec}}{unit} ({lo:{spec}}–{hi:{spec}})"


def verdict(ok):
    return "met" if ok else "MISSED"


def markdown(head, rows):
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    fmt = "| " + " | ".join(f"{{:<{w}}}" for w in widths) + " |"
    lines = [fmt.format(*head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    return "\n".join([*lines, *(fmt.format(*r) for r in rows)])


# The targets, as the Link's figure over select+os.read's and over the C
# receiver's in the same run.
RATIO_TARGETS = {"p50_1": ("<=", 0.9, 1.15), "p50_10": ("<=", 0.9, 1.15), "p50_36": ("<=", 0.9, 1.15),
                 "cpu_400": ("<=", 0.6, 1.3), "cpu_full": ("<=", 0.8, 1.5), "full_rate": (">=", 1.0, 0.9)}
ZERO_TARGETS = ("full_lost", "slow_lost", "wake", "wake_main")


def stream_table(runs, kinds):
    rows = []
    bases = [b for b in ("plain", "c") if b in kinds]

    def row(label, key, spec, unit="", ratio=True):
        cells = [label] + [cell(across(runs, k, key), spec, unit) for k in kinds]
        ratios = [ratio_across(runs, key, b) if ratio and "link" in kinds else None for b in bases]
        cells += [cell(r, ".2f") for r in ratios]
        if key in RATIO_TARGETS:
            op, *limits = RATIO_TARGETS[key]
            limits = [limits[("plain", "c").index(b)] for b in bases]
            cells.append(" / ".join(f"{op} {lim}" for lim in limits))
            cells.append(" / ".join("-" if r is None else verdict(r[0] <= lim if op == "<=" else r[0] >= lim)
                                    for r, lim in zip(ratios, limits)))
        elif key in ZERO_TARGETS:  # judged on every run: one loss or wake-up misses
            s = across(runs, "link", key)
            cells += ["0 in every run", "-" if s is None else verdict(s[2] == 0)]
        else:
            cells += ["-", "-"]
        rows.append(cells)

    for frames, _, _, _ in SIZES:
        row(f"latency p50, {frames}-frame messages", f"p50_{frames}", ".3f", " ms")
        row(f"latency p95, {frames}-frame messages", f"p95_{frames}", ".3f", " ms")
    row(f"CPU per line byte at {PACED_RATE} frames/s", "cpu_400", ".0f", " ns")
    row("  of it the thread that calls receive/read", "cpu_400_main", ".0f", " ns")
    row("  share of it in the kernel (perf samples)", "kernel_400", ".0f", " %")
    row("  share of it in framelink's own code and zlib (perf samples)", "own_400", ".1f", " %")
    row("CPU per line byte flat out", "cpu_full", ".1f", " ns")
    row("  of it the thread that calls receive/read", "cpu_full_main", ".1f", " ns")
    row("frames/s delivered flat out", "full_rate", ".0f")
    row(f"messages lost flat out (of {FLOOD})", "full_lost", ".0f", ratio=False)
    row("  of them dropped by a full Link queue", "full_overflows", ".0f", ratio=False)
    row(f"messages lost, reader pausing {PAUSE_S * 1000:g} ms every {PAUSE_EVERY} (of {SLOW_MESSAGES})",
        "slow_lost", ".0f", ratio=False)
    row(f"context switches per message at {PACED_RATE}/s", "ctx_400", ".2f")
    row("context switches per message flat out", "ctx_full", ".3f")
    row(f"system calls per message at {PACED_RATE}/s", "sys_400", ".1f")
    row("idle wake-ups per second, busiest thread (caller on another thread)", "wake", ".2f", ratio=False)
    row("idle wake-ups per second, busiest thread (caller on the main thread)", "wake_main", ".2f", ratio=False)
    for where, label in (("", "another thread"), ("_main", "the main thread")):
        cells = [f"  each thread: the main thread; the others (caller on {label})"]
        for k in kinds:
            each = [r["figures"].get(k, {}).get("wake_each" + where) for r in runs]
            each = [e for e in each if e]
            if not each:
                cells.append("-")
                continue
            main = spread([e[0] for e in each])
            others = [spread([e[i] for e in each if len(e) > i]) for i in range(1, max(map(len, each)))]
            waiting = "measuring" if main is None else cell(main, ".2f")
            cells.append(f"{waiting}; " + (", ".join(cell(o, ".2f") for o in others) or "none"))
        rows.append(cells + ["-"] * (len(bases) + 2))
    row("idle CPU, a thread blocked in receive/read", "idle", ".4f", " %", ratio=False)
    row("idle CPU, the main thread blocked in receive/read", "idle_main", ".4f", " %", ratio=False)
    row("RSS after opening", "rss_open", ".1f", " MB")
    row(f"RSS growth over {FLOOD} messages", "rss_growth", ".0f", " KB", ratio=False)
    head = (["figure"] + [TITLES[k] for k in kinds] + [f"Link / {TITLES[b]}" for b in bases]
            + ["target (" + " / ".join(TITLES[b] for b in bases) + ")", "verdict"])
    return markdown(head, rows)


def lines_table(runs, kinds):
    """The share of a core each receiver used at each line's frame rate."""
    rows = []
    for name, rate in LINES:
        cells = [name, str(rate)]
        for k in kinds:
            c = cell(across(runs, k, f"line_{name}"), ".2f", " %")
            lost = [r["figures"].get(k, {}).get(f"line_lost_{name}") for r in runs]
            if any(x for x in lost if x):
                c += f" (lost {max(x for x in lost if x is not None)} in a run)"
            cells.append(c)
        rows.append(cells)
    return markdown(["line", "frames/s"] + [TITLES[k] for k in kinds], rows)


def many_table(runs):
    rows = []
    for n in MANY:
        got = [m for r in runs for m in r.get("many", []) if m["links"] == n]
        if not got:
            continue
        s = lambda key: spread([m[key] for m in got])  # noqa: E731
        rows.append([str(n), cell(s("threads"), ".0f"), cell(s("fds"), ".0f"), cell(s("rss_mb"), ".1f", " MB"),
                     cell(s("wakeups"), ".2f"), cell(s("rate"), ".0f"),
                     cell(s("lost"), ".0f") + f" of {got[0]['sent']}", cell(s("overflows"), ".0f"),
                     got[0]["when_full"]])
    return markdown(["links", "threads", "descriptors", "RSS", "idle wake-ups/s, all threads",
                     "frames/s, all links", "lost", "dropped by full queues", "when_full"], rows)


def other_table(runs, decoders):
    rows = []
    dec = lambda key: spread([d.get(key) for d in decoders])  # noqa: E731
    for kind, label in (("clean", "clean frames"), ("noisy", "noisy input")) if decoders else ():
        r = spread([d[f"floor_{kind}_ns"] / d[f"{kind}_ns"] for d in decoders])
        rows.append([f"decoder, {label}, trace off", cell(dec(f"{kind}_ns"), ".0f", " ns/frame"),
                     "floor " + cell(dec(f"floor_{kind}_ns"), ".0f", " ns/frame"), cell(r, ".2f"), ">= 0.8",
                     verdict(r[0] >= 0.8)])
    for kind, label in (("clean", "clean frames"), ("noisy", "noisy input")) if decoders else ():
        if all(f"traced_{kind}_ns" in d for d in decoders):
            r = spread([d[f"floor_{kind}_ns"] / d[f"traced_{kind}_ns"] for d in decoders])
            rows.append([f"decoder, {label}, trace on", cell(dec(f"traced_{kind}_ns"), ".0f", " ns/frame"),
                         "floor " + cell(dec(f"floor_{kind}_ns"), ".0f", " ns/frame"), cell(r, ".2f"), "-", "-"])
    # The console on against off on the same stream and run: a stream of
    # frames alone may cost at most 5 % more per byte (off / on >= 0.95).
    for kind, label in (("clean", "clean frames"), ("noisy", "noisy input")) if decoders else ():
        if all(f"console_{kind}_ns" in d for d in decoders):
            r = spread([d[f"{kind}_ns"] / d[f"console_{kind}_ns"] for d in decoders])
            target = kind == "clean"
            rows.append([f"decoder, {label}, console on", cell(dec(f"console_{kind}_ns"), ".0f", " ns/frame"),
                         "console off " + cell(dec(f"{kind}_ns"), ".0f", " ns/frame"), cell(r, ".2f"),
                         ">= 0.95" if target else "-", verdict(r[0] >= 0.95) if target else "-"])
    sends = [r["send"] for r in runs if r.get("send")]
    for kind, label in (("link", "trace off"), ("link_trace", "trace=True")) if sends else ():
        mbps = spread([s["bytes"] / 1e6 / s[kind] for s in sends])
        raw = spread([s["bytes"] / 1e6 / s["raw"] for s in sends])
        r = spread([s["raw"] / s[kind] for s in sends])
        rows.append([f"send 1 MiB, frame_interval=0, {label}", cell(mbps, ".1f", " MB/s"),
                     "one os.write " + cell(raw, ".1f", " MB/s"), cell(r, ".2f"), ">= 0.8", verdict(r[0] >= 0.8)])
    other = spread([r.get("other") for r in runs])
    if other:
        rows.append(["other Python thread during a paced send()", cell(other, ".2f") + " of solo", "solo 1.00",
                     cell(other, ".2f"), "> 0.8", verdict(other[0] > 0.8)])
    hx = [r["hexlog"] for r in runs if r.get("hexlog")]
    if hx:
        note = "" if all(h["hexlog_complete"] and h["od_complete"] for h in hx) else " (a capture was incomplete!)"
        rows.append(["hexlog capture throughput" + note, cell(spread([h["hexlog_mbps"] for h in hx]), ".1f", " MB/s"),
                     "od " + cell(spread([h["od_mbps"] for h in hx]), ".1f", " MB/s"),
                     cell(spread([h["hexlog_mbps"] / h["od_mbps"] for h in hx]), ".2f"), "-", "-"])
        rows.append(["hexlog CPU per MB", cell(spread([h["hexlog_cpu_per_mb"] for h in hx]), ".3f", " s"),
                     "od " + cell(spread([h["od_cpu_per_mb"] for h in hx]), ".3f", " s"),
                     cell(spread([h["hexlog_cpu_per_mb"] / h["od_cpu_per_mb"] for h in hx]), ".2f"), "-", "-"])
    return markdown(["figure", "framelink", "comparison (same run)", "ratio", "target", "verdict"], rows)


def plots(runs, kinds, folder):
    """The share of a core against line rate, and latency p50 against
    message size, for every receiver: two SVG files in folder."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cpu, lat = [], []
    for k in kinds:
        pts = []
        for name, rate in LINES:
            s = across(runs, k, f"line_{name}")
            if s:
                pts.append((rate * FRAME / 1000, *s))
        cpu.append((TITLES[k], pts))
        pts = []
        for frames, _, _, _ in SIZES:
            s = across(runs, k, f"p50_{frames}")
            if s:
                pts.append((frames, *s))
        lat.append((TITLES[k], pts))
    n = len(runs)
    svgplot.write(folder / "bench-cpu.svg", f"Share of a core against line rate (median of {n} runs)",
                  "line rate, kB/s of frames", "% of a core", cpu,
                  xticks=[(rate * FRAME / 1000, f"{rate * FRAME / 1000:.0f} ({short})") for (_, rate), short
                          in zip(LINES, ("115200", "921600", "3 Mbaud", "USB"))])
    svgplot.write(folder / "bench-latency.svg", f"Latency p50 against message size (median of {n} runs)",
                  "frames per message", "ms, peer's write to the caller holding it", lat, xlog=True, ylog=False,
                  xticks=[(frames, f"{frames} ({size} bytes)") for frames, size, _, _ in SIZES])


def machine():
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    commit = "unknown commit"
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        commit += " with uncommitted changes" if dirty else ""
    except (OSError, subprocess.CalledProcessError):
        pass
    cpus = len(os.sched_getaffinity(0))
    pinned = f", pinned to {cpus} of them" if cpus < (os.cpu_count() or cpus) else ""
    return (f"{model}, {os.cpu_count()} cores{pinned}; Linux {platform.release()}; "
            f"Python {platform.python_version()}; commit {commit}")


def measure(args, kinds, hexlog, count_syscalls):
    """One run of every measurement but the decoder's."""
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        res = bench_stream(kinds, tmp, count_syscalls)
        print("bench: idle, and another thread during a send ...", file=sys.stderr)
        idle = {}
        idle_thread = threading.Thread(target=lambda: idle.update(bench_idle(tmp, kinds)))
        idle_thread.start()
        other = bench_other_thread(tmp)
        idle_thread.join()
        res["idle"] = idle
        many = []
        if not args.skip_many and "link" in kinds:
            for n in MANY:
                print(f"bench: many links in one process: {n} ...", file=sys.stderr)
                many.append(bench_many(tmp, n))
        send = None
        if not args.skip_send:
            print("bench: send side ...", file=sys.stderr)
            send = bench_send(tmp)
        print("bench: hexlog and od ...", file=sys.stderr)
        hx = bench_hexlog(tmp, hexlog)
    return {"stream": res, "figures": receiver_figures(res, kinds), "many": many, "send": send, "other": other,
            "hexlog": hx}


def report_text(runs, kinds, decoders, when, load):
    n = len(runs)
    return "\n\n".join([
        f"Run {when}, {n} runs, on {machine()}. Load average {load[0]:.2f} at the start, {load[1]:.2f} at the end.",
        "Every figure is the median of the runs, with the lowest and highest in brackets; each ratio is taken "
        "within a run, then its median and range across the runs. The verdicts are on the medians, but for "
        "losses and idle wake-ups, which must be 0 in every run.",
        "Share of a core at the line rates users have:",
        lines_table(runs, kinds),
        "![Share of a core against line rate](docs/bench-cpu.svg) ![Latency against message size](docs/bench-latency.svg)",
        "The stream, the receivers side by side:",
        stream_table(runs, kinds),
        "Many links in one process:",
        many_table(runs),
        "Decoder, send side and tools:",
        other_table(runs, decoders)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decoder", nargs="*", default=[], help="bench_decoder's JSON, one file a run")
    ap.add_argument("--hexlog", default=None)
    ap.add_argument("--markdown", default=None)
    ap.add_argument("--json", default=None, help="also write every raw figure to this file")
    ap.add_argument("--svg", default=None, help="write bench-cpu.svg and bench-latency.svg into this folder")
    ap.add_argument("--runs", type=int, default=5, help="runs of every measurement (5 by default)")
    ap.add_argument("--receivers", default=",".join(DEFAULT_RECEIVERS),
                    help="the receivers to run, comma-separated, of " + ", ".join(RECEIVERS))
    ap.add_argument("--c-receiver", default=None, help="the bench_receiver program")
    ap.add_argument("--skip-send", action="store_true", help="leave out the send-side figures")
    ap.add_argument("--skip-many", action="store_true", help="leave out the many links")
    args = ap.parse_args()
    kinds = [k for k in args.receivers.split(",") if k]
    unknown = set(kinds) - set(RECEIVERS)
    if unknown:
        ap.error(f"unknown receivers: {', '.join(sorted(unknown))}")
    if args.c_receiver:
        C_RECEIVER[0] = args.c_receiver
    hexlog = args.hexlog or shutil.which("hexlog", path=str(Path(sys.executable).parent)) or "hexlog"
    count_syscalls = perf_works()
    if not count_syscalls:
        print("bench: perf stat cannot count system calls here; that row stays empty", file=sys.stderr)

    decoders = [json.loads(Path(p).read_text()) for p in args.decoder]
    load_start = os.getloadavg()[0]
    runs = []
    try:
        for k in range(args.runs):
            print(f"bench: run {k + 1} of {args.runs}", file=sys.stderr)
            runs.append(measure(args, kinds, hexlog, count_syscalls))
    finally:
        end_children()
    load = (load_start, os.getloadavg()[0])

    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = report_text(runs, kinds, decoders, when, load)
    print(text)
    if args.svg:
        plots(runs, kinds, args.svg)
    if args.markdown:
        Path(args.markdown).write_text(text + "\n")
    if args.json:
        Path(args.json).write_text(json.dumps({"runs": runs, "decoder": decoders, "load": load}, indent=1,
                                              default=str))


if __name__ == "__main__":
    if sys.argv[1:2] == ["child"]:
        globals()["child_" + sys.argv[2]](*sys.argv[3:])
    else:
        main()
