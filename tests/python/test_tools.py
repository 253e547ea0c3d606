"""The command-line tools msgprobe and hexlog, run as programs on the slave
side of a pseudo-terminal while the test plays the peer on the master side."""

import errno
import os
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import termios
import threading
import time
from datetime import datetime, timezone

import pytest

from framehelp import (Pty, Socat, deny_access, frame, frame_crc, line_settings, message_frames, tool_path, wait_until,
                       without_file_override)

TIMEOUT = 20  # seconds before a test gives up waiting; never a speed limit
PROMPT = "Reading from serial port. Press ENTER to stop..."
CLOSING = "Data capture stopped. Data saved to serial_data.txt"
USAGE = {
    "msgprobe": "usage: msgprobe [-b RATE] [--timeout SECONDS] [--count N] [--] [DEVICE]",
    "hexlog": "usage: hexlog [-o FILE] [-b RATE] [--timestamps] [--] [DEVICE]",
}
DEFAULT_DEVICE = "DEVICE defaults to /dev/ttyUSB1."
FAILURE = {"msgprobe": 1, "hexlog": 255}


class Tool:
    """One run of a tool; its stdout and stderr are drained as they come so
    a chatty run never blocks on a full pipe."""

    def __init__(self, name, *args, cwd, stdin=subprocess.DEVNULL, **popen):
        self.proc = subprocess.Popen([tool_path(name), *args], cwd=cwd, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
        self.out, self.err = bytearray(), bytearray()
        self.ended = set()  # ids of the buffers whose pipe is at end of file
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._drain, args=(pipe, buf), daemon=True)
                        for pipe, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.readers:
            t.start()

    def _drain(self, pipe, buf):
        while chunk := os.read(pipe.fileno(), 65536):
            with self.cond:
                buf += chunk
                self.cond.notify_all()
        with self.cond:
            self.ended.add(id(buf))
            self.cond.notify_all()

    def wait_for(self, text, stderr=False):
        """Waits until stdout (or stderr) holds text."""
        want, buf = text.encode(), self.err if stderr else self.out
        with self.cond:
            self.cond.wait_for(lambda: want in buf or id(buf) in self.ended, TIMEOUT)
            assert want in buf, f"no {text!r}; tail: {bytes(buf[-400:])!r}"

    def finish(self):
        """Waits for the exit; returns the status, stdout and stderr."""
        rc = self.proc.wait(TIMEOUT)
        for t in self.readers:
            t.join(TIMEOUT)
        return rc, self.out.decode(), self.err.decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for t in self.readers:
            t.join(TIMEOUT)
        if self.proc.stdin:
            self.proc.stdin.close()


@pytest.fixture
def run(tmp_path):
    """Starts tools in tmp_path; whatever is still running at the end is killed."""
    started = []

    def start(name, *args, **kw):
        kw.setdefault("cwd", tmp_path)
        started.append(Tool(name, *args, **kw))
        return started[-1]

    try:
        yield start
    finally:
        for tool in started:
            tool.stop()


