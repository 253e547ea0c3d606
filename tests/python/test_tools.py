"""The command-line tools msgprobe and hexlog, run as programs on the slave
side of a pseudo-terminal while the test plays the peer on the master side."""

import os
import random
import re
import signal
import subprocess
import termios
import threading
import time

import pytest

from framehelp import Pty, frame, frame_crc, message_frames, tool_path

TIMEOUT = 20  # seconds before a test gives up waiting; never a speed limit
PROMPT = "Reading from serial port. Press ENTER to stop..."
CLOSING = "Data capture stopped. Data saved to serial_data.txt"


class Tool:
    """One run of a tool; its stdout and stderr are drained as they come so
    a chatty run never blocks on a full pipe."""

    def __init__(self, name, *args, cwd, stdin=subprocess.DEVNULL, **popen):
        self.proc = subprocess.Popen([tool_path(name), *args], cwd=cwd, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
        self.out, self.err = bytearray(), bytearray()
        self.out_done = False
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
            if buf is self.out:
                self.out_done = True
            self.cond.notify_all()

    def wait_for(self, text):
        """Waits until stdout holds text."""
        want = text.encode()
        with self.cond:
            self.cond.wait_for(lambda: want in self.out or self.out_done, TIMEOUT)
            assert want in self.out, f"no {text!r} on stdout; tail: {bytes(self.out[-400:])!r}"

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


# ------------------------------------------------------------------ hexlog

def start_hexlog(run, line, **kw):
    log = run("hexlog", line.path, **kw)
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


@pytest.mark.parametrize("stop", ["enter", signal.SIGINT, signal.SIGTERM])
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


@pytest.mark.parametrize("target", ["directory", "dangling-link"])
def test_hexlog_output_file_cannot_be_created(run, line, tmp_path, target):
    out_path = tmp_path / "serial_data.txt"
    if target == "directory":
        out_path.mkdir()
    else:
        out_path.symlink_to(tmp_path / "missing" / "serial_data.txt")
    rc, out, err = run("hexlog", line.path).finish()
    assert (rc, out, err) == (255, "", "Failed to open output file\n")


# -------------------------------------------------------------- both tools

@pytest.mark.parametrize("tool, status", [("msgprobe", 1), ("hexlog", 255)])
@pytest.mark.parametrize("device", ["missing", "not-a-terminal", "default"])
def test_port_that_does_not_open(run, tmp_path, tool, status, device):
    if device == "default" and os.path.exists("/dev/ttyUSB1"):
        pytest.skip("/dev/ttyUSB1 exists here")
    (tmp_path / "plain").write_text("a regular file")
    (tmp_path / "serial_data.txt").write_text("keep me")
    args = {"missing": [str(tmp_path / "nope")], "not-a-terminal": [str(tmp_path / "plain")],
            "default": []}[device]
    rc, out, err = run(tool, *args).finish()
    assert (rc, out, err) == (status, "", "Failed to initialize serial port\n")
    assert (tmp_path / "serial_data.txt").read_text() == "keep me"


@pytest.mark.parametrize("tool", ["msgprobe", "hexlog"])
@pytest.mark.parametrize("args, status", [(["-h"], 0), (["--help"], 0), (["/dev/a", "/dev/b"], 2)])
def test_command_line(run, tool, args, status):
    rc, out, err = run(tool, *args).finish()
    usage = f"usage: {tool} [DEVICE]\n"
    assert rc == status
    assert (out, err) == ((usage, "") if status == 0 else ("", usage))
