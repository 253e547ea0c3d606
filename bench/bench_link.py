"""The link's and the tools' benchmarks over pseudo-terminals, and the table.

Run by bench/run.sh with the interpreter that has framelink installed:
    python bench/bench_link.py --decoder D.json --decoder-untraced U.json
prints the one table of `make bench` (decoder figures from bench_decoder's
JSON, the rest measured here), each figure beside its comparison from the
same run.  --markdown FILE also writes the table with the machine and date.

Figures (nothing here asserts a time; this is a measurement, not a test):
  latency / CPU  a peer offers single-frame messages at 400 per second on
                 two pseudo-terminals at once; one child interpreter takes
                 them with framelink (polling receive() every 1 ms, since
                 receive() never waits), another with plain Python (select,
                 os.read, a bytearray search for the header, zlib.crc32).
                 Latency is from the peer's write (the time travels in the
                 payload) to the caller holding the message; CPU is each
                 process's CPU time from its first message to its last.
  idle           a framelink process with nothing arriving, the main thread
                 asleep: the CPU it uses is the receive thread's; beside it
                 the plain receiver blocked in select.
  other thread   a pure-Python counting thread's rate while the main thread
                 is inside a 25-frame send(), against its rate alone.
  hexlog         1 MB written flat out into a pseudo-terminal, captured by
                 hexlog and by `od -An -tx1 -v`; throughput from the first
                 write until the line is drained, CPU per MB of input.
"""

import argparse
import datetime
import fcntl
import json
import os
import platform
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
FRAME, PAYLOAD = 240, 232
RATE = 400              # single-frame messages per second
WARMUP = 50             # messages not counted
MESSAGES = 2000         # messages measured
POLL = 0.001            # the framelink caller's pause between receive() calls
IDLE_SECONDS = 5.0
HEXLOG_BYTES = 1_000_000


def frame(seq, payload):
    body = bytes([0x55, 0xAA, seq & 0xFF, len(payload)]) + bytes(payload).ljust(PAYLOAD, b"\0")
    return body + struct.pack("<I", zlib.crc32(body))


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