@pytest.fixture
def line():
    """A pseudo-terminal whose line starts out cooked, 9600 7E2, so a test can
    tell when a tool has set it up.  The test's slave descriptor stays open."""
    pty = Pty()
    try:
        attrs = termios.tcgetattr(pty.slave)
        attrs[2] = (attrs[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB | termios.CSTOPB
        attrs[3] |= termios.ICANON
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(pty.slave, termios.TCSANOW, attrs)
        yield pty
    finally:
        pty.close()


def wait_set_up(line):
    """Polls until the tool on line has put it in raw mode."""
    deadline = time.monotonic() + TIMEOUT
    while termios.tcgetattr(line.slave)[3] & termios.ICANON:
        assert time.monotonic() < deadline, "the tool never set the line up"
        time.sleep(0.01)


def subsequence(needles, lines):
    """True when every needle is in lines, in this order."""
    it = iter(lines)
    return all(any(n == l for l in it) for n in needles)


def received(f):
    return f"Received frame: {f[2]}, valid_data_len: {f[3]}, received_crc: {frame_crc(f):08X}"


def hexdump(data):
    return "".join(f"{b:02X} " for b in data)


# ---------------------------------------------------------------- msgprobe

def start_probe(run, line):
    probe = run("msgprobe", line.path)
    wait_set_up(line)
    return probe


def test_msgprobe_frame_in_two_chunks(run, line):
    f = frame(0, bytes(range(1, 11)))
    probe = start_probe(run, line)
    line.write(f[:120])
    probe.wait_for("Header pos: 0\n")
    line.write(f[120:])
    rc, out, err = probe.finish()
    lines = out.splitlines()
    assert rc == 0, err
    assert lines[-2:] == [received(f), "Parsed data length: 10"]
    # The header was seen on the pass with the first chunk, on every pass
    # until the second arrived, and once more on the pass that took it.
    assert len(lines) >= 4 and set(lines[:-2]) == {"Header pos: 0"}


F10 = frame(0, bytes(range(1, 11)))
BAD_CRC = frame(0, b"0123456789", crc=0xDEADBEEF)
MSG500 = message_frames(random.Random(500).randbytes(500))
MSG464 = message_frames(bytes(range(232)) * 2)
LONG_LEN = frame(0, bytes([7]) * 232, length=250)
TAIL = frame(1, bytes(range(10)))
OVERSIZE = message_frames(random.Random(5000).randbytes(5000))
AFTER = message_frames(b"x" * 100)


# Each case: what the peer does (bytes to write, or a stdout text to wait for
# first), trace lines that must appear in this order, and the final length.
@pytest.mark.parametrize("steps, trace, length", [
    pytest.param([b"\x01\x02\x03" * 12, "Header pos: -1\n", F10],
                 ["Header pos: -1", "Header pos: 36", received(F10)], 10, id="stray-bytes"),
    pytest.param([b"\x11\x00" * 3000, F10], [received(F10)], 10, id="ring-full-of-noise"),
    pytest.param([BAD_CRC], ["Header pos: 0", received(BAD_CRC)], 10, id="damaged-crc"),
    pytest.param([b"".join(MSG500)], [received(f) for f in MSG500], 500, id="500-bytes"),
    pytest.param([b"".join(MSG464)], [received(f) for f in MSG464], 464, id="closing-len-0"),
    pytest.param([LONG_LEN + TAIL], [received(LONG_LEN), received(TAIL)], 242, id="len-above-232"),
    pytest.param([b"".join(OVERSIZE + AFTER)],
                 ["Message too long, dropping it!", received(AFTER[0])], 100, id="oversize-message"),
])
def test_msgprobe_receives_one_message(run, line, steps, trace, length):
    probe = start_probe(run, line)
    for step in steps:
        if isinstance(step, str):
            probe.wait_for(step)
        else:
            line.write(step)
    rc, out, err = probe.finish()
    lines = out.splitlines()
    assert rc == 0, err
    assert lines[-1] == f"Parsed data length: {length}"
    assert subsequence(trace, lines), lines[-12:]


def test_msgprobe_count_waits_for_each_message(run, line):
    messages = [bytes(range(10)), random.Random(2).randbytes(500), b"z" * 464]
    probe = run("msgprobe", "--count", "3", line.path)
    wait_set_up(line)
    line.write(b"".join(f for m in messages for f in message_frames(m)))
    rc, out, err = probe.finish()
    assert rc == 0, err
    # Each length is of its own message: the assembly starts empty each time.
    assert re.findall(r"^Parsed data length: (\d+)$", out, re.M) == ["10", "500", "464"]


@pytest.mark.parametrize("sent, timeout, said", [
    (b"", "0.3", "0.3 seconds"),
    (F10[:100], "0.3", "0.3 seconds"),
    (b"", "1", "1 second"),
], ids=["nothing", "part-of-a-frame", "one-second"])
def test_msgprobe_timeout_without_a_message(run, line, sent, timeout, said):
    probe = run("msgprobe", "--timeout", timeout, line.path)
    wait_set_up(line)
    line.write(sent)
    rc, out, err = probe.finish()
    assert (rc, err) == (1, f"{line.path}: no message within {said}\n")
    assert "Parsed data length" not in out


def test_msgprobe_timeout_is_for_each_message(run, line):
    # Each message comes 1.2 s after the one before: both within the 2 s
    # each may take, both together not.
    probe = run("msgprobe", "--timeout", "2", "--count", "2", line.path)
    wait_set_up(line)
    time.sleep(1.2)
    line.write(F10)
    probe.wait_for("Parsed data length: 10\n")
    time.sleep(1.2)
    line.write(frame(0, b"abc"))
    rc, out, err = probe.finish()
    assert (rc, err) == (0, "")
    assert out.splitlines()[-1] == "Parsed data length: 3"


def has_open(pid, path):
    """True when process pid holds path open."""
    target = os.path.realpath(path)
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return True
        except OSError:
            pass
    return False


@pytest.mark.parametrize("how", ["master-closed", "mid-frame", "socat-killed"])
def test_msgprobe_ends_when_the_line_is_lost(run, line, tmp_path, how):
    if how == "socat-killed":
        if shutil.which("socat") is None:
            pytest.skip("no socat")
        # The probe on one end of a socat cable; socat ending stands in for
        # an adapter pulled out.
        cable = Socat(tmp_path)
        cable.start()
        try:
            device = cable.b
            probe = run("msgprobe", device)
            wait_until(lambda: has_open(probe.proc.pid, device), "msgprobe did not open the line", TIMEOUT)
        finally:
            cable.stop()
    else:
        device = line.path
        probe = start_probe(run, line)
        if how == "mid-frame":
            line.write(F10[:100])
            probe.wait_for("Header pos: 0\n")
        line.close_master()
    rc, out, err = probe.finish()
    assert rc == 1
    assert err == f"Error reading from serial port\n{device}: {os.strerror(errno.EIO)}\n"
    assert "Parsed data length" not in out


# ------------------------------------------------------------------ hexlog

def start_hexlog(run, line, *options, **kw):
    log = run("hexlog", *options, line.path, **kw)
    log.wait_for(PROMPT + "\n")
    return log


def check_progress(out, err, total):
    """Every read wrote its two progress lines, and they add up to total."""
    reads = [int(n) for n in re.findall(r"^Wrote (\d+) bytes to file$", err, re.M)]
    totals = [int(t) for t in re.findall(r"^used_len = \d+; Total bytes read: (\d+)$", out, re.M)]
    assert len(reads) == len(totals)
    running = 0
    for n, t in zip(reads, totals):
        running += n
        assert t == running
    assert running == total


@pytest.mark.parametrize("data", [b"\x00\x0A\xFF", random.Random(64).randbytes(65536)],
                         ids=["three-bytes", "64KiB"])
def test_hexlog_captures_bytes_and_stops_on_enter(run, line, tmp_path, data):
    (tmp_path / "serial_data.txt").write_text("old content, to be emptied")
    log = start_hexlog(run, line, stdin=subprocess.PIPE)
    line.write(data)
    log.wait_for(f"Total bytes read: {len(data)}\n")
    log.proc.stdin.write(b"\n")
    log.proc.stdin.flush()
    rc, out, err = log.finish()
    assert rc == 0
    lines = out.splitlines()
    assert lines[0] == PROMPT and lines[-1] == CLOSING
    check_progress(out, err, len(data))
    assert (tmp_path / "serial_data.txt").read_bytes() == hexdump(data).encode()


def test_hexlog_sets_line_to_115200_8n1_raw(run, line):
    log = start_hexlog(run, line)
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(line.slave)
    log.proc.send_signal(signal.SIGTERM)
    assert (ispeed, ospeed) == (termios.B115200, termios.B115200)
    assert cflag & termios.CSIZE == termios.CS8
    assert not cflag & (termios.PARENB | termios.CSTOPB)
    assert not lflag & (termios.ICANON | termios.ECHO | termios.ISIG)
    assert not iflag & (termios.ICRNL | termios.IXON | termios.ISTRIP)
    assert not oflag & termios.OPOST
    assert log.finish()[0] == 0


@pytest.mark.parametrize("stop", ["enter", signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_hexlog_stops_with_file_complete(run, line, tmp_path, stop):
    first, second = random.Random(1).randbytes(3000), b"\x55\xAA\x0D\x0A"
    log = start_hexlog(run, line, stdin=subprocess.PIPE)
    line.write(first)
    log.wait_for(f"Total bytes read: {len(first)}\n")
    log.proc.stdin.write(b"not yet")  # no line feed: not ENTER
    log.proc.stdin.flush()
    line.write(second)
    log.wait_for(f"Total bytes read: {len(first) + len(second)}\n")
    if stop == "enter":
        log.proc.stdin.write(b" now\n")
        log.proc.stdin.flush()
    else:
        log.proc.send_signal(stop)
    rc, out, err = log.finish()
    assert rc == 0
    assert out.splitlines()[-1] == CLOSING
    assert "Error" not in err
    assert (tmp_path / "serial_data.txt").read_bytes() == hexdump(first + second).encode()


@pytest.mark.parametrize("stdin", ["devnull", "closed-pipe", "no-descriptor"])
def test_hexlog_stdin_at_end_of_file_is_not_enter(run, line, tmp_path, stdin):
    kw = {"stdin": subprocess.PIPE} if stdin == "closed-pipe" else {}
    if stdin == "no-descriptor":
        kw["preexec_fn"] = lambda: os.close(0)  # the port may then get descriptor 0
    log = run("hexlog", line.path, **kw)
    if stdin == "closed-pipe":
        log.proc.stdin.close()
    log.wait_for(PROMPT + "\n")
    data = b""
    for part in (b"first", b"second", b"third"):
        # Each pass that reads looks at stdin, so after the first read the
        # end of file has certainly been seen.
        line.write(part)
        data += part
        log.wait_for(f"Total bytes read: {len(data)}\n")
    log.proc.send_signal(signal.SIGTERM)
    rc, out, _ = log.finish()
    assert rc == 0 and out.splitlines()[-1] == CLOSING
    assert (tmp_path / "serial_data.txt").read_bytes() == hexdump(data).encode()


def test_hexlog_ends_when_the_peer_goes(run, line, tmp_path):
    data = bytes(range(256))
    log = start_hexlog(run, line)
    line.write(data)
    log.wait_for(f"Total bytes read: {len(data)}\n")
    line.close_master()
    rc, out, err = log.finish()
    assert rc == 0
    assert "Error reading from serial port\n" in err
    assert out.splitlines()[-1] == CLOSING  # no "used_len" for a failed query
    assert (tmp_path / "serial_data.txt").read_bytes() == hexdump(data).encode()


@pytest.mark.parametrize("target, cause", [("directory", "EISDIR"), ("dangling-link", "ENOENT")])
def test_hexlog_output_file_cannot_be_created(run, line, tmp_path, target, cause):
    out_path = tmp_path / "serial_data.txt"
    if target == "directory":
        out_path.mkdir()
    else:
        out_path.symlink_to(tmp_path / "missing" / "serial_data.txt")
    rc, out, err = run("hexlog", line.path).finish()
    reason = os.strerror(getattr(errno, cause))
    assert (rc, out, err) == (255, "", f"Failed to open output file\nserial_data.txt: {reason}\n")


def limit_file_size(size):
    """For preexec_fn: files may grow to size bytes, as under `ulimit -f`.
    SIGXFSZ keeps its default action (which kills), so a program that goes
    on to report EFBIG has ignored it itself."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


# Each case: where the capture goes, what the peer sends, and whether the
# failure shows while capturing (the buffer fills) or only when the file is
# flushed at the end.
@pytest.mark.parametrize("target, size, at_close", [
    ("dev-full", 1024, True),
    ("dev-full", 8192, False),
    ("size-limit", 3000, False),
])
def test_hexlog_reports_a_save_that_failed(run, line, tmp_path, target, size, at_close):
    data = random.Random(size).randbytes(size)
    kw = {}
    if target == "dev-full":
        (tmp_path / "serial_data.txt").symlink_to("/dev/full")
        cause = errno.ENOSPC
    else:
        kw["preexec_fn"] = limit_file_size(1000)
        cause = errno.EFBIG
    log = start_hexlog(run, line, **kw)
    line.write(data)
    if at_close:
        log.wait_for(f"Total bytes read: {size}\n")
        log.proc.send_signal(signal.SIGTERM)
    rc, out, err = log.finish()  # without at_close, the failed write ends the capture
    assert rc == 255
    assert "Data saved" not in out and "Data capture stopped" not in out
    assert err.endswith(f"serial_data.txt: {os.strerror(cause)}\n"), err[-300:]
    if target == "size-limit":
        # What was written before the failure stays.
        assert (tmp_path / "serial_data.txt").read_bytes() == hexdump(data).encode()[:1000]


@pytest.mark.parametrize("stamps", [[], ["--timestamps"]])
def test_hexlog_captures_to_standard_output(run, line, tmp_path, stamps):
    """-o -: the capture goes to standard output, its status lines to
    standard error, and no file named '-' appears."""
    log = run("hexlog", "-o", "-", *stamps, line.path)
    log.wait_for(PROMPT + "\n", stderr=True)
    line.write(b"\x00\x0A\xFF")
    log.wait_for("Total bytes read: 3\n", stderr=True)
    log.proc.send_signal(signal.SIGTERM)
    rc, out, err = log.finish()
    assert rc == 0
    if stamps:
        assert re.fullmatch(r"\S+ 00 0A FF \n", out), out
    else:
        assert out == "00 0A FF "
    assert err.startswith(PROMPT + "\n") and "used_len = 3; Total bytes read: 3\n" in err
    assert "Wrote 3 bytes to standard output\n" in err and "to file" not in err
    assert err.endswith("Data capture stopped. Data saved to standard output\n")
    assert os.listdir(tmp_path) == []


def test_hexlog_keeps_the_file_when_stdout_goes(line, tmp_path):
    """A reader of standard output that goes away (`hexlog | head -1`) ends
    the capture, but every byte read is in the file."""
    data = bytes(range(100))
    log = subprocess.Popen([tool_path("hexlog"), line.path], cwd=tmp_path, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        prompt = b""
        while not prompt.endswith(b"\n"):
            chunk = os.read(log.stdout.fileno(), 1)
            assert chunk, "hexlog ended before its prompt"
            prompt += chunk
        log.stdout.close()
        line.write(data)
        rc = log.wait(TIMEOUT)
        err = log.stderr.read().decode()
    finally:
        if log.poll() is None:
            log.kill()
            log.wait()
        log.stderr.close()
    assert rc == 255, err
    assert err.endswith(f"standard output: {os.strerror(errno.EPIPE)}; "
                        "the capture ended with serial_data.txt complete\n"), err
    written = sum(int(n) for n in re.findall(r"^Wrote (\d+) bytes to file$", err, re.M))
    assert written > 0
    assert (tmp_path / "serial_data.txt").read_bytes() == hexdump(data[:written]).encode()


# A serial library that stands in for the real one under hexlog (through
# LD_PRELOAD): its port has FAKE_SERIAL_BYTES bytes waiting at once, then
# reports the device gone.
FAKE_SERIAL = r"""
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
typedef struct zu_serial_port { int fd; } zu_serial_port;
static long long left;
int zu_serial_init(zu_serial_port *port, const char *device)
{
    (void)device;
    left = atoll(getenv("FAKE_SERIAL_BYTES"));
    port->fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    return port->fd < 0 ? -1 : 0;
}
int zu_serial_set_baudrate(zu_serial_port *p, int rate) { (void)p; (void)rate; return 0; }
int zu_serial_set_parity(zu_serial_port *p, int d, int s, char c) { (void)p; (void)d; (void)s; (void)c; return 0; }
int zu_serial_get_used_buffer_len(zu_serial_port *p)
{
    (void)p;
    if (left > 0)
        return left > 65536 ? 65536 : (int)left;
    errno = EIO;
    return -1;
}
int zu_serial_read(zu_serial_port *p, unsigned char *buf, int size)
{
    (void)p;
    int n = left < size ? (int)left : size;
    memset(buf, 0xA5, (size_t)n);
    left -= n;
    return n;
}
"""


@pytest.fixture(scope="module")
def fake_serial(tmp_path_factory):
    """The path of the stand-in serial library, built here."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("fake_serial")
    (folder / "fake_serial.c").write_text(FAKE_SERIAL)
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", folder / "fake_serial.so", folder / "fake_serial.c"],
                   check=True, timeout=TIMEOUT)
    return folder / "fake_serial.so"


def test_hexlog_counts_past_2_gib(fake_serial, tmp_path):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("2 million reads take too long sanitized")
    total = 2**31 + 5000
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(fake_serial)]))
    env = dict(os.environ, LD_PRELOAD=preload, FAKE_SERIAL_BYTES=str(total))
    with open(tmp_path / "stdout", "wb") as out:
        rc = subprocess.run([tool_path("hexlog"), "-o", "/dev/null", "fake"], env=env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.DEVNULL, timeout=300).returncode
    assert rc == 0
    with open(tmp_path / "stdout", "rb") as out:
        out.seek(-400, os.SEEK_END)
        tail = out.read().decode().splitlines()
    assert tail[-2:] == [f"used_len = 904; Total bytes read: {total}",
                         "Data capture stopped. Data saved to /dev/null"]


