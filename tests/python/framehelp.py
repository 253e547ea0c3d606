"""Helpers shared by the Python tests: a reference frame encoder written
from the frame table (independent of the C++ encoder), a pseudo-terminal
that plays the peer on the other end of the line, and a socat null-modem
cable."""

import ctypes
import os
import select
import struct
import subprocess
import sys
import threading
import time
import tty
import zlib
from pathlib import Path

FRAME = 240
PAYLOAD = 232

# The trace lines of a 500-byte message received (three frames).
TRACE_500 = (
    "output len: 232\n"
    "Received frame: seq=0, len=232\r\n"
    "Parsed data length: 232\n"
    "output len: 464\n"
    "Received frame: seq=1, len=232\r\n"
    "Parsed data length: 464\n"
    "output len: 500\n"
    "Received frame: seq=2, len=36\r\n"
    "Received last frame!\n"
    "output_len2: 500\n")


def frame(seq, payload, length=None, crc=None):
    """One 240-byte frame. length overrides the len byte, crc the CRC field."""
    payload = bytes(payload)
    assert len(payload) <= PAYLOAD
    n = len(payload) if length is None else length
    body = bytes([0x55, 0xAA, seq & 0xFF, n & 0xFF]) + payload.ljust(PAYLOAD, b"\0")
    if crc is None:
        crc = zlib.crc32(body) & 0xFFFFFFFF
    return body + struct.pack("<I", crc)


def frame_crc(data):
    """The CRC field of a frame, as the trace lines print it."""
    return struct.unpack("<I", data[236:240])[0]


def frame_payloads(message):
    """(seq, payload) of each frame a sender writes for message: 232 bytes a
    frame, and a closing len 0 frame after a message that is a positive
    multiple of 232."""
    message = bytes(message)
    out = [(k, message[off:off + PAYLOAD]) for k, off in enumerate(range(0, len(message), PAYLOAD))]
    if message and len(message) % PAYLOAD == 0:
        out.append((len(out), b""))
    return out


def message_frames(message):
    """The frames a sender writes for message."""
    return [frame(seq, payload) for seq, payload in frame_payloads(message)]


def stream(*messages):
    """The bytes a sender writes for the messages, one after another."""
    return b"".join(f for m in messages for f in message_frames(m))


def pattern(n, tag):
    """n bytes that depend on tag and position, so messages differ."""
    return bytes((tag * 31 + i * 7) & 0xFF for i in range(n))


def wire_bytes(m):
    """The bytes a send puts on the line for m: a str as its UTF-8."""
    return m.encode() if isinstance(m, str) else bytes(m)


def outcome(call, *args, **kwargs):
    """("ok", result) or (exception class name, message)."""
    try:
        return ("ok", call(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the class is the result
        return (type(e).__name__, str(e))


_libc = ctypes.CDLL(None, use_errno=True)
_PR_CAPBSET_DROP = 24
_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH = 1, 2


def without_file_override():
    """For preexec_fn: the program the child runs meets file modes as any
    user does.  Root's CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave its
    bounding set, so the program it execs has neither; another user has
    neither anyway (and the drop fails harmlessly).  A device whose mode is
    0 then refuses to open with EACCES, without a second user who would
    have to reach the build."""
    def drop():
        for cap in (_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH):
            _libc.prctl(_PR_CAPBSET_DROP, cap, 0, 0, 0)
    return drop


def deny_access(path):
    """Makes path refuse every open by a program run with
    without_file_override()."""
    os.chmod(path, 0)


def tool_path(name):
    """A program installed beside the interpreter running the tests."""
    p = Path(sys.executable).parent / name
    return str(p) if p.exists() else name


class Pty:
    """A pseudo-terminal: the code under test opens `path` (the slave side),
    the test reads and writes `master`."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        # Tests close the master from a timer thread while the main thread
        # may close the whole pty: one close each, never a second close of a
        # number another open may have taken meanwhile.
        self._closing = threading.Lock()

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            select.select([], [self.master], [], 5)
            n = os.write(self.master, view)
            view = view[n:]

    def read_exact(self, n, timeout=10.0):
        """n bytes written by the code under test, or fewer on timeout."""
        buf = bytearray()
        deadline = time.monotonic() + timeout
        while len(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    buf += os.read(self.master, n - len(buf))
                except OSError:
                    break
        return bytes(buf)

    def read_frames(self, count, timeout=10.0):
        """count frames and the monotonic time at which each was complete."""
        frames, times = [], []
        for _ in range(count):
            data = self.read_exact(FRAME, timeout)
            if len(data) < FRAME:
                break
            frames.append(data)
            times.append(time.monotonic())
        return frames, times

    def close_master(self):
        with self._closing:
            fd, self.master = self.master, -1
        if fd >= 0:
            os.close(fd)

    def close(self):
        self.close_master()
        with self._closing:
            fd, self.slave = self.slave, -1
        if fd >= 0:
            os.close(fd)


# The kernel's termios2 (TCGETS2), which tells any rate: c_iflag, c_oflag,
# c_cflag, c_lflag, c_line, c_cc[19], c_ispeed, c_ospeed.
TCGETS2 = 0x802C542A
TERMIOS2 = struct.Struct("4IB19B2I")
CBAUD, BOTHER = 0o010017, 0o010000


def line_settings(fd):
    """The line of the terminal fd is open on, as another holder of it sees
    it: (input rate, output rate, c_cflag, c_iflag)."""
    import fcntl
    raw = fcntl.ioctl(fd, TCGETS2, bytes(TERMIOS2.size))
    fields = TERMIOS2.unpack(raw)
    return fields[-2], fields[-1], fields[2], fields[0]


def wait_until(predicate, what="condition", timeout=10.0):
    """Polls predicate until it is true; AssertionError naming what when
    timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout} s")
        time.sleep(0.005)


class Socat:
    """A null-modem cable: two pseudo-terminals joined by socat, reached at
    the fixed paths a and b in folder.  stop() and start() again stand in
    for an adapter unplugged and plugged back in."""

    WAIT = 10.0

    def __init__(self, folder):
        self.a, self.b = str(Path(folder) / "a"), str(Path(folder) / "b")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={self.a}", f"pty,raw,echo=0,link={self.b}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.a) and os.path.exists(self.b), "socat's links", self.WAIT)

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()  # socat removes its links on SIGTERM
            self.proc.wait(self.WAIT)
            self.proc = None
            wait_until(lambda: not os.path.lexists(self.a), "socat's links gone", self.WAIT)


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True while something listens on 127.0.0.1:port."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        return any(fields[1] == want and fields[3] == "0A"
                   for fields in (line.split() for line in f.readlines()[1:]))


