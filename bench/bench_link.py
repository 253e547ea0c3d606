"""The link's and the tools' benchmarks over pseudo-terminals, and the table.

Run by bench/run.sh with the interpreter that has framelink (and pyserial)
installed:
    python bench/bench_link.py --decoder D.json
prints the one table of `make bench`, each figure beside its peers from the
same run.  --markdown FILE also writes the table with the machine and date.

Five receivers take the same stream at once, each in its own child
interpreter on its own pseudo-terminal; the peer (this process) writes every
frame to all five, taking turns over which gets it first:
  link        framelink.Link(trace=False), receive(timeout=None) in a loop
  link_trace  framelink.Link(trace=True), its trace lines to /dev/null
  module      framelink.init + receive(), polled every 1 ms (it never waits)
  pyserial    serial.Serial(path), read(ser.in_waiting or 1), PyDecoder
  plain       select + os.read, PyDecoder
Every message carries a tag, its number within the phase and the time the
peer wrote it, so each receiver measures latency (peer's write -> caller
holds the message) and loss itself, and reports per phase on a pipe: count,
lost, out of order, latency p50/p95, process CPU time (all threads) from its
first message to its last, and RSS.

Phases: 1-frame messages at 400 per second; 10- and 36-frame messages (each
written in one go); a rate ladder (single frames, doubling rates, 0.5 s a
step) for the most frames/s kept with nothing lost and p95 latency within
LADDER_P95_MS; 10^5 single frames as fast as the line takes them (CPU per
byte at full speed, RSS growth).  Then idle CPU (a thread, and the main
thread, blocked in receive(timeout=None) or in pyserial's read()), the send side (1 MiB in
8192-byte messages with frame_interval=0 against one os.write of the same
frames), another Python thread during a paced send, and hexlog against od.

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
sys.path.insert(0, str(HERE.parent))
from pydecoder import FRAME, PAYLOAD, PyDecoder  # noqa: E402

RECEIVERS = ("link", "link_trace", "module", "pyserial", "plain")
TITLES = {"link": "Link", "link_trace": "Link trace=True", "module": "module functions",
          "pyserial": "pyserial", "plain": "select+os.read"}
DATA, MARK, QUIT = 0, 1, 2   # the tag, the first byte of every message
TAG = struct.Struct("<BBxxIQ")  # tag, flags, number, peer's write time (ns)
RECORD_LATENCY = 1            # MARK flag: keep latencies in the next phase
SINGLE = 200                  # bytes of a single-frame benchmark message
POLL = 0.001                  # the module caller's pause between receive() calls
PACED_RATE = 400
PACED_MESSAGES = 2000
SIZES = ((1, SINGLE, 50, 0), (10, 9 * PAYLOAD + 100, 50, 200), (36, 8192, 20, 150))  # frames, bytes, per s, count
LADDER = (500, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000)
LADDER_STEP = 0.5             # seconds per rate
LADDER_REFINE = 3             # halvings of the interval between kept and missed
LADDER_P95_MS = 10.0
FLOOD = 100_000               # single-frame messages written flat out
FLOOD_TIMEOUT = 40.0
IDLE_SECONDS = 10.0
SEND_MESSAGES, SEND_SIZE = 128, 8192  # 1 MiB
SEND_ROUNDS = 7
HEXLOG_BYTES = 1_000_000
LINES = (("115200 baud", 48), ("921600 baud", 384), ("3 Mbaud", 1250), ("USB CDC ~1 MB/s", 4000))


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


def stamp(frames, i, t_ns):
    """Sets the write time of single-frame message i in frames."""
    off = i * FRAME
    number = TAG.unpack_from(frames, off + 4)[2]
    TAG.pack_into(frames, off + 4, DATA, 0, number, t_ns)
    struct.pack_into("<I", frames, off + 236, zlib.crc32(memoryview(frames)[off:off + 236]))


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


def rss_kb():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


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
    as one JSON line to report_fd."""
    report = os.fdopen(int(report_fd), "w", buffering=1)
    messages = source(kind, device)
    next(messages)  # the port is open
    report.write(json.dumps({"phase": "open", "rss_kb": rss_kb()}) + "\n")

    record, lat = False, []
    count = lost = disorder = expect = 0
    cpu_first = cpu_last = now_first = now_last = main_first = None
    process_time, thread_time, unpack = time.process_time, time.thread_time, TAG.unpack_from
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
            continue
        cpu_last, main_last = process_time(), thread_time()
        lat.sort()
        report.write(json.dumps({
            "phase": number, "count": count, "lost": lost, "disorder": disorder,
            "cpu": (cpu_last - cpu_first) if count > 1 else 0.0,
            "cpu_main": (main_last - main_first) if count > 1 else 0.0,
            "span_s": (now_last - now_first) / 1e9 if count > 1 else 0.0,
            "p50_ms": percentile(lat, 0.5) / 1e6 if lat else None,
            "p95_ms": percentile(lat, 0.95) / 1e6 if lat else None,
            "rss_kb": rss_kb(),
            "queue_overflows": OPEN_LINK[0].stats.queue_overflows if OPEN_LINK else None}) + "\n")
        if tag == QUIT:
            break
        record, lat = bool(flags & RECORD_LATENCY), []
        count = lost = disorder = expect = 0
        cpu_first = cpu_last = None
    report.close()
    messages.close()
    os._exit(0)  # the module's receive thread runs to the end of the process