STAMPED = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00) ((?:[0-9A-F]{2} )+)")


def test_hexlog_timestamps_each_read(run, line, tmp_path):
    parts = [b"\x55\xAA", bytes(range(200)), b"\n\r"]
    before = datetime.now(timezone.utc).replace(microsecond=0)
    log = start_hexlog(run, line, "--timestamps")
    total = 0
    for part in parts:
        line.write(part)
        total += len(part)
        log.wait_for(f"Total bytes read: {total}\n")
    log.proc.send_signal(signal.SIGTERM)
    assert log.finish()[0] == 0
    after = datetime.now(timezone.utc)
    lines = (tmp_path / "serial_data.txt").read_text().split("\n")
    assert lines[-1] == ""  # every read's line ends with a line feed
    stamps, text = [], ""
    for entry in lines[:-1]:
        m = STAMPED.fullmatch(entry)
        assert m, entry
        stamps.append(datetime.fromisoformat(m[1]))
        text += m[2]
    assert text == hexdump(b"".join(parts))
    assert len(stamps) >= len(parts)  # a part may come in more than one read
    assert before <= stamps[0] and stamps == sorted(stamps) and stamps[-1] <= after


# -------------------------------------------------------------- both tools

# Each case: the device, and why it does not open.
@pytest.mark.parametrize("tool", ["msgprobe", "hexlog"])
@pytest.mark.parametrize("device, cause", [
    ("missing", "ENOENT"),
    ("directory", "EISDIR"),
    ("regular-file", "ENOTTY"),
    ("/dev/null", "ENOTTY"),
    ("permission", "EACCES"),
    ("default", "ENOENT"),
    ("held", "EBUSY"),
])
def test_port_that_does_not_open_says_why(run, request, tmp_path, tool, device, cause, links):
    if device == "default" and os.path.exists("/dev/ttyUSB1"):
        pytest.skip("/dev/ttyUSB1 exists here")
    (tmp_path / "plain").write_text("a regular file")
    (tmp_path / "serial_data.txt").write_text("keep me")
    kw = {}
    path = {"missing": str(tmp_path / "nope"), "directory": str(tmp_path), "regular-file": str(tmp_path / "plain"),
            "/dev/null": "/dev/null", "default": "/dev/ttyUSB1"}.get(device)
    if device == "permission":
        path = request.getfixturevalue("line").path
        deny_access(path)
        kw = {"preexec_fn": without_file_override()}
    if device == "held":  # a Link has it, with the exclusive lock
        path = request.getfixturevalue("line").path
        links(path, trace=False)
    args = [] if device == "default" else [path]
    rc, out, err = run(tool, *args, **kw).finish()
    assert (rc, out) == (FAILURE[tool], "")
    assert err == f"Failed to initialize serial port\n{path}: {os.strerror(getattr(errno, cause))}\n"
    assert (tmp_path / "serial_data.txt").read_text() == "keep me"