class Ser2net:
    """ser2net serving one device on 127.0.0.1, raw (socket://) or as
    Telnet with RFC 2217 (rfc2217://), run in the foreground from a
    configuration written into folder.  stop() kills it; start() again
    serves the same port."""

    WAIT = 10.0

    def __init__(self, folder, device, telnet=False, port=None, options=None):
        """options: the connection's ser2net options, {"chardelay": "false"}."""
        self.device, self.telnet = device, telnet
        self.port = port or free_port()
        self.config = Path(folder) / f"ser2net-{self.port}.yaml"
        accepter = ("telnet(rfc2217)," if telnet else "") + f"tcp,127.0.0.1,{self.port}"
        extra = "".join(f"    {k}: {v}\n" for k, v in (options or {}).items())
        self.config.write_text("%YAML 1.1\n---\n"
                               "connection: &board\n"
                               f"  accepter: {accepter}\n"
                               f"  connector: serialdev,{device},115200n81,local\n"
                               + ("  options:\n" + extra if extra else ""))
        self.proc = None

    @property
    def url(self):
        return f"{'rfc2217' if self.telnet else 'socket'}://127.0.0.1:{self.port}"

    def start(self):
        # ser2net is not ours to sanitize: a sanitizer preloaded for the
        # tests' own programs stays out of it.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.proc = subprocess.Popen(["ser2net", "-n", "-d", "-c", str(self.config)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: listening(self.port), "ser2net listening", self.WAIT)
        except BaseException:
            self.stop()  # a server that never listened is not left behind
            raise

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait(self.WAIT)
            self.proc = None


def areceive_all(link, pty, count, timeout):
    """Writes count numbered messages to pty in batches of 50 while a loop
    collects them with link.areceive(timeout); returns (sent, received)."""
    import asyncio
    import threading

    messages = [i.to_bytes(2, "little") for i in range(count)]

    def write():
        for k in range(0, count, 50):
            pty.write(b"".join(stream(m) for m in messages[k:k + 50]))
            time.sleep(0.001)

    async def collect():
        got, deadline = [], time.monotonic() + 60
        while len(got) < count and time.monotonic() < deadline:
            m = await link.areceive(timeout=timeout)
            if m is not None:
                got.append(m)
        return got

    writer = threading.Thread(target=write)
    writer.start()
    try:
        return messages, asyncio.run(collect())
    finally:
        writer.join()


def make_tree(root, ttys):
    """A made-up /sys and /dev below root.  ttys: name -> dict with
    usb=(vid, pid, product or None), driver=bool, type=str, dev=bool."""
    for name, info in ttys.items():
        dev_dir = root / "sys/devices/platform" / f"{name}-host" / name
        if "usb" in info:
            usb = root / "sys/devices/pci0000:00/usb1" / f"1-{name}"
            vid, pid, product = info["usb"]
            usb.mkdir(parents=True)
            (usb / "idVendor").write_text(vid + "\n")
            (usb / "idProduct").write_text(pid + "\n")
            if product:
                (usb / "product").write_text(product + "\n")
            dev_dir = usb / f"1-{name}:1.0" / name
        dev_dir.mkdir(parents=True)
        if info.get("driver", True):
            (root / "sys/bus/drivers/some").mkdir(parents=True, exist_ok=True)
            (dev_dir / "driver").symlink_to(root / "sys/bus/drivers/some")
        cls = root / "sys/class/tty" / name
        cls.mkdir(parents=True)
        (cls / "device").symlink_to(dev_dir)
        if "type" in info:
            (cls / "type").write_text(info["type"] + "\n")
        if info.get("dev", True):
            (root / "dev").mkdir(exist_ok=True)
            (root / "dev" / name).write_text("")
    (root / "sys/class/tty").mkdir(parents=True, exist_ok=True)
    (root / "dev").mkdir(exist_ok=True)
