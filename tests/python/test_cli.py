"""The framelink shell command: send, listen and ports, run as a program on
pseudo-terminals (the test plays the peer on the master side with framehelp's
own frame encoder) and across a socat cable."""

import datetime
import fcntl
import json
import os
import pty
import random
import re
import resource
import select
import signal
import struct
import subprocess
import termios
import threading
import time
import unicodedata

import zlib
from pathlib import Path

import pytest

from framehelp import (FRAME, Pty, Socat, deny_access, frame, make_tree, message_frames, stream, tool_path,
                       wait_until, without_file_override)

FRAMELINK = tool_path("framelink")
TIMEOUT = 20  # seconds before a test gives up waiting; never a speed limit


def run(*args, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([FRAMELINK, *args], timeout=TIMEOUT, **kw)


@pytest.fixture
def start():
    """Starts framelink in the background; what is still running at the end is killed."""
    started = []

    def go(*args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        started.append(subprocess.Popen([FRAMELINK, *args], **kw))
        return started[-1]

    try:
        yield go
    finally:
        for proc in started:
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=TIMEOUT)


def wait_open(proc):
    """Waits until the program has its line open (the link's receive thread
    runs) or has ended."""
    deadline = time.monotonic() + TIMEOUT
    while proc.poll() is None and len(os.listdir(f"/proc/{proc.pid}/task")) < 2:
        assert time.monotonic() < deadline, "the line never opened"
        time.sleep(0.01)


def read_line(pipe, timeout=TIMEOUT):
    """One line from a pipe, waiting at most timeout."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        r, _, _ = select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))
        assert r, f"no whole line within {timeout}s: {data!r}"
        chunk = os.read(pipe.fileno(), 1)
        assert chunk, f"end of output after {data!r}"
        data += chunk
    return data


class Drain:
    """Reads all that arrives on a descriptor in a thread, until end of file,
    an error, or stop() once nothing more is waiting."""

    def __init__(self, fd):
        self.fd, self.data, self.done = fd, bytearray(), False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                if self.done:
                    break
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.data += chunk

    def stop(self):
        """What arrived; call it once the writer has finished."""
        self.done = True
        self.thread.join(TIMEOUT)
        return bytes(self.data)


# ---------------------------------------------------------------------- send

FILE_DATA = random.Random(500).randbytes(500)
STDIN_DATA = bytes(range(256)) * 2  # 512 bytes, a line feed among them
LINES = b"first\nsecond line\n\nlast, without a line feed"


# Each case: the arguments after DEVICE, standard input, the messages sent.
@pytest.mark.parametrize("args, stdin, messages", [
    pytest.param(["hello", "wörld", ""], b"", [b"hello", "wörld".encode(), b""], id="arguments"),
    pytest.param(["-f", "{file}"], b"", [FILE_DATA], id="file"),
    pytest.param(["one", "--file={file}", "-", "two"], STDIN_DATA,
                 [b"one", FILE_DATA, STDIN_DATA, b"two"], id="in-order"),
    pytest.param(["-"], STDIN_DATA, [STDIN_DATA], id="stdin"),
    pytest.param(["--lines", "-"], LINES,
                 [b"first", b"second line", b"", b"last, without a line feed"], id="lines"),
    pytest.param(["-", "--lines"], b"a\r\nb\n", [b"a\r", b"b"], id="lines-keep-cr"),
    pytest.param(["--", "-not-an-option"], b"", [b"-not-an-option"], id="after-dashes"),
    pytest.param(["x" * 8192], b"", [b"x" * 8192], id="longest-default"),
])
def test_send_writes_each_message_as_frames(line, tmp_path, args, stdin, messages):
    (tmp_path / "data.bin").write_bytes(FILE_DATA)
    args = [a.replace("{file}", str(tmp_path / "data.bin")) for a in args]
    drain = Drain(line.master)
    result = run("send", line.path, "--interval", "0", "--stats", *args, input=stdin, stdin=None)
    assert result.returncode == 0, result.stderr
    assert drain.stop() == stream(*messages)
    assert result.stdout == b""
    frames_sent = re.search(rb"^frames_sent +(\d+)$", result.stderr, re.M)
    assert int(frames_sent.group(1)) == sum(len(message_frames(m)) for m in messages)


@pytest.mark.parametrize("size, args, status", [
    (8193, [], 1),
    (100, ["--max-message", "99"], 1),
    (9000, ["--max-message", "9000"], 0),
])
def test_send_checks_length_before_sending(line, size, args, status):
    drain = Drain(line.master)
    result = run("send", line.path, "--interval", "0", "small", "x" * size, *args)
    sent = drain.stop()
    assert result.returncode == status, result.stderr
    if status:
        limit = args[1] if args else "8192"
        assert result.stderr.decode() == (f"framelink: message 2: {size} bytes, longer than the "
                                          f"longest message, {limit} bytes (--max-message)\n")
        assert sent == b""  # not even the first, short message
    else:
        assert sent == stream(b"small", b"x" * size)


@pytest.mark.timing
def test_send_paces_frames_at_interval(line):
    drain = Drain(line.master)
    t0 = time.monotonic()
    result = run("send", line.path, "--interval", "0.2", "a" * 700)  # 4 frames
    elapsed = time.monotonic() - t0
    assert result.returncode == 0, result.stderr
    assert drain.stop() == stream(b"a" * 700)
    assert elapsed >= 4 * 0.2 * 0.9  # a pause after each frame, the last included


def progress_run(line, stderr_kind, *extra):
    """Sends 20 frames at the default interval (1.6 s) with stderr on a pty or
    a file; returns what stderr received."""
    drain_line = Drain(line.master)
    message = "p" * (19 * 232 + 204)  # 20 frames
    if stderr_kind == "pty":
        master, slave = pty.openpty()
        drain_err = Drain(master)
        result = run("send", line.path, message, *extra, stderr=slave)
        os.close(slave)
        err = drain_err.stop()
        os.close(master)
    else:
        result = run("send", line.path, message, *extra)
        err = result.stderr
    assert result.returncode == 0, err
    assert len(drain_line.stop()) == 20 * FRAME
    return err


def test_send_shows_progress_bar_on_a_terminal(line):
    err = progress_run(line, "pty").decode()
    counts = [int(n) for n in re.findall(r"\] (\d+)/20 frames  [\d.]+ k?B/s  \d+:\d\d left", err)]
    assert counts, repr(err)
    assert counts == sorted(counts) and len(counts) <= 10  # drawn after a second, ~10 a second
    assert err.startswith("\r[") and err.endswith("\r\x1b[K")  # cleared at the end


@pytest.mark.parametrize("stderr_kind, extra", [("pty", ["--quiet"]), ("pty", ["-q"]),
                                                ("file", [])])
def test_send_shows_no_progress_bar(line, stderr_kind, extra):
    assert progress_run(line, stderr_kind, *extra) == b""


def test_send_interrupted_by_sigint(line, start):
    proc = start("send", line.path, "--quiet", "z" * 232 * 30)  # 31 frames, 2.5 s
    frames, _ = line.read_frames(2, TIMEOUT)
    assert len(frames) == 2
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=TIMEOUT)
    rest = line.read_exact(31 * FRAME, 0.5)
    assert proc.returncode == 130
    assert err.decode() == f"framelink: {line.path}: interrupted after 0 of 1 messages\n"
    assert 2 * FRAME + len(rest) < 31 * FRAME  # it stopped between frames
    assert len(rest) % FRAME == 0


# -------------------------------------------------------------------- listen

TEXT_CASES = [  # message, what --format text shows of it
    (b"hello", "hello"),
    (b"tab\there\r\nback\\slash", r"tab\there\r\nback\\slash"),
    (bytes([0, 1, 0x1B, 0x7F]), r"\x00\x01\x1b\x7f"),
    ("héllo € 😀".encode(), "héllo € 😀"),
    (b"\xc2\x85 C1", r"\xc2\x85 C1"),            # a control character, even in UTF-8
    (b"\xc0\x80 \xed\xa0\x80", r"\xc0\x80 \xed\xa0\x80"),  # overlong form, surrogate
    (b"\xf4\x90\x80\x80 \xe2\x82", r"\xf4\x90\x80\x80 \xe2\x82"),  # above U+10FFFF, cut short
    (b'"quoted" \x08\x0c', r'"quoted" \x08\x0c'),
    (b"", ""),
    # Format characters and the line and paragraph separators, which could
    # reorder or hide what a terminal shows: each byte escaped.
    ("a\u202eb\u2028c\u2029d\ufeffe\u200ef\u2066g\u00adh".encode(),
     r"a\xe2\x80\xaeb\xe2\x80\xa8c\xe2\x80\xa9d\xef\xbb\xbfe\xe2\x80\x8ef\xe2\x81\xa6g\xc2\xadh"),
    ("".join(chr(c) + "." for c in range(0x110000) if unicodedata.category(chr(c)) == "Cf").encode(),
     "".join("".join(f"\\x{b:02x}" for b in chr(c).encode()) + "."
             for c in range(0x110000) if unicodedata.category(chr(c)) == "Cf")),
    ("\u200a\u3000\u00a0 spaces stay".encode(), "\u200a\u3000\u00a0 spaces stay"),
    (bytes(range(232)), None),  # a full frame, then the closing frame
    (random.Random(7).randbytes(1000), None),
]
MESSAGES = [m for m, _ in TEXT_CASES]
# A sender puts nothing on the line for an empty message; a lone len 0 frame is one.
MESSAGE_FRAMES = b"".join(stream(m) if m else frame(0, b"") for m in MESSAGES)
LINE_HEAD = rb"(\d\d):(\d\d):(\d\d)\.(\d{3}) (\d+) "


def listen(start, line, *args, frames=b"", **kw):
    """Starts listen on line, writes frames once the line is open and
    returns the running program."""
    proc = start("listen", line.path, *args, **kw)
    wait_open(proc)
    line.write(frames)
    return proc


@pytest.mark.parametrize("fmt", ["text", "hex", "raw", "jsonl"])
def test_listen_formats(start, line, fmt):
    before = datetime.datetime.now(datetime.timezone.utc)
    args = [] if fmt == "text" else ["--format", fmt]
    proc = listen(start, line, *args, "--count", str(len(MESSAGES)), frames=MESSAGE_FRAMES)
    out, err = proc.communicate(timeout=TIMEOUT)
    after = datetime.datetime.now(datetime.timezone.utc)
    assert (proc.returncode, err) == (0, b"")
    if fmt == "raw":
        assert out == b"".join(MESSAGES)
        return
    lines = out.split(b"\n")
    assert lines.pop() == b"" and len(lines) == len(MESSAGES)
    for got, (message, text) in zip(lines, TEXT_CASES):
        if fmt == "jsonl":
            obj = json.loads(got)
            when = datetime.datetime.fromisoformat(obj.pop("time"))
            assert before <= when + datetime.timedelta(seconds=1) and when <= after
            want = {"length": len(message), "data_hex": message.hex()}
            try:
                want["text"] = message.decode("utf-8")
            except UnicodeDecodeError:
                pass
            assert obj == want
            continue
        head = re.match(LINE_HEAD, got)
        assert head and int(head.group(5)) == len(message), got
        body = got[head.end():]
        if fmt == "hex":
            assert body == message.hex().encode()
        elif text is not None:
            assert body.decode() == text


def test_listen_raw_count_one_saves_one_message(start, line, tmp_path):
    path = tmp_path / "one.bin"
    with open(path, "wb") as out:
        proc = listen(start, line, "--format", "raw", "--count", "1", stdout=out,
                      frames=stream(MESSAGES[-1], b"the second"))
        assert proc.wait(TIMEOUT) == 0
    assert path.read_bytes() == MESSAGES[-1]


def with_crc(m):
    return m + zlib.crc32(m).to_bytes(4, "little")


def test_message_crc_on_send_and_listen(start, line, tmp_path):
    drain = Drain(line.master)
    result = run("send", line.path, "--interval", "0", "--message-crc", "hello", "x" * 8192)
    assert result.returncode == 0, result.stderr
    assert drain.stop() == stream(with_crc(b"hello"), with_crc(b"x" * 8192))

    path = tmp_path / "got.bin"
    with open(path, "wb") as out:
        proc = listen(start, line, "--message-crc", "--format", "raw", "--count", "1", "--stats", stdout=out,
                      frames=stream(b"no trailer", with_crc(b"checked")))
        _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    assert path.read_bytes() == b"checked"
    assert re.search(rb"^message_crc_errors +1$", err, re.M), err


# Each case: options, messages written, exit status, messages printed, stderr.
@pytest.mark.parametrize("args, messages, status, printed, err", [
    (["--count", "2"], [b"a", b"b", b"c"], 0, 2, ""),
    (["--timeout", "0.5"], [b"a"], 0, 1, ""),
    (["-n", "3", "-t", "0.5"], [b"a"], 1, 1, "framelink: {path}: 1 of 3 messages before the timeout\n"),
    (["--count=1", "--timeout=0"], [], 1, 0, "framelink: {path}: 0 of 1 messages before the timeout\n"),
])
def test_listen_count_and_timeout(start, line, args, messages, status, printed, err):
    proc = listen(start, line, *args, frames=stream(*messages))
    out, stderr = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == status
    assert out.count(b"\n") == printed
    assert stderr.decode() == err.format(path=line.path)


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_listen_ends_on_signal_with_counters(start, line, sig, status):
    proc = listen(start, line, "--stats", frames=stream(b"one") + frame(0, b"x", crc=1))
    read_line(proc.stdout)
    time.sleep(0.2)  # the damaged frame is counted
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == status
    stats = dict(row.split() for row in err.decode().splitlines())
    assert len(stats) == 17
    assert (stats["messages_received"], stats["frames_received"], stats["crc_errors"]) == ("1", "1", "1")


def test_listen_past_the_file_size_limit_says_so_with_its_counters(start, line, tmp_path):
    """ulimit -f: the write that meets the limit fails instead of killing
    listen, which says why, prints --stats and exits 1."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    path = tmp_path / "out.bin"
    with open(path, "wb") as out:
        proc = listen(start, line, "--format", "raw", "--stats", stdout=out, preexec_fn=limit,
                      frames=stream(b"a" * 600, b"b" * 600))
        _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 1, err
    lines = err.decode().splitlines()
    assert lines[0] == "framelink: standard output: File too large"
    stats = dict(row.split() for row in lines[1:])
    assert stats["messages_received"] == "2"
    assert path.read_bytes() == b"a" * 600 + b"b" * 400


def test_listen_line_lost(start, line):
    proc = listen(start, line, frames=stream(b"before"))
    assert read_line(proc.stdout).endswith(b" 6 before\n")
    line.close_master()
    _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 1
    assert err.decode().startswith(f"framelink: {line.path}: line lost: ")


@pytest.fixture
def cable(cable):
    """Two pseudo-terminals joined by socat: (end a, end b)."""
    return cable.a, cable.b


def test_send_to_listen_across_socat(start, cable):
    a, b = cable
    proc = start("listen", b, "--format", "jsonl", "--count", "3", "--timeout", "15")
    wait_open(proc)
    big = random.Random(3).randbytes(2000).hex()[:2000]
    result = run("send", a, "--interval", "0.01", "ping", "ünïcode", big)
    assert result.returncode == 0, result.stderr
    out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, err) == (0, b"")
    assert [json.loads(l)["text"] for l in out.splitlines()] == ["ping", "ünïcode", big]


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("command", [["send", "{dev}", "hi"], ["listen", "{dev}", "-t", "1"]])
@pytest.mark.parametrize("device, reason", [
    ("missing", "No such file or directory"),
    ("plain-file", "not a terminal"),
    ("dev-null", "not a terminal"),
    ("no-permission", "Permission denied"),
])
def test_device_that_does_not_open(line, tmp_path, command, device, reason):
    (tmp_path / "plain").write_text("not a terminal")
    path = {"missing": str(tmp_path / "nope"), "plain-file": str(tmp_path / "plain"),
            "dev-null": "/dev/null", "no-permission": line.path}[device]
    kw = {"preexec_fn": without_file_override()} if device == "no-permission" else {}
    if device == "no-permission":
        deny_access(line.path)
    result = run(*[a.replace("{dev}", path) for a in command], **kw)
    assert (result.returncode, result.stdout) == (1, b"")
    err = result.stderr.decode()
    assert err.startswith(f"framelink: {path}: ") and err.endswith("\n") and err.count("\n") == 1
    if reason:
        assert err == f"framelink: {path}: {reason}\n"