def test_tools_share_a_device_that_an_exclusive_open_then_finds_busy(run, line, tmp_path, links):
    """A tool's hold lets the other tool in, but not a Link that wants the
    device to itself: the capture goes on with every byte."""
    log = start_hexlog(run, line)
    probe = run("msgprobe", "--timeout", "0.2", line.path)
    assert probe.finish()[::2] == (1, f"{line.path}: no message within 0.2 seconds\n")  # it opened
    with pytest.raises(OSError) as held:
        links(line.path, trace=False)
    assert held.value.errno == errno.EBUSY
    os.write(line.master, b"\x01\x02")
    wait_until(lambda: (tmp_path / "serial_data.txt").exists() and "Total bytes read: 2" in log.out.decode(),
               "hexlog read the bytes", TIMEOUT)
    log.proc.send_signal(signal.SIGTERM)
    rc, out, err = log.finish()
    assert rc == 0
    assert (tmp_path / "serial_data.txt").read_text() == "01 02 "


# Each case: the arguments, and the line on standard error before the usage.
@pytest.mark.parametrize("tool", ["msgprobe", "hexlog"])
@pytest.mark.parametrize("args, problem", [
    (["--bogus"], "unknown option '--bogus'"),
    (["-"], "unknown option '-'"),
    (["-x", "/dev/a"], "unknown option '-x'"),
    (["/dev/a", "/dev/b"], "unexpected argument '/dev/b'"),
    (["--", "/dev/a", "/dev/b"], "unexpected argument '/dev/b'"),
    (["-b"], "option '-b' needs a value"),
    (["/dev/a", "--baud"], "option '--baud' needs a value"),
    (["-b", "0"], "--baud: unsupported rate '0'"),
    (["-b", "-9600"], "--baud: unsupported rate '-9600'"),
    (["--baud=fast"], "--baud: unsupported rate 'fast'"),
    (["-b115200x"], "--baud: unsupported rate '115200x'"),
    (["--help=yes"], "unknown option '--help=yes'"),
])
def test_usage_errors(run, tool, args, problem):
    rc, out, err = run(tool, *args).finish()
    assert (rc, out) == (2, "")
    assert err.splitlines() == [f"{tool}: {problem}", USAGE[tool], DEFAULT_DEVICE]