def child_idle(kind, device, out, where="thread"):
    """CPU used over IDLE_SECONDS by a receiver with nothing arriving: a
    thread blocked in Link.receive(timeout=None) or pyserial's read(), the
    module's receive thread (nothing polls it), or select.  where="main"
    blocks the main thread instead (the Link's then waits on its event
    descriptor, waking every signal_slice_ms in case a signal was missed)."""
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
        t0 = time.process_time()
        time.sleep(IDLE_SECONDS)
        Path(out).write_text(json.dumps({"cpu": time.process_time() - t0}))
        os._exit(0)

    if where == "main":
        threading.Thread(target=measure, daemon=True).start()
        wait()
        time.sleep(3600)
    else:
        threading.Thread(target=wait, daemon=True).start()
        measure()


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


def child(role, *args, **kw):
    proc = subprocess.Popen([sys.executable, str(HERE), "child", role, *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    CHILDREN.append(proc)
    return proc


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
        self.proc = child("rx", kind, self.pty.path, str(w), pass_fds=(w,))
        os.close(w)
        self.reports = queue.Queue()
        threading.Thread(target=self._read_reports, args=(r,), daemon=True).start()
        self.backlog = bytearray()
        self.failed_ladder = False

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

    def mark(self, receivers, record_latency, timeout=10.0, tag=MARK):
        """Ends the phase on receivers; returns {kind: figures or None}."""
        self.phase += 1
        msg = tagged(tag, self.phase, SINGLE, RECORD_LATENCY if record_latency else 0)
        self.offer(receivers, msg)
        self.drain(receivers, 5.0)
        return {r.kind: r.report(self.phase, timeout) for r in receivers}

    def paced(self, receivers, count, per_second, size):
        """count DATA messages of size bytes, per_second of them, each
        stamped just before it goes to each line."""
        start = time.monotonic()
        for k in range(count):
            self.pump_all(receivers, start + k / per_second)
            for r in self.rotation(receivers):
                r.backlog += tagged(DATA, k, size)
                r.pump()
        self.drain(receivers, 10.0)

    def ladder_step(self, rates):
        """Single frames for LADDER_STEP seconds to each receiver at its own
        rate ({receiver: frames/s}), in batches every millisecond (one frame
        every few batches at low rates).  The frames are built beforehand;
        only the last frame of each batch is stamped, as it goes out, so the
        peer keeps up at high rates and the latencies are each batch's
        worst.  Returns {receiver: (frames sent, rate achieved)}."""
        interval = 0.001
        batches = max(1, round(LADDER_STEP / interval))
        plan = {}
        for r, rate in rates.items():
            total = max(1, round(rate * LADDER_STEP))
            plan[r] = (total, single_frames(0, total, 0))
        receivers = list(rates)
        start = time.monotonic()
        done = dict.fromkeys(receivers, 0)
        for b in range(batches):
            self.pump_all(receivers, start + b * interval)
            for r in self.rotation(receivers):
                total, frames = plan[r]
                upto = total * (b + 1) // batches
                if upto > done[r]:
                    stamp(frames, upto - 1, time.monotonic_ns())
                    r.backlog += memoryview(frames)[done[r] * FRAME:upto * FRAME]
                    done[r] = upto
                    r.pump()
        took = max(time.monotonic() - start, LADDER_STEP)
        self.drain(receivers, 3.0)
        return {r: (plan[r][0], plan[r][0] / took) for r in receivers}

    def flood(self, receivers, count):
        data = single_frames(0, count, 0)
        for r in self.rotation(receivers):
            r.backlog += data
        self.drain(receivers, FLOOD_TIMEOUT)

    def quit(self):
        self.mark(self.receivers, False, tag=QUIT)
        for r in self.receivers:
            try:
                r.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                r.proc.kill()
                r.proc.wait()
            r.pty.close()


def bench_stream(kinds):
    """The phases on the receivers; figures keyed by phase and kind."""
    peer = Peer(kinds)
    everyone = peer.receivers
    res = {"open_rss": peer.open_rss}
    peer.mark(everyone, True)  # the first phase starts recording latencies

    print("bench: 1-frame messages at 400/s ...", file=sys.stderr)
    peer.paced(everyone, PACED_MESSAGES, PACED_RATE, SINGLE)
    res["paced"] = peer.mark(everyone, True)
    res["sizes"] = {1: res["paced"]}
    for frames, size, per_second, count in SIZES:
        if count == 0:
            continue
        print(f"bench: {frames}-frame messages ...", file=sys.stderr)
        peer.paced(everyone, count, per_second, size)
        res["sizes"][frames] = peer.mark(everyone, True)

    print("bench: rate ladder ...", file=sys.stderr)
    res["ladder"] = {r.kind: [] for r in everyone}

    def step(rates):
        sent = peer.ladder_step(rates)
        figures = peer.mark(list(rates), True)
        kept = {}
        for r in rates:
            f, (count, achieved) = figures[r.kind], sent[r]
            kept[r] = (f is not None and f["count"] == count and f["lost"] == 0 and f["disorder"] == 0
                       and f["p95_ms"] is not None and f["p95_ms"] <= LADDER_P95_MS)
            res["ladder"][r.kind].append({"rate": rates[r], "achieved": achieved, "kept": kept[r], "figures": f})
        return kept

    def trial(rates):
        """A step; a receiver that misses its rate gets one more go at it,
        so one stall of the shared machine doesn't end its ladder."""
        kept = step(rates)
        again = {r: rates[r] for r in rates if not kept[r]}
        if again:
            kept.update(step(again))
        return kept

    # Doubling rates for everyone while they keep up, then a few halvings
    # of each one's interval between the rate kept and the rate missed.
    bracket = {r: [0, None] for r in everyone}
    for rate in LADDER:
        active = {r: rate for r in everyone if bracket[r][1] is None}
        if not active:
            break
        for r, ok in trial(active).items():
            bracket[r][0 if ok else 1] = rate
    for _ in range(LADDER_REFINE):
        active = {r: (lo * hi) ** 0.5 for r, (lo, hi) in bracket.items() if hi is not None and lo > 0}
        if not active:
            break
        for r, ok in trial(active).items():
            bracket[r][0 if ok else 1] = active[r]

    print(f"bench: {FLOOD} frames flat out ...", file=sys.stderr)
    before = peer.mark(everyone, False)
    peer.flood(everyone, FLOOD)
    res["flood"] = peer.mark(everyone, False, timeout=FLOOD_TIMEOUT)
    res["flood_rss_before"] = {k: v["rss_kb"] if v else None for k, v in before.items()}
    res["flood_overflows_before"] = {k: v.get("queue_overflows") if v else None for k, v in before.items()}
    peer.quit()
    return res


def bench_idle(tmp, kinds):
    """{kind: % of a core} for a thread blocked, and {kind + "_main": ...}
    for the main thread blocked, for the Link and pyserial."""
    ptys, procs, outs = [], [], []
    runs = [(kind, "thread") for kind in kinds] + [(k, "main") for k in ("link", "pyserial") if k in kinds]
    for kind, where in runs:
        p = Pty()
        name = kind if where == "thread" else f"{kind}_main"
        out = str(tmp / f"idle_{name}.json")
        ptys.append(p)
        outs.append((name, out))
        procs.append(child("idle", kind, p.path, out, where))
    res = {name: finish(proc, out)["cpu"] / IDLE_SECONDS * 100 for proc, (name, out) in zip(procs, outs)}
    for p in ptys:
        p.close()
    return res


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
# The tables.


def machine():
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"nproc {len(os.sched_getaffinity(0))} ({model}), Linux {platform.release()}, "
            f"Python {platform.python_version()}")


def verdict(ok):
    return "met" if ok else "MISSED"


def markdown(head, rows):
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    fmt = "| " + " | ".join(f"{{:<{w}}}" for w in widths) + " |"
    lines = [fmt.format(*head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    return "\n".join([*lines, *(fmt.format(*r) for r in rows)])


def ceiling(steps):
    """The highest ladder rate kept, and whether the ladder's top was kept."""
    kept = [s for s in steps if s["kept"]]
    return (max(s["achieved"] for s in kept) if kept else 0.0), any(s["rate"] == LADDER[-1] for s in kept)


FIGURES = ("ceiling", "ceiling_at_top", "p50_1", "p95_1", "p50_10", "p95_10", "p50_36", "p95_36", "cpu_400",
           "cpu_400_main", "cpu_full", "cpu_full_main", "full_rate", "full_lost", "full_overflows", "idle", "idle_main",
           "rss_open",
           "rss_growth")


def receiver_figures(res):
    """Per receiver: the figures of the side-by-side table, as numbers."""
    out = {}
    for kind in RECEIVERS:
        f = dict.fromkeys(FIGURES)
        out[kind] = f
        if kind not in res["ladder"]:
            continue
        top, at_top = ceiling(res["ladder"][kind])
        f["ceiling"], f["ceiling_at_top"] = top, at_top
        for frames, by_kind in res["sizes"].items():
            r = by_kind[kind]
            f[f"p50_{frames}"] = r["p50_ms"] if r else None
            f[f"p95_{frames}"] = r["p95_ms"] if r else None
        paced = res["paced"][kind]
        if paced and paced["count"] > 1:
            f["cpu_400"] = paced["cpu"] / ((paced["count"] - 1) * FRAME) * 1e9
            f["cpu_400_main"] = paced["cpu_main"] / ((paced["count"] - 1) * FRAME) * 1e9
        fl = res["flood"][kind]
        if fl and fl["count"] > 1:
            f["cpu_full"] = fl["cpu"] / (FLOOD * FRAME) * 1e9
            f["cpu_full_main"] = fl["cpu_main"] / (FLOOD * FRAME) * 1e9
            f["full_rate"] = fl["count"] / fl["span_s"] if fl["span_s"] else None
            f["full_lost"] = FLOOD - fl["count"]
            overflows_before = res["flood_overflows_before"].get(kind)
            if fl.get("queue_overflows") is not None and overflows_before is not None:
                f["full_overflows"] = fl["queue_overflows"] - overflows_before
        else:
            f["cpu_full"] = f["full_rate"] = None
            f["full_lost"] = FLOOD
        f["idle"] = res["idle"].get(kind)
        f["idle_main"] = res["idle"].get(f"{kind}_main")
        f["rss_open"] = res["open_rss"][kind] / 1024
        before = res["flood_rss_before"].get(kind)
        f["rss_growth"] = (fl["rss_kb"] - before) if fl and before is not None else None
    return out


def fmt(value, spec, unit=""):
    return "-" if value is None else f"{value:{spec}}{unit}"


def ratio_cell(figs, key):
    """Link / pyserial and Link trace=True / pyserial."""
    base = figs["pyserial"][key]
    cells = []
    for kind in ("link", "link_trace"):
        v = figs[kind][key]
        cells.append("-" if v is None or not base else f"{v / base:.2f}")
    return " / ".join(cells)


def ratios(figs, key):
    base = figs["pyserial"][key]
    return [None if figs[k][key] is None or not base else figs[k][key] / base for k in ("link", "link_trace")]


def target_cell(values, ok, text):
    if any(v is None for v in values):
        return f"{text}: -"
    return f"{text}: " + " / ".join(verdict(ok(v)) for v in values)


def stream_table(figs):
    rows = []

    def row(label, key, spec, unit, target=None, ok=None):
        cells = [label] + [fmt(figs[k][key], spec, unit) for k in RECEIVERS] + [ratio_cell(figs, key)]
        cells.append(target_cell(ratios(figs, key), ok, target) if target else "-")
        rows.append(cells)

    top = [k for k in RECEIVERS if figs[k]["ceiling_at_top"]]
    label = f"ceiling: frames/s kept, none lost, p95 <= {LADDER_P95_MS:.0f} ms" + (" (+ = top of the ladder)" if top else "")
    row(label, "ceiling", ".0f", "", ">= 1.5", lambda v: v >= 1.5)
    for k in top:
        rows[-1][1 + RECEIVERS.index(k)] += "+"
    for frames, _, _, _ in SIZES:
        row(f"latency p50, {frames}-frame messages", f"p50_{frames}", ".2f", " ms", "<= 0.8", lambda v: v <= 0.8)
        row(f"latency p95, {frames}-frame messages", f"p95_{frames}", ".2f", " ms")
    row(f"CPU per line byte at {PACED_RATE} frames/s", "cpu_400", ".1f", " ns", "<= 0.5", lambda v: v <= 0.5)
    row("  of it the thread that calls receive/read", "cpu_400_main", ".1f", " ns")
    row("CPU per line byte flat out", "cpu_full", ".1f", " ns", "<= 0.5", lambda v: v <= 0.5)
    row("  of it the thread that calls receive/read", "cpu_full_main", ".1f", " ns")
    row("frames/s delivered flat out", "full_rate", ".0f", "")
    row(f"messages lost flat out (of {FLOOD})", "full_lost", "d", "")
    row("  of them dropped by a full Link queue", "full_overflows", "d", "")
    for key, label in (("idle", "idle CPU, a thread blocked in receive/read"),
                       ("idle_main", "idle CPU, the main thread blocked in receive/read")):
        idle = [label] + [fmt(figs[k][key], ".3f", " %") for k in RECEIVERS]
        idle += [ratio_cell(figs, key),
                 "<= 0.05 %: " + " / ".join("-" if figs[k][key] is None else verdict(figs[k][key] <= 0.05)
                                            for k in ("link", "link_trace"))]
        rows.append(idle)
    row("RSS after opening", "rss_open", ".1f", " MB")
    row(f"RSS growth over {FLOOD} messages", "rss_growth", "d", " KB")
    head = ["figure"] + [TITLES[k] for k in RECEIVERS] + ["Link / pyserial (trace off / on)", "target"]
    return markdown(head, rows)


def other_table(dec, send, other, hx):
    rows = []
    for kind, label in (("clean", "clean frames"), ("noisy", "noisy input")) if dec else ():
        r = dec[f"floor_{kind}_ns"] / dec[f"{kind}_ns"]
        rows.append([f"decoder, {label}, trace off", f"{dec[f'{kind}_ns']:.0f} ns/frame",
                     f"floor {dec[f'floor_{kind}_ns']:.0f} ns/frame", f"{r:.2f}", f">= 0.8: {verdict(r >= 0.8)}"])
    for kind, label in (("clean", "clean frames"), ("noisy", "noisy input")) if dec else ():
        r = dec[f"floor_{kind}_ns"] / dec[f"ring_floor_{kind}_ns"]
        rows.append([f"  the floor's work through the ring, {label}", f"{dec[f'ring_floor_{kind}_ns']:.0f} ns/frame",
                     f"floor {dec[f'floor_{kind}_ns']:.0f} ns/frame", f"{r:.2f}", "-"])
    for kind, label in (("clean", "clean frames"), ("noisy", "noisy input")) if dec else ():
        r = dec[f"floor_{kind}_ns"] / dec[f"traced_{kind}_ns"]
        rows.append([f"decoder, {label}, trace on (lines to the writer)", f"{dec[f'traced_{kind}_ns']:.0f} ns/frame",
                     f"floor {dec[f'floor_{kind}_ns']:.0f} ns/frame", f"{r:.2f}", "-"])
    mb = send["bytes"] / 1e6 if send else 0
    for kind, label in (("link", "trace off"), ("link_trace", "trace=True")) if send else ():
        r = send["raw"] / send[kind]
        rows.append([f"send 1 MiB, frame_interval=0, {label}", f"{mb / send[kind]:.1f} MB/s",
                     f"one os.write {mb / send['raw']:.1f} MB/s", f"{r:.2f}", f">= 0.8: {verdict(r >= 0.8)}"])
    rows.append(["other Python thread during a paced send()", f"{other:.2f} of solo", "solo 1.00", f"{other:.2f}",
                 f"> 0.8: {verdict(other > 0.8)}"])
    note = "" if hx["hexlog_complete"] and hx["od_complete"] else " (a capture was incomplete!)"
    rows.append(["hexlog capture throughput" + note, f"{hx['hexlog_mbps']:.2f} MB/s", f"od {hx['od_mbps']:.2f} MB/s",
                 f"{hx['hexlog_mbps'] / hx['od_mbps']:.2f}", "-"])
    rows.append(["hexlog CPU per MB", f"{hx['hexlog_cpu_per_mb']:.3f} s", f"od {hx['od_cpu_per_mb']:.3f} s",
                 f"{hx['hexlog_cpu_per_mb'] / hx['od_cpu_per_mb']:.2f}", "-"])
    return markdown(["figure", "framelink", "comparison (same run)", "ratio", "target"], rows)


def lines_table(figs):
    """Each line's frame rate against each ceiling, with the share of a core
    the receiver would use there, taken from its CPU per byte at
    PACED_RATE frames/s (a wake-up for every frame, as on a real line).
    Not for the module functions, whose caller polls at the same pace
    whatever the line."""
    def cell(kind, rate):
        f = figs[kind]
        if f["ceiling"] is None:
            return "-"
        kept = "kept" if f["ceiling"] > rate else "NOT kept"
        if f["cpu_400"] is None or kind == "module":
            return kept
        return f"{kept}, {f['cpu_400'] * FRAME * rate / 1e7:.1f} %"
    rows = [[name, str(rate)] + [cell(k, rate) for k in RECEIVERS] for name, rate in LINES]
    return markdown(["line", "frames/s"] + [TITLES[k] for k in RECEIVERS], rows)


def measure(args, kinds, hexlog):
    """Every measurement but the decoder's: (stream, send, other, hexlog)."""
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        res = bench_stream(kinds)
        print("bench: idle CPU, and another thread during a send ...", file=sys.stderr)
        idle = {}
        idle_thread = threading.Thread(target=lambda: idle.update(bench_idle(tmp, kinds)))
        idle_thread.start()
        other = bench_other_thread(tmp)
        idle_thread.join()
        res["idle"] = idle
        send = None
        if not args.skip_send:
            print("bench: send side ...", file=sys.stderr)
            send = bench_send(tmp)
        print("bench: hexlog and od ...", file=sys.stderr)
        hx = bench_hexlog(tmp, hexlog)
    return res, send, other, hx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decoder", default=None)
    ap.add_argument("--hexlog", default=None)
    ap.add_argument("--markdown", default=None)
    ap.add_argument("--json", default=None, help="also write every raw figure to this file")
    ap.add_argument("--receivers", default=",".join(RECEIVERS),
                    help="the receivers to run, comma-separated (all by default)")
    ap.add_argument("--skip-send", action="store_true", help="leave out the send-side figures")
    args = ap.parse_args()
    kinds = [k for k in args.receivers.split(",") if k]
    unknown = set(kinds) - set(RECEIVERS)
    if unknown:
        ap.error(f"unknown receivers: {', '.join(sorted(unknown))}")
    hexlog = args.hexlog or shutil.which("hexlog", path=str(Path(sys.executable).parent)) or "hexlog"

    dec = json.loads(Path(args.decoder).read_text()) if args.decoder else None
    try:
        res, send, other, hx = measure(args, kinds, hexlog)
    finally:
        end_children()

    figs = receiver_figures(res)
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = "\n\n".join([f"Run {when} on {machine()}", "The stream, five receivers side by side:",
                        stream_table(figs),
                        "The line rates users have, against each ceiling (and the share of a core used there):",
                        lines_table(figs), "Decoder, send side and tools:",
                        other_table(dec, send, other, hx)])
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text + "\n")
    if args.json:
        Path(args.json).write_text(json.dumps({"stream": res, "figures": figs, "send": send, "other": other,
                                               "hexlog": hx, "decoder": dec},
                                              indent=1, default=str))


if __name__ == "__main__":
    if sys.argv[1:2] == ["child"]:
        globals()["child_" + sys.argv[2]](*sys.argv[3:])
    else:
        main()