@pytest.mark.parametrize("second", [["send", "{dev}", "hi"], ["listen", "{dev}", "-t", "1"]])
def test_busy_device(start, line, second):
    holder = start("listen", line.path)
    wait_open(holder)
    result = run(*[a.replace("{dev}", line.path) for a in second])
    assert result.returncode == 1
    assert result.stderr.decode() == (f"framelink: {line.path}: Device or resource busy "
                                      "(another program has it open)\n")
    line.write(stream(b"still the holder's"))
    assert read_line(holder.stdout).endswith(b" still the holder's\n")


@pytest.mark.parametrize("args, complaint", [
    ([], "no command given"),
    (["transmit"], "unknown command 'transmit'"),
    (["send"], "no DEVICE given"),
    (["send", "{dev}"], "nothing to send"),
    (["send", "{dev}", "x", "--baud", "0"], "unsupported baud rate '0'"),
    (["send", "{dev}", "x", "--baud", "fast"], "unsupported baud rate 'fast'"),
    (["send", "{dev}", "x", "--interval", "-1"], "--interval wants seconds"),
    (["send", "{dev}", "x", "--interval", "nan"], "--interval wants seconds"),
    (["send", "{dev}", "x", "--max-message", "59392"], "--max-message wants a byte count"),
    (["send", "{dev}", "x", "--lines"], "--lines is for standard input"),
    (["send", "{dev}", "-", "-f", "-"], "standard input can be read only once"),
    (["send", "{dev}", "x", "--bogus"], "unknown option '--bogus'"),
    (["send", "{dev}", "x", "-z"], "unknown option '-z'"),
    (["send", "{dev}", "-f"], "option '--file' needs a value"),
    (["send", "{dev}", "x", "--quiet=yes"], "option '--quiet' takes no value"),
    (["send", "{dev}", "-f", "{dev}", "--count", "1"], "unknown option '--count'"),
    (["listen"], "no DEVICE given"),
    (["listen", "{dev}", "{dev}"], "DEVICE '{dev}' given twice"),
    (["listen", "{dev}", "--format", "xml"], "--format wants text, hex, raw or jsonl"),
    (["listen", "{dev}", "--count", "0"], "--count wants a whole number above 0"),
    (["listen", "{dev}", "-n", "2x"], "--count wants a whole number above 0"),
    (["listen", "{dev}", "--timeout", "soon"], "--timeout wants seconds"),
    (["listen", "{dev}", "--lines"], "unknown option '--lines'"),
    (["ports", "--baud", "9600"], "unknown option '--baud'"),
])
def test_usage_errors(tmp_path, args, complaint):
    # A device that does not exist: a usage error must come before the open.
    result = run(*[a.replace("{dev}", str(tmp_path / "nope")) for a in args])
    err = result.stderr.decode()
    assert (result.returncode, result.stdout) == (2, b""), err
    assert complaint.replace("{dev}", str(tmp_path / "nope")) in err.splitlines()[0]
    assert "usage: framelink" in err