@pytest.mark.parametrize("tool, args, problem", [
    ("msgprobe", ["-o", "file"], "unknown option '-o'"),
    ("msgprobe", ["--timestamps"], "unknown option '--timestamps'"),
    ("msgprobe", ["--timeout", "-1"], "--timeout: bad value '-1'"),
    ("msgprobe", ["--timeout=nan"], "--timeout: bad value 'nan'"),
    ("msgprobe", ["--timeout", "soon"], "--timeout: bad value 'soon'"),
    ("msgprobe", ["--count", "0"], "--count: bad value '0'"),
    ("msgprobe", ["--count=2.5"], "--count: bad value '2.5'"),
    ("hexlog", ["--count", "2"], "unknown option '--count'"),
    ("hexlog", ["--timeout", "1"], "unknown option '--timeout'"),
    ("hexlog", ["--timestamps=yes"], "option '--timestamps=yes' takes no value"),
    ("hexlog", ["-o", ""], "--output: bad value ''"),
    ("hexlog", ["--output"], "option '--output' needs a value"),
])
def test_usage_errors_of_one_tool(run, tool, args, problem):
    rc, out, err = run(tool, *args).finish()
    assert (rc, out) == (2, "")
    assert err.splitlines() == [f"{tool}: {problem}", USAGE[tool], DEFAULT_DEVICE]