def child(role, *args):
    return subprocess.Popen([sys.executable, str(HERE), "child", role, *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_ready(paths, procs, timeout=30):
    deadline = time.monotonic() + timeout
    while not all(Path(p + ".ready").exists() for p in paths):
        for p in procs:
            if p.poll() is not None:
                raise SystemExit(f"bench child failed: {p.stderr.read().decode()}")
        if time.monotonic() > deadline:
            raise SystemExit("bench children did not start")
        time.sleep(0.01)


def finish(proc, path, timeout=60):
    _, err = proc.communicate(timeout=timeout)
    if proc.returncode != 0:
        raise SystemExit(f"bench child failed: {err.decode()}")
    return json.loads(Path(path).read_text())


# ---------------------------------------------------------------------------
# Children.


def child_framelink_rx(device, out, total):
    import framelink

    total = int(total)
    framelink.init(device)
    Path(out + ".ready").touch()
    lat, got = [], 0
    cpu0 = thread0 = None
    while got < total:
        try:
            m = framelink.receive()
        except OSError:
            time.sleep(POLL)
            continue
        now = time.monotonic_ns()
        k, sent = struct.unpack_from("<IQ", m)
        if k == WARMUP:
            cpu0, thread0, first = time.process_time(), time.thread_time(), got
        if k >= WARMUP:
            lat.append(now - sent)
        got += 1
    cpu = time.process_time() - cpu0
    caller = time.thread_time() - thread0
    Path(out).write_text(json.dumps({"lat_ns": lat, "cpu": cpu, "caller_cpu": caller, "frames": got - first}))


def child_plain_rx(device, out, total):
    total = int(total)
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    Path(out + ".ready").touch()
    buf, msg = bytearray(), bytearray()
    lat, got, first, cpu0 = [], 0, 0, None
    header = b"\x55\xaa"
    while got < total:
        r, _, _ = select.select([fd], [], [], 10)
        if not r:
            break
        buf += os.read(fd, 4096)
        while True:
            i = buf.find(header)
            if i < 0:
                del buf[:-1 if buf.endswith(b"\x55") else len(buf)]
                break
            if i:
                del buf[:i]
            if len(buf) < FRAME:
                break
            if zlib.crc32(memoryview(buf)[:236]) != int.from_bytes(buf[236:240], "little"):
                del buf[:1]
                continue
            n = min(buf[3], PAYLOAD)
            msg += buf[4:4 + n]
            del buf[:FRAME]
            if n < PAYLOAD:
                m = bytes(msg)
                msg.clear()
                now = time.monotonic_ns()
                k, sent = struct.unpack_from("<IQ", m)
                if k == WARMUP:
                    cpu0, first = time.process_time(), got
                if k >= WARMUP:
                    lat.append(now - sent)
                got += 1
    cpu = time.process_time() - cpu0
    Path(out).write_text(json.dumps({"lat_ns": lat, "cpu": cpu, "frames": got - first}))


def child_idle_framelink(device, out):
    import framelink

    framelink.init(device)
    time.sleep(0.5)
    t0 = time.process_time()
    time.sleep(IDLE_SECONDS)
    Path(out).write_text(json.dumps({"cpu": time.process_time() - t0}))
    Path(out + ".ready").touch()


def child_idle_plain(device, out):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    t0 = time.process_time()
    select.select([fd], [], [], IDLE_SECONDS)
    Path(out).write_text(json.dumps({"cpu": time.process_time() - t0}))
    Path(out + ".ready").touch()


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
# The measurements.


def bench_latency(tmp):
    a, b = Pty(), Pty()
    out_a, out_b = str(tmp / "fl.json"), str(tmp / "plain.json")
    total = WARMUP + MESSAGES
    procs = [child("framelink_rx", a.path, out_a, str(total)), child("plain_rx", b.path, out_b, str(total))]
    wait_ready([out_a, out_b], procs)
    time.sleep(0.2)
    filler = bytes(range(88))
    next_t = time.monotonic()
    for k in range(total):
        next_t += 1.0 / RATE
        delay = next_t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        targets = (a, b) if k % 2 == 0 else (b, a)  # neither always first
        for p in targets:
            write_all(p.master, frame(0, struct.pack("<IQ", k, time.monotonic_ns()) + filler))
    fl, plain = finish(procs[0], out_a), finish(procs[1], out_b)
    a.close()
    b.close()

    def summary(r):
        lat = sorted(x / 1e6 for x in r["lat_ns"])
        return {"median_ms": statistics.median(lat), "p95_ms": lat[int(0.95 * (len(lat) - 1))],
                "cpu_per_1000": r["cpu"] / r["frames"] * 1000, "count": len(lat)}

    s_fl, s_plain = summary(fl), summary(plain)
    s_fl["caller_cpu_per_1000"] = fl["caller_cpu"] / fl["frames"] * 1000
    return s_fl, s_plain


def bench_idle(tmp):
    a, b = Pty(), Pty()
    out_a, out_b = str(tmp / "idle_fl.json"), str(tmp / "idle_plain.json")
    procs = [child("idle_framelink", a.path, out_a), child("idle_plain", b.path, out_b)]
    fl, plain = finish(procs[0], out_a), finish(procs[1], out_b)
    a.close()
    b.close()
    return fl["cpu"] / IDLE_SECONDS * 100, plain["cpu"] / IDLE_SECONDS * 100


def bench_other_thread(tmp):
    out = str(tmp / "other.json")
    return finish(child("other_thread", out), out)["ratio"]


def capture(argv, data, tmp, name):
    """Runs a capture program on a fresh pseudo-terminal while data is
    written into it flat out; returns (MB/s, CPU seconds per MB, bytes the
    output accounts for)."""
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
# The table.


def machine():
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{os.cpu_count()} x {model}, Linux {platform.release()}, Python {platform.python_version()}"


def verdict(ok):
    return "met" if ok else "MISSED"


def table(dec, dec_quiet, lat, plain, idle, idle_plain, other, hx):
    rows = []

    def row(figure, value, comparison, ratio, target):
        rows.append((figure, value, comparison, ratio, target))

    for kind, label in (("clean", "clean frames"), ("noisy", "noisy input")):
        r = dec[f"{kind}_mbps"] / dec[f"floor_{kind}_mbps"]
        row(f"decoder, {label}", f"{dec[f'{kind}_mbps']:.0f} MB/s",
            f"floor {dec[f'floor_{kind}_mbps']:.0f} MB/s", f"{r:.2f}", f">= 0.5: {verdict(r >= 0.5)}")
    for kind, label in (("clean", "clean"), ("noisy", "noisy")):
        r = dec_quiet[f"{kind}_mbps"] / dec_quiet[f"floor_{kind}_mbps"]
        row(f"decoder, {label}, trace lines not written (diagnostic)", f"{dec_quiet[f'{kind}_mbps']:.0f} MB/s",
            f"floor {dec_quiet[f'floor_{kind}_mbps']:.0f} MB/s", f"{r:.2f}", "-")
    row("latency peer write -> caller, median", f"{lat['median_ms']:.2f} ms",
        f"plain Python {plain['median_ms']:.2f} ms", f"{lat['median_ms'] / plain['median_ms']:.1f}x",
        f"< 2 ms: {verdict(lat['median_ms'] < 2)}")
    row("latency peer write -> caller, p95", f"{lat['p95_ms']:.2f} ms",
        f"plain Python {plain['p95_ms']:.2f} ms", f"{lat['p95_ms'] / plain['p95_ms']:.1f}x", "-")
    r = lat["cpu_per_1000"] / plain["cpu_per_1000"]
    row("CPU s per 1000 frames (whole process)", f"{lat['cpu_per_1000']:.3f} s",
        f"plain Python {plain['cpu_per_1000']:.3f} s", f"{r:.2f}", f"<= 0.5: {verdict(r <= 0.5)}")
    row("  of it the polling caller (main thread)", f"{lat['caller_cpu_per_1000']:.3f} s", "-", "-", "-")
    row("idle CPU, nothing arriving", f"{idle:.2f} % of a core", f"plain Python {idle_plain:.2f} %", "-",
        f"< 2 %: {verdict(idle < 2)}")
    row("other Python thread during a long send", f"{other:.2f} of solo", "solo 1.00", f"{other:.2f}",
        f"> 0.8: {verdict(other > 0.8)}")
    note = "" if hx["hexlog_complete"] and hx["od_complete"] else " (a capture was incomplete!)"
    row("hexlog capture throughput" + note, f"{hx['hexlog_mbps']:.2f} MB/s", f"od {hx['od_mbps']:.2f} MB/s",
        f"{hx['hexlog_mbps'] / hx['od_mbps']:.2f}", "-")
    row("hexlog CPU per MB", f"{hx['hexlog_cpu_per_mb']:.3f} s", f"od {hx['od_cpu_per_mb']:.3f} s",
        f"{hx['hexlog_cpu_per_mb'] / hx['od_cpu_per_mb']:.2f}", "-")

    head = ("figure", "framelink", "comparison (same run)", "ratio", "target")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
    fmt = "| " + " | ".join(f"{{:<{w}}}" for w in widths) + " |"
    lines = [fmt.format(*head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += [fmt.format(*r) for r in rows]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decoder", required=True)
    ap.add_argument("--decoder-untraced", required=True)
    ap.add_argument("--hexlog", default=None)
    ap.add_argument("--markdown", default=None)
    args = ap.parse_args()
    hexlog = args.hexlog or shutil.which("hexlog", path=str(Path(sys.executable).parent)) or "hexlog"

    dec = json.loads(Path(args.decoder).read_text())
    dec_quiet = json.loads(Path(args.decoder_untraced).read_text())
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        print("bench: latency and CPU over a pseudo-terminal ...", file=sys.stderr)
        lat, plain = bench_latency(tmp)
        print("bench: idle CPU ...", file=sys.stderr)
        idle, idle_plain = bench_idle(tmp)
        print("bench: another thread during send ...", file=sys.stderr)
        other = bench_other_thread(tmp)
        print("bench: hexlog and od ...", file=sys.stderr)
        hx = bench_hexlog(tmp, hexlog)

    when = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    text = table(dec, dec_quiet, lat, plain, idle, idle_plain, other, hx)
    header = f"Run {when} on {machine()}"
    print(header)
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(f"{header}\n\n{text}\n")


if __name__ == "__main__":
    if sys.argv[1:2] == ["child"]:
        globals()["child_" + sys.argv[2]](*sys.argv[3:])
    else:
        main()