@pytest.mark.parametrize("args, first", [
    (["-h"], "usage: framelink COMMAND [OPTION]... [ARGUMENT]..."),
    (["--help"], "usage: framelink COMMAND [OPTION]... [ARGUMENT]..."),
    (["send", "--help"], "usage: framelink send [OPTION]... DEVICE [MESSAGE]..."),
    (["send", "/dev/nope", "x", "-h"], "usage: framelink send"),
    (["listen", "-h"], "usage: framelink listen [OPTION]... DEVICE"),
    (["ports", "--help"], "usage: framelink ports [PTY]..."),
])
def test_help(args, first):
    result = run(*args)
    out = result.stdout.decode()
    assert (result.returncode, result.stderr) == (0, b"")
    assert out.splitlines()[0].startswith(first) and "--help" in out
    if args[0] in ("send", "listen"):
        assert "--baud RATE" in out and "--interval SECONDS" in out
    if args[0] in ("-h", "--help"):  # every command, and every exit status there is
        assert all(c in out for c in ("send", "listen", "request", "ports"))
        assert all(str(n) in out for n in (0, 1, 2, 130, 141, 143))


def test_version():
    result = run("--version")
    assert result.returncode == 0 and re.fullmatch(rb"framelink \d+\.\d+\.\d+\n", result.stdout)