@pytest.mark.parametrize("tool", ["msgprobe", "hexlog"])
@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help(run, tool, flag):
    rc, out, err = run(tool, "/dev/a", flag).finish()
    assert (rc, err) == (0, "")
    assert out.splitlines()[:2] == [USAGE[tool], DEFAULT_DEVICE]


def test_options_take_effect(run, line, tmp_path):
    """-b sets the speed, -o names the file, and after -- a device may start
    with '-'."""
    (tmp_path / "-port").symlink_to(line.path)
    (tmp_path / "out").mkdir()
    log = run("hexlog", "-b", "9600", "--output=out/capture.txt", "--", "-port")
    log.wait_for(PROMPT + "\n")
    line.write(b"\x01\x02")
    log.wait_for("Total bytes read: 2\n")
    log.proc.send_signal(signal.SIGTERM)
    rc, out, _ = log.finish()
    assert rc == 0 and out.splitlines()[-1] == "Data capture stopped. Data saved to out/capture.txt"
    assert (tmp_path / "out" / "capture.txt").read_text() == "01 02 "
    assert not (tmp_path / "serial_data.txt").exists()
    assert termios.tcgetattr(line.slave)[4:6] == [termios.B9600, termios.B9600]

    probe = run("msgprobe", "--baud", "57600", "--", "-port")
    wait_until(lambda: termios.tcgetattr(line.slave)[4] == termios.B57600, "msgprobe did not set 57600", TIMEOUT)
    line.write(F10)
    rc, out, err = probe.finish()
    assert (rc, err) == (0, "")
    assert out.splitlines()[-1] == "Parsed data length: 10"