# ------------------------------------------------------------------- ports

def test_ports_lists_ptys_given(line, tmp_path):
    link = tmp_path / "cable-end"
    link.symlink_to(line.path)
    (tmp_path / "plain").write_text("not a terminal")
    result = run("ports", line.path, str(link), str(tmp_path / "nope"), str(tmp_path / "plain"))
    lines = result.stdout.decode().splitlines()
    assert result.returncode == 1  # two arguments are no terminal
    width = len(str(link))
    assert lines[-2:] == [f"{line.path:<{width}}  pty", f"{str(link):<{width}}  pty  {line.path}"]
    assert result.stderr.decode().splitlines() == [
        f"framelink: {tmp_path / 'nope'}: No such file or directory",
        f"framelink: {tmp_path / 'plain'}: not a terminal"]


def uart_type(path):
    """The UART type the kernel reports for a serial device, 0 for none."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        buf = fcntl.ioctl(fd, termios.TIOCGSERIAL, bytes(256))  # room for any serial_struct
        return struct.unpack("i", buf[:4])[0]
    finally:
        os.close(fd)


def test_ports_on_this_machine():
    result = run("ports")
    assert result.returncode == 0
    lines = result.stdout.decode().splitlines()
    if not lines:
        assert result.stderr == b"framelink: no serial ports found\n"
    for entry in lines:
        path, kind = entry.split()[:2]
        assert re.fullmatch(r"/dev/tty(USB|ACM|S)\d+", path) and os.path.exists(path)
        assert os.path.exists(f"/sys/class/tty/{os.path.basename(path)}/device/driver")
        if "ttyS" in path:
            assert kind == "serial" and uart_type(path) != 0


def test_ports_in_a_made_up_tree(tmp_path):
    make_tree(tmp_path, {
        "ttyUSB0": {"usb": ("1a86", "7523", "USB Serial")},
        "ttyUSB3": {"usb": ("0403", "6001", "FT232R"), "dev": False},  # no /dev node
        "ttyACM1": {"usb": ("2341", "0043", None)},
        "ttyACM0": {"usb": ("2341", "0043", None), "driver": False},
        "ttyS0": {"type": "0"},  # the 8250 driver's placeholder
        "ttyS1": {"type": "4"},
        "ttyS2": {"type": "4"},
        "ttyS10": {"type": "4"},
        "tty1": {},
        "ttyprintk": {},
    })
    by_id = tmp_path / "dev/serial/by-id"
    by_id.mkdir(parents=True)
    (by_id / "usb-1a86_USB_Serial-if00-port0").symlink_to("../../ttyUSB0")
    result = run("ports", env={**os.environ, "FRAMELINK_PORTS_ROOT": str(tmp_path)})
    dev = f"{tmp_path}/dev"
    w = len(f"{dev}/ttyUSB0")
    assert (result.returncode, result.stderr.decode()) == (0, "")
    assert result.stdout.decode().splitlines() == [
        f"{dev}/ttyACM1  usb 2341:0043",
        f"{dev}/ttyS1".ljust(w) + "  serial",
        f"{dev}/ttyS2".ljust(w) + "  serial",
        f"{dev}/ttyS10".ljust(w) + "  serial",
        f"{dev}/ttyUSB0  usb 1a86:7523  \"USB Serial\"  {by_id}/usb-1a86_USB_Serial-if00-port0",
    ]


def test_ports_says_when_there_are_none(tmp_path):
    make_tree(tmp_path, {"ttyS0": {"type": "0"}, "tty1": {}})
    result = run("ports", env={**os.environ, "FRAMELINK_PORTS_ROOT": str(tmp_path)})
    assert (result.returncode, result.stdout) == (0, b"")
    assert result.stderr == b"framelink: no serial ports found\n"


# A clone in a folder only its owner can enter (root's home, mktemp -d):
# the permission cases still fail on the device, not on reaching the program.
@pytest.mark.parametrize("program, args, status, err", [
    ("framelink", ["send", "{dev}", "hi"], 1, "framelink: {dev}: Permission denied\n"),
    ("framelink", ["listen", "{dev}", "-t", "1"], 1, "framelink: {dev}: Permission denied\n"),
    ("msgprobe", ["{dev}"], 1, "Failed to initialize serial port\n{dev}: Permission denied\n"),
    ("hexlog", ["{dev}"], 255, "Failed to initialize serial port\n{dev}: Permission denied\n"),
])
def test_permission_cases_from_a_private_folder(line, tmp_path, program, args, status, err):
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    os.chmod(private, 0o700)
    (private / program).symlink_to(tool_path(program))
    deny_access(line.path)
    result = subprocess.run([str(private / program), *[a.replace("{dev}", line.path) for a in args]],
                            cwd=private, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                            preexec_fn=without_file_override())
    assert (result.returncode, result.stdout) == (status, b"")
    assert result.stderr.decode() == err.format(dev=line.path)


# ------------------------------------------------- listen and its output

@pytest.mark.parametrize("separator, between", [
    ("\\n", b"\n"), ("\\0", b"\0"), ("--", b"--"), ("\\x1e", b"\x1e"), ("\\r\\n", b"\r\n"), ("\\\\", b"\\"),
])
def test_listen_raw_separator(start, line, separator, between):
    messages = [b"one", b"", b"three\n", bytes(300)]
    proc = listen(start, line, "--format", "raw", "--separator", separator, "--count", str(len(messages)),
                  frames=b"".join(stream(m) if m else frame(0, b"") for m in messages))
    out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, err) == (0, b"")
    assert out == b"".join(m + between for m in messages)


@pytest.mark.parametrize("args, complaint", [
    (["--separator", "\\q"], "--separator: a backslash must start"),
    (["--separator", "\\x4"], "--separator: a backslash must start"),
    (["--format", "text", "--separator", "\\n"], "--separator is for --format raw"),
    (["--separator", "x"], "--separator is for --format raw"),
])
def test_listen_separator_usage_errors(tmp_path, args, complaint):
    result = run("listen", str(tmp_path / "nope"), *args)
    assert result.returncode == 2
    assert complaint in result.stderr.decode().splitlines()[0]


def test_listen_ends_quietly_when_its_reader_goes(start, line):
    """`framelink listen DEV --stats | head -1`: once the reader has gone the
    listen ends at once, says nothing of it, and still prints its counters."""
    proc = listen(start, line, "--stats", frames=stream(b"first"))
    assert read_line(proc.stdout).endswith(b" 5 first\n")
    proc.stdout.close()  # nothing more arrives: the hang-up alone must end it
    assert proc.wait(TIMEOUT) == 128 + signal.SIGPIPE
    err = proc.stderr.read().decode()
    stats = dict(row.split() for row in err.splitlines())
    assert stats["messages_received"] == "1" and len(stats) == 17


def test_listen_keeps_every_message_while_its_output_is_slow(start, line):
    """Far more than listen buffers and the link's queue holds together
    arrives while nobody reads the listen's output: none is lost; the line
    is held back instead, and all come out in order."""
    n = 6000
    messages = [b"%05d" % i + bytes(395) for i in range(n)]  # 2.4 MB: past 1 MiB and the queue's 1023
    r, w = os.pipe()
    proc = start("listen", line.path, "--format", "raw", "--separator", "\\n", "--count", str(n), "--stats",
                 stdout=w)
    wait_open(proc)
    os.close(w)
    writer = threading.Thread(target=line.write, args=(stream(*messages),), daemon=True)
    writer.start()
    time.sleep(2)  # the pipe, the buffer and the queue fill; the writer waits
    drain = Drain(r)
    assert proc.wait(TIMEOUT) == 0
    out = drain.stop()
    writer.join(TIMEOUT)
    os.close(r)
    assert out == b"".join(m + b"\n" for m in messages)
    stats = dict(row.split() for row in proc.stderr.read().decode().splitlines())
    assert (stats["messages_received"], stats["queue_overflows"]) == (str(n), "0")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_listen_ends_on_signal_while_its_output_is_blocked(start, line, sig):
    r, w = os.pipe()
    try:
        proc = listen(start, line, "--format", "hex", stdout=w,
                      frames=stream(*[bytes(200)] * 600))  # far more than a pipe holds
        wait_until(lambda: len(select.select([], [w], [], 0)[1]) == 0, "the pipe full", TIMEOUT)
        proc.send_signal(sig)
        assert proc.wait(TIMEOUT) == 128 + sig
    finally:
        os.close(w)
        os.close(r)


# ------------------------------------------------------- send, streaming

def test_send_lines_goes_out_as_each_line_is_read(start, line):
    """`tail -f log | framelink send DEV --lines -`: a line goes out as soon
    as it is read, before standard input ends."""
    proc = start("send", line.path, "--interval", "0", "--lines", "--stats", "-", stdin=subprocess.PIPE)
    for text in (b"first", b"second"):
        proc.stdin.write(text + b"\n")
        proc.stdin.flush()
        assert line.read_exact(FRAME, TIMEOUT) == stream(text)
    proc.stdin.write(b"last, no line feed")
    proc.stdin.close()
    proc.stdin = None  # the fixture's communicate has nothing to flush
    assert line.read_exact(FRAME, TIMEOUT) == stream(b"last, no line feed")
    assert proc.wait(TIMEOUT) == 0
    assert re.search(rb"^messages_sent +3$", proc.stderr.read(), re.M)


def test_send_lines_refuses_a_long_line_as_it_comes(line):
    """The line over the limit is refused without reading the rest of the
    input; the lines before it have gone out."""
    data = b"ok\n" + b"y" * 100_000_000  # never held whole: the refusal comes after 11 bytes
    drain = Drain(line.master)
    result = run("send", line.path, "--interval", "0", "--max-message", "10", "--lines", "-",
                 stdin=None, input=data)
    assert result.returncode == 1
    assert result.stderr.decode() == ("framelink: standard input, line 2: longer than the longest message, "
                                      "10 bytes (--max-message)\n")
    assert drain.stop() == stream(b"ok")


@pytest.mark.parametrize("messages, status, err", [
    (["one"], 0, ""),
    (["one", "two"], 130, "framelink: {path}: interrupted after 1 of 2 messages\n"),
])
def test_send_interrupted_in_the_pause_after_the_last_frame(line, start, messages, status, err):
    """The message whose last frame went out is sent, even though the signal
    cut short the pause after it."""
    proc = start("send", line.path, "--interval", "3", "--stats", *messages)
    assert line.read_exact(FRAME, TIMEOUT) == stream(b"one")
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=TIMEOUT)
    stderr = stderr.decode()
    assert proc.returncode == status
    assert re.search(r"^messages_sent +1$", stderr, re.M)
    assert "\n".join(l for l in stderr.splitlines() if l.startswith("framelink:")) + "\n" * bool(err) \
        == err.format(path=line.path)


def test_send_says_when_the_other_end_is_not_reading(line):
    """A pty whose master is never read fills up; the write that finds no
    room for its whole timeout is not a network fault."""
    result = run("send", line.path, "--interval", "0", "--max-message", "59391", *["z" * 59391] * 8)
    assert result.returncode == 1
    assert result.stderr.decode() == f"framelink: {line.path}: write failed: the other end is not reading\n"


# --------------------------------------------------------------- request

BOARD = """
import sys, framelink
link = framelink.Link(sys.argv[1], frame_interval=0)
print("ready", flush=True)
for _ in range(int(sys.argv[2])):
    request = link.receive(timeout=20)
    for n in range(int(sys.argv[3])):
        link.send(b"reply %d to " % n + request)