@pytest.mark.parametrize("tool", ["msgprobe", "hexlog"])
@pytest.mark.parametrize("rate", [74880, 250000, 31250])
def test_any_rate_is_set_on_the_line(run, line, tool, rate):
    """-b takes a rate with no termios name; the line runs at it, as another
    holder of the pty reads it back."""
    proc = run(tool, "-b", str(rate), line.path)
    wait_until(lambda: line_settings(line.slave)[:2] == (rate, rate), f"{tool} did not set {rate}", TIMEOUT)
    proc.proc.send_signal(signal.SIGTERM)
    proc.finish()


def pending(fd):
    """Bytes waiting on fd now."""
    data = b""
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("tool", ["msgprobe", "hexlog"])
def test_tool_started_with_stdout_closed_writes_nothing_on_the_line(run, line, tmp_path, tool):
    """`tool DEV >&-`: the port must not become descriptor 1, where the
    tool's trace lines would go out on the serial line."""
    proc = run(tool, line.path, preexec_fn=lambda: os.close(1))
    wait_set_up(line)
    line.write(F10)
    if tool == "hexlog":
        proc.wait_for(f"Wrote {len(F10)} bytes to file\n", stderr=True)
        proc.proc.send_signal(signal.SIGTERM)
    rc, out, err = proc.finish()
    assert (rc, out) == (0, "")
    assert pending(line.master) == b""
    if tool == "hexlog":
        assert (tmp_path / "serial_data.txt").read_bytes() == hexdump(F10).encode()