link.close()
"""


@pytest.fixture
def board(cable):
    """A board on end b of the cable, played by a Link: for each request
    (count of them) it sends replies replies.  Yields a starter."""
    boards = []

    def go(requests, replies):
        import sys
        proc = subprocess.Popen([sys.executable, "-c", BOARD, cable[1], str(requests), str(replies)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert proc.stdout.readline() == b"ready\n", proc.stderr.read()
        boards.append(proc)
        return cable[0]

    yield go
    for proc in boards:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=TIMEOUT)


@pytest.mark.parametrize("args, replies, out", [
    (["--format", "raw", "ping"], 1, b"reply 0 to ping"),
    (["--format", "raw", "--separator", "\\n", "--count", "3", "ping"], 3,
     b"reply 0 to ping\nreply 1 to ping\nreply 2 to ping\n"),
    (["-n", "2", "--format", "hex", "ab"], 2, None),
])
def test_request_prints_the_replies(board, args, replies, out):
    device = board(1, replies)
    result = run("request", device, "--interval", "0", *args)
    assert (result.returncode, result.stderr) == (0, b"")
    if out is not None:
        assert result.stdout == out
    else:
        lines = result.stdout.decode().splitlines()
        assert [l.split()[2] for l in lines] == [(b"reply %d to ab" % n).hex() for n in range(2)]


def test_request_that_gets_too_few_replies_fails(board):
    device = board(1, 1)
    result = run("request", device, "--interval", "0", "--timeout", "0.5", "--count", "2", "ping")
    assert result.returncode == 1
    assert result.stdout.decode().endswith(" reply 0 to ping\n")
    assert result.stderr.decode() == f"framelink: {device}: 1 of 2 messages before the timeout\n"


def test_request_without_a_reply_times_out(line):
    t0 = time.monotonic()
    result = run("request", line.path, "--interval", "0", "-t", "0.3", "anyone?")
    assert result.returncode == 1 and time.monotonic() - t0 >= 0.3
    assert result.stderr.decode() == f"framelink: {line.path}: 0 of 1 messages before the timeout\n"


# ------------------------------------------------------------ ports --json

def test_ports_json_in_a_made_up_tree(tmp_path, line):
    make_tree(tmp_path, {
        "ttyUSB0": {"usb": ("1a86", "7523", "USB Serial")},
        "ttyACM1": {"usb": ("2341", "0043", None)},
        "ttyS1": {"type": "4"},
        "ttyS0": {"type": "0"},
    })
    usb = tmp_path / "sys/devices/pci0000:00/usb1/1-ttyUSB0"
    (usb / "serial").write_text("A50285BI\n")
    (usb / "manufacturer").write_text("QinHeng \"Electronics\"\n")
    (usb / "1-ttyUSB0:1.0" / "interface").write_text("UART\n")
    by_id = tmp_path / "dev/serial/by-id"
    by_id.mkdir(parents=True)
    (by_id / "usb-1a86_USB_Serial-if00-port0").symlink_to("../../ttyUSB0")
    result = run("ports", "--json", line.path, env={**os.environ, "FRAMELINK_PORTS_ROOT": str(tmp_path)})
    assert (result.returncode, result.stderr) == (0, b"")
    dev = f"{tmp_path}/dev"
    none = {"by_id": None, "vid": None, "pid": None, "serial_number": None, "manufacturer": None,
            "product": None, "interface": None, "target": None}
    pty_link = tmp_path / "cable-end"
    pty_link.symlink_to(line.path)
    result = run("ports", "--json", line.path, str(pty_link), env={**os.environ, "FRAMELINK_PORTS_ROOT": str(tmp_path)})
    assert (result.returncode, result.stderr) == (0, b"")
    pts = os.path.basename(line.path)
    assert json.loads(result.stdout) == [
        {**none, "device": f"{dev}/ttyACM1", "name": "ttyACM1", "kind": "usb", "description": "ttyACM1",
         "vid": 0x2341, "pid": 0x43},
        {**none, "device": f"{dev}/ttyS1", "name": "ttyS1", "kind": "serial", "description": "ttyS1"},
        {**none, "device": f"{dev}/ttyUSB0", "name": "ttyUSB0", "kind": "usb",
         "by_id": f"{by_id}/usb-1a86_USB_Serial-if00-port0",
         "description": "USB Serial - UART", "vid": 0x1a86, "pid": 0x7523, "serial_number": "A50285BI",
         "manufacturer": "QinHeng \"Electronics\"", "product": "USB Serial", "interface": "UART"},
        {**none, "device": line.path, "name": pts, "kind": "pty", "description": pts},
        {**none, "device": str(pty_link), "name": "cable-end", "kind": "pty", "description": "cable-end",
         "target": line.path},
    ]


def test_ports_json_with_none_is_an_empty_list(tmp_path):
    make_tree(tmp_path, {"ttyS0": {"type": "0"}})
    result = run("ports", "--json", env={**os.environ, "FRAMELINK_PORTS_ROOT": str(tmp_path)})
    assert (result.returncode, result.stdout, result.stderr) == (0, b"[]\n", b"")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_send_ends_on_signal_while_the_line_takes_nothing(line, start, sig):
    """A pty whose master is never read fills up and the send's write waits
    for room; a stop signal still ends it at once, long before the write
    would time out."""
    proc = start("send", line.path, "--interval", "0", "--max-message", "59391", *["z" * 59391] * 8)
    wait_open(proc)
    time.sleep(0.5)  # the line's buffer is full by now, the write waiting
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=TIMEOUT)
    # Not the write timing out ("the other end is not reading", exit 1): the
    # signal ended the wait.
    assert proc.returncode == 128 + sig, err
    assert err.decode().startswith(f"framelink: {line.path}: interrupted after ")


# ------------------------------------------------- request's stale input

@pytest.mark.parametrize("keep, printed", [
    ([], b"the reply"),
    (["--keep-input"], b"boot message"),
])
def test_request_drops_what_waited_before_it_sent(start, line, keep, printed):
    """A board that sent a boot message before the request: by default it is
    dropped and the reply is printed; --keep-input prints it as the reply."""
    line.write(stream(b"boot message"))  # waits in the line before the open
    proc = start("request", line.path, "--interval", "0", "--format", "raw", *keep, "ping")
    sent = line.read_exact(FRAME, TIMEOUT)
    assert sent == frame(0, b"ping")
    line.write(stream(b"the reply"))
    out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, err, out) == (0, b"", printed)


# ------------------------------------------------- listen on several lines

@pytest.fixture
def second_line():
    p = Pty()
    try:
        yield p
    finally:
        p.close()


@pytest.mark.parametrize("fmt, tagged", [
    ("text", lambda dev, m: re.compile(rb"\d\d:\d\d:\d\d\.\d{3} " + re.escape(dev.encode()) + rb" %d " % len(m)
                                       + re.escape(m) + rb"\n")),
    ("hex", lambda dev, m: re.compile(rb"\d\d:\d\d:\d\d\.\d{3} " + re.escape(dev.encode()) + rb" %d " % len(m)
                                      + m.hex().encode() + rb"\n")),
    ("raw", lambda dev, m: re.compile(re.escape(dev.encode() + b" " + m))),
])
def test_listen_on_two_lines_tags_each_message(start, line, second_line, fmt, tagged):
    proc = start("listen", "--format", fmt, "--count", "2", "--separator" if fmt == "raw" else "--stats",
                 *(["\\n"] if fmt == "raw" else []), line.path, second_line.path)
    wait_open(proc)
    line.write(stream(b"from one"))
    second_line.write(stream(b"from two"))
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    got = [g if fmt != "raw" else g.rstrip(b"\n") for g in out.splitlines(keepends=True)]
    assert len(got) == 2, out
    for dev, m in [(line.path, b"from one"), (second_line.path, b"from two")]:
        assert sum(bool(tagged(dev, m).fullmatch(g)) for g in got) == 1, (dev, out)
    if fmt != "raw":  # --stats: each line's counters under its name
        assert err.decode().count(":\n") == 2 and f"{line.path}:\n" in err.decode()


def test_listen_on_two_lines_jsonl_has_the_device(start, line, second_line):
    proc = start("listen", "--format", "jsonl", "--count", "3", line.path, second_line.path)
    wait_open(proc)
    line.write(stream(b"a", b"b"))
    second_line.write(stream(b"c"))
    out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, err) == (0, b"")
    got = sorted((o["device"], o["text"]) for o in map(json.loads, out.splitlines()))
    assert got == sorted([(line.path, "a"), (line.path, "b"), (second_line.path, "c")])


@pytest.mark.parametrize("args, status, printed, err", [
    (["--count", "3", "--timeout", "0.5"], 1, 2, "framelink: {first}: 2 of 3 messages before the timeout\n"),
    (["--timeout", "0.5"], 0, 2, ""),
])
def test_listen_on_two_lines_counts_over_both(start, line, second_line, args, status, printed, err):
    proc = start("listen", *args, line.path, second_line.path)
    wait_open(proc)
    line.write(stream(b"one"))
    second_line.write(stream(b"two"))
    out, stderr = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, out.count(b"\n"), stderr.decode()) == (status, printed, err.format(first=line.path))


def test_listen_on_two_lines_one_lost_the_other_goes_on(start, line, second_line):
    proc = start("listen", "--count", "2", line.path, second_line.path)
    wait_open(proc)
    line.close_master()
    assert read_line(proc.stderr).decode().startswith(f"framelink: {line.path}: line lost: ")
    second_line.write(stream(b"still here", b"and here"))
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 1, err
    assert out.count(b"\n") == 2 and b"still here" in out


def write_to(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


@pytest.mark.parametrize("command", ["listen", "request"])
def test_reconnect_says_the_loss_and_the_return(start, tmp_path, command):
    """Two lines, one unplugged and plugged back (listen); one line lost and
    back between request's sending and its reply (request)."""
    cable, other = Socat(tmp_path / "one"), Socat(tmp_path / "other")
    for c in (cable, other):
        Path(c.a).parent.mkdir()
        c.start()
    try:
        if command == "listen":
            proc = start("listen", "--reconnect", "--format", "jsonl", "--count", "3", cable.a, other.a)
        else:
            proc = start("request", "--reconnect", "--interval", "0", "--format", "raw", "--timeout", "20",
                         other.a, "ping")
        wait_open(proc)
        printed = b""
        if command == "listen":
            write_to(cable.b, stream(b"first"))
            write_to(other.b, stream(b"second"))
            printed = read_line(proc.stdout) + read_line(proc.stdout)  # both through before the unplugging
        else:  # the request is out before the line goes
            fd = os.open(other.b, os.O_RDONLY | os.O_NOCTTY)
            try:
                got = b""
                while len(got) < FRAME:
                    select.select([fd], [], [], TIMEOUT)
                    got += os.read(fd, FRAME - len(got))
            finally:
                os.close(fd)
            assert got == frame(0, b"ping")
        other.stop()
        assert read_line(proc.stderr).decode().startswith(f"framelink: {other.a}: line lost: ")
        # socat's link has gone with it, and a reopen finds nothing there.
        assert read_line(proc.stderr).decode() == (f"framelink: {other.a}: the device is gone; "
                                                   "waiting for it to come back\n")
        other.start()
        assert read_line(proc.stderr).decode() == f"framelink: {other.a}: line back\n"
        write_to(other.b, stream(b"after the return"))
        out, err = proc.communicate(timeout=TIMEOUT)
        out = printed + out
        assert (proc.returncode, err) == (0, b"")
        if command == "request":
            assert out == b"after the return"
            return
        got = [(o["device"], o["text"]) for o in map(json.loads, out.splitlines())]
        assert sorted(got) == sorted([(cable.a, "first"), (other.a, "second"), (other.a, "after the return")])
    finally:
        other.stop()
        cable.stop()
