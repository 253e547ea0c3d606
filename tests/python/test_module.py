"""Tests of the framelink module.

The module's state is process-wide (one port, one receive thread, one queue),
so every scenario runs in a child interpreter: this file run as a script,
`python test_module.py NAME OUT RESULT ARGS`, calls child_NAME with the
arguments whose repr() the file ARGS holds and writes repr() of its value to
RESULT.  The child plays the peer on a
framehelp.Pty with frames from framehelp's own encoder, and its file
descriptor 1, where the module traces, goes to OUT, which the child can
watch while it runs and the test checks afterwards.
"""

import ast
import random
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from framehelp import FRAME, PAYLOAD, TRACE_500, Pty, frame, frame_crc, message_frames, outcome, pattern, stream, wire_bytes

HERE = Path(__file__).resolve()
EMPTY = ("OSError", "No data available in the queue")


# ---------------------------------------------------------------------------
# The child side.


class Child:
    """What a scenario needs besides the module: its own trace so far."""

    def __init__(self, out_path):
        self.out_path = out_path

    def trace(self):
        return Path(self.out_path).read_bytes().decode("latin-1")

    def wait_trace(self, text, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout
        while self.trace().count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} did not appear {count} times")
            time.sleep(0.002)


def receive_within(timeout=10.0):
    """The next message, polling receive() until one is queued."""
    import framelink

    deadline = time.monotonic() + timeout
    while True:
        try:
            return framelink.receive()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.001)


def opened():
    import framelink

    pty = Pty()
    framelink.init(pty.path)
    return pty


def child_exchange(ctx, streams, count):
    """Writes streams to the line, returns the count messages that come and
    what a further receive() gives."""
    import framelink

    pty = opened()
    for s in streams:
        pty.write(s)
    got = [receive_within() for _ in range(count)]
    return got, outcome(framelink.receive)


def child_send(ctx, messages):
    """Sends messages one after another; returns every frame on the line
    with the time it was complete, each send's result and duration, and
    what follows the last frame."""
    import framelink

    pty = opened()
    nframes = sum(len(message_frames(wire_bytes(m))) for m in messages)
    line = []
    reader = threading.Thread(target=lambda: line.append(pty.read_frames(nframes)))
    reader.start()
    results = []
    for m in messages:
        start = time.monotonic()
        r = outcome(framelink.send, m)
        results.append((r, time.monotonic() - start))
    reader.join()
    frames, times = line[0]
    return frames, times, results, pty.read_exact(1, timeout=0.3)


def child_errors(ctx, regular_file):
    """Each call that must fail, and that the first port keeps working after
    a second init."""
    import framelink as fl

    pty, other = Pty(), Pty()
    steps = [
        ("receive before init", outcome(fl.receive)),
        ("send before init", outcome(fl.send, b"x")),
        ("init missing path", outcome(fl.init, "/nonexistent/tty")),
        ("init regular file", outcome(fl.init, regular_file)),
        ("init int", outcome(fl.init, 5)),
        ("init missing bytes path", outcome(fl.init, b"/nonexistent/tty")),
        ("init missing Path", outcome(fl.init, Path("/nonexistent/tty"))),
        ("init no argument", outcome(fl.init)),
        ("init two arguments", outcome(fl.init, pty.path, pty.path)),
        ("init embedded NUL", outcome(fl.init, "/dev/\0x")),
        ("init keyword", outcome(fl.init, device=pty.path)),
        ("send before init still", outcome(fl.send, b"x")),
        ("init", outcome(fl.init, pty.path)),
        ("receive after init", outcome(fl.receive)),
        ("receive with arguments", outcome(fl.receive, 1, "two")),
        ("receive with a timeout", outcome(fl.receive, 2)),
        ("receive keyword", outcome(fl.receive, timeout=1)),
        ("send int", outcome(fl.send, 5)),
        ("send bytearray", outcome(fl.send, bytearray(b"x"))),
        ("send memoryview", outcome(fl.send, memoryview(b"x"))),
        ("send no argument", outcome(fl.send)),
        ("send keyword", outcome(fl.send, data=b"x")),
        ("init again", outcome(fl.init, pty.path)),
        ("init other port", outcome(fl.init, other.path)),
    ]
    pty.write(stream(b"still here"))
    steps.append(("receive on first port", ("ok", receive_within())))
    steps.append(("send on first port", outcome(fl.send, b"out")))
    steps.append(("line of first port", ("ok", pty.read_exact(FRAME))))
    steps.append(("line of other port", ("ok", other.read_exact(1, timeout=0.2))))
    return steps


def child_path_like(ctx, kind):
    """init with a path-like device, then one message each way."""
    import framelink

    pty = Pty()
    device = {"Path": Path(pty.path), "bytes": pty.path.encode(), "PathLike": _PathLike(pty.path)}[kind]
    framelink.init(device)
    framelink.send(b"out")
    pty.write(stream(b"in"))
    return pty.read_exact(FRAME), receive_within()


class _PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def child_send_after_unplug(ctx):
    """A send on a line that has gone carries the errno of the loss."""
    import errno
    import framelink

    pty = Pty()
    framelink.init(pty.path)
    pty.close_master()  # the adapter unplugged
    time.sleep(0.3)     # the receive thread sees the hang-up
    try:
        framelink.send(b"x")
    except OSError as e:
        return type(e).__name__, str(e), errno.errorcode.get(e.errno)
    return "sent"


def child_queue_full(ctx):
    """Fills the queue, overflows it by one, takes one, adds one more."""
    import framelink

    pty = opened()
    numbered = [i.to_bytes(2, "little") for i in range(1025)]
    pty.write(b"".join(stream(m) for m in numbered[:1023]))
    ctx.wait_trace("output_len2: 2\n", 1023)
    pty.write(stream(numbered[1023]))
    ctx.wait_trace("Queue is full, dropping frame!\n")
    first = framelink.receive()
    pty.write(stream(numbered[1024]))
    ctx.wait_trace("output_len2: 2\n", 1024)
    rest = [receive_within() for _ in range(1023)]
    return first, rest, outcome(framelink.receive), ctx.trace().count("Queue is full")


def child_thread_runs_during_send(ctx, message):
    """How far another Python thread counts while send() is busy."""
    import framelink

    pty = opened()
    count, stop = [0], threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.001)

    threading.Thread(target=counter).start()
    drained = []
    reader = threading.Thread(target=lambda: drained.append(pty.read_frames(len(message_frames(message)))))
    reader.start()
    before = count[0]
    framelink.send(message)
    during = count[0] - before
    stop.set()
    reader.join()
    return during, drained[0][0]


def child_concurrent_sends(ctx, messages):
    """Sends each message from its own thread at once; returns the line."""
    import framelink

    pty = opened()
    senders = [threading.Thread(target=framelink.send, args=(m,)) for m in messages]
    for t in senders:
        t.start()
    frames, _ = pty.read_frames(sum(len(message_frames(m)) for m in messages))
    for t in senders:
        t.join()
    return frames


def child_init_retries_keep_the_lock(ctx, tries):
    """How many of tries failing init() calls another thread got to run
    between.  The switch interval is longer than the whole run, so the
    other thread runs only when a call lets go of the interpreter lock: it
    waits for the lock each time it has slept."""
    import framelink

    pty = opened()
    sys.setswitchinterval(30)
    current, seen = [0], set()
    stop, running = threading.Event(), threading.Event()

    def watch():
        running.set()
        while not stop.is_set():
            seen.add(current[0])
            time.sleep(0.0001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    running.wait()
    results = set()
    for n in range(1, tries + 1):
        current[0] = n
        results.add(outcome(framelink.init, pty.path))
    stop.set()
    watcher.join()
    pty.close()
    return sorted(results), sorted(seen - {0, tries})


def child_send_while_init_retries(ctx, message):
    """send() on the main thread while another thread retries init() as
    fast as it can; returns how long the send took and the frames."""
    import framelink

    pty = opened()
    stop = threading.Event()

    def retry():
        while not stop.is_set():
            outcome(framelink.init, pty.path)

    drained = []
    reader = threading.Thread(target=lambda: drained.append(pty.read_frames(len(message_frames(message)), 60)))
    reader.start()
    retrier = threading.Thread(target=retry)
    retrier.start()
    start = time.monotonic()
    sent = outcome(framelink.send, message)
    took = time.monotonic() - start
    stop.set()
    retrier.join()
    reader.join()
    return sent, took, drained[0][0]


# ---------------------------------------------------------------------------
# The test side.


def run(name, *args):
    """Runs child_NAME(*args) in a child interpreter; returns its value and
    everything it wrote to file descriptor 1."""
    with tempfile.TemporaryDirectory() as tmp:
        out, result, argfile = (Path(tmp) / n for n in ("out", "result", "args"))
        argfile.write_text(repr(args))
        with open(out, "wb") as f:
            proc = subprocess.run(
                [sys.executable, str(HERE), name, str(out), str(result), str(argfile)],
                stdout=f, stderr=subprocess.PIPE, timeout=120)
        trace = out.read_bytes().decode("latin-1")
        assert proc.returncode == 0, f"{proc.stderr.decode()}\n--- trace ---\n{trace[-4000:]}"
        return ast.literal_eval(result.read_text()), trace


def test_message_of_three_frames_arrives_whole_with_its_trace():
    message = pattern(500, 1)
    (got, after), trace = run("exchange", [stream(message)], 1)
    assert got == [message]
    assert after == EMPTY
    assert trace == TRACE_500


A, B = pattern(500, 2), pattern(300, 3)
EXCHANGES = {
    # A len 0 frame alone is an empty message.
    "len 0 frame": ([frame(0, b"")], [b""]),
    "one byte, then a len 0 frame": ([stream(b"x"), frame(0, b"")], [b"x", b""]),
    "two messages in the order they completed": ([stream(A), stream(B)], [A, B]),
    # A multiple of 232 is closed by a len 0 frame.
    "multiples of 232": ([stream(pattern(232, 4)), stream(pattern(464, 5))],
                         [pattern(232, 4), pattern(464, 5)]),
}


def test_a_repeated_frame_is_skipped_without_a_trace_line():
    f0, f1, f2 = message_frames(A)
    (got, after), trace = run("exchange", [f0 + f0 + f1 + f1 + f2], 1)
    assert got == [A]
    assert after == EMPTY
    assert trace == TRACE_500


@pytest.mark.parametrize("streams, expected", EXCHANGES.values(), ids=list(EXCHANGES))
def test_messages_are_received_in_order(streams, expected):
    (got, after), _ = run("exchange", streams, len(expected))
    assert got == expected
    assert after == EMPTY


def damaged(f):
    """f with one bit of its CRC changed, and the line that names it: the
    CRC the frame should have first, then the one it has."""
    crc = frame_crc(f)
    bad = crc ^ 0x00010000
    return f[:236] + bad.to_bytes(4, "little"), f"CRC mismatch! Expected: {crc:08X}, Received: {bad:08X}\n"


def false_headers(n, seed):
    data = bytearray(random.Random(seed).randbytes(n))
    for at in range(17, n - 2, 2999):
        data[at:at + 2] = b"\x55\xaa"
    return bytes(data)


F0, F1, F2 = message_frames(A)
(BAD1, LINE1), (BAD2, LINE2) = damaged(F1), damaged(F2)
# What comes before B on the line, and the "CRC mismatch!" line it causes.
BAD_BEFORE = {
    "lost middle frame": (F0 + F2, None),
    "damaged middle frame": (F0 + BAD1 + F2, LINE1),
    "damaged last frame": (F0 + F1 + BAD2, LINE2),
    "oversize message": (stream(pattern(9000, 6)), None),
    "30 KB of garbage without a header": (bytes(b % 0x55 for b in random.Random(7).randbytes(30000)), None),
    "30 KB of garbage with false headers": (false_headers(30000, 8), None),
}


@pytest.mark.parametrize("bad, crc_line", BAD_BEFORE.values(), ids=list(BAD_BEFORE))
def test_a_message_after_damage_arrives_intact(bad, crc_line):
    (got, after), trace = run("exchange", [bad, stream(B)], 1)
    assert got == [B]
    assert after == EMPTY
    if crc_line:
        assert trace.count(crc_line) == 1


@pytest.mark.timing
def test_send_writes_paced_frames():
    messages = [b"", pattern(233, 9), "\u00e9", pattern(232, 10), b"mv"]
    (frames, times, results, tail), _ = run("send", messages)
    per_message = [message_frames(wire_bytes(m)) for m in messages]
    assert frames == [f for fs in per_message for f in fs]
    assert [(f[2], f[3]) for f in frames] == [(0, 232), (1, 1), (0, 2), (0, 232), (1, 0), (0, 2)]
    assert tail == b""  # nothing more, and nothing for b""
    # Lower bounds only: a frame every 80 ms, the pause after the last
    # included; 5 ms of slack for the clocks.
    assert all(b - a >= 0.075 for a, b in zip(times, times[1:]))
    for (result, seconds), fs in zip(results, per_message):
        assert result == ("ok", None)
        assert seconds >= 0.08 * len(fs) - 0.005


TYPE_ERROR = "TypeError"
ERRORS = [
    ("receive before init", EMPTY),
    ("send before init", ("OSError", "Serial port not initialized")),
    ("init missing path", ("OSError", "Failed to initialize serial port")),
    ("init regular file", ("OSError", "Failed to initialize serial port")),
    ("init int", TYPE_ERROR),
    ("init missing bytes path", ("OSError", "Failed to initialize serial port")),
    ("init missing Path", ("OSError", "Failed to initialize serial port")),
    ("init no argument", TYPE_ERROR),
    ("init two arguments", TYPE_ERROR),
    ("init embedded NUL", ("ValueError", "embedded null byte")),  # as open() says it
    ("init keyword", (TYPE_ERROR, "init() takes no keyword arguments")),
    ("send before init still", ("OSError", "Serial port not initialized")),
    ("init", ("ok", None)),
    ("receive after init", EMPTY),
    # No pyserial-like timeout: receive(2) must not look like a 2 s wait that found nothing.
    ("receive with arguments", (TYPE_ERROR, "receive() takes no arguments (2 given)")),
    ("receive with a timeout", (TYPE_ERROR, "receive() takes no arguments (1 given)")),
    ("receive keyword", (TYPE_ERROR, "receive() takes no keyword arguments")),
    ("send int", TYPE_ERROR),
    # "s#" takes str and read-only buffers that need no release: bytes.
    ("send bytearray", TYPE_ERROR),
    ("send memoryview", TYPE_ERROR),
    ("send no argument", TYPE_ERROR),
    ("send keyword", (TYPE_ERROR, "send() takes no keyword arguments")),
    ("init again", ("RuntimeError", "Serial port already initialized")),
    ("init other port", ("RuntimeError", "Serial port already initialized")),
    ("receive on first port", ("ok", b"still here")),
    ("send on first port", ("ok", None)),
    ("line of first port", ("ok", frame(0, b"out"))),
    ("line of other port", ("ok", b"")),
]


def test_errors_name_their_cause():
    steps, _ = run("errors", str(HERE))
    assert [label for label, _ in steps] == [label for label, _ in ERRORS]
    for (label, got), (_, want) in zip(steps, ERRORS):
        if want == TYPE_ERROR:  # the interpreter's own argument error
            assert got[0] == TYPE_ERROR, label
        else:
            assert got == want, label


@pytest.mark.parametrize("kind", ["Path", "bytes", "PathLike"])
def test_init_takes_a_path_like_device(kind):
    (line, got), _ = run("path_like", kind)
    assert (line, got) == (frame(0, b"out"), b"in")


def test_failed_send_carries_the_errno():
    result, _ = run("send_after_unplug")
    assert result == ("OSError", "Failed to send data over serial port", "EIO")


# help(), inspect.signature and the docstrings: the signatures keep the
# functions' positional-only arguments, and the first line of each
# docstring is the function's summary.
@pytest.mark.parametrize("name, signature, summary", [
    ("init", "(device, /)", "Initialize serial port."),
    ("send", "(data, /)", "Send data over serial port."),
    ("receive", "()", "Receive data from serial port."),
    ("ports", "(*paths)", None),
])
def test_functions_have_signatures_and_docstrings(name, signature, summary):
    import inspect

    import framelink

    function = getattr(framelink, name)
    assert str(inspect.signature(function)) == signature
    doc = inspect.getdoc(function)
    assert doc and (summary is None or doc.splitlines()[0] == summary)
    assert len(doc.splitlines()) > 3  # more than a line: what it raises too


def test_module_has_a_docstring():
    import pydoc

    import framelink

    assert framelink.__doc__ and "Link" in framelink.__doc__ and "ports()" in framelink.__doc__
    text = pydoc.render_doc(framelink)
    for name in ("init", "send", "receive", "ports", "Link", "PortInfo"):
        assert name in text


def test_full_queue_drops_one_message_and_recovers():
    (first, rest, after, drops), trace = run("queue_full")
    numbered = [i.to_bytes(2, "little") for i in range(1025)]
    assert first == numbered[0]
    assert rest == numbered[1:1023] + [numbered[1024]]  # 1023 was dropped
    assert after == EMPTY
    assert drops == 1
    assert "Received last frame!\nQueue is full, dropping frame!\n" in trace
    assert trace.count("output_len2: 2\n") == 1024, "a dropped message is not reported as queued"


@pytest.mark.timing
def test_other_threads_run_during_a_long_send():
    message = pattern(9 * PAYLOAD + 100, 11)
    assert len(message_frames(message)) == 10
    during, frames = run("thread_runs_during_send", message)[0]
    assert frames == message_frames(message)
    # Ten frames keep send() busy for 800 ms; a thread that could not run
    # meanwhile would count about once.
    assert during >= 20


@pytest.mark.timing
def test_init_on_an_open_port_fails_without_letting_go_of_the_lock():
    results, turns = run("init_retries_keep_the_lock", 3000)[0]
    assert results == [("RuntimeError", "Serial port already initialized")]
    assert turns == [], "the other thread ran between two calls"


@pytest.mark.timing
def test_a_thread_retrying_init_does_not_hold_up_a_send():
    message = pattern(9 * PAYLOAD + 100, 12)
    sent, took, frames = run("send_while_init_retries", message)[0]
    assert sent == ("ok", None)
    assert frames == message_frames(message)
    # Ten frames take 800 ms; a send starved by the retries took ten to
    # seventy times as long.
    assert took < 5.0


def test_concurrent_sends_go_out_whole():
    messages = [pattern(500, 20 + t) for t in range(3)]
    frames, _ = run("concurrent_sends", messages)
    runs = [frames[i:i + 3] for i in range(0, len(frames), 3)]
    assert sorted(runs) == sorted(message_frames(m) for m in messages)


if __name__ == "__main__":
    name, out_path, result_path, arg_path = sys.argv[1:]
    value = globals()["child_" + name](Child(out_path), *ast.literal_eval(Path(arg_path).read_text()))
    Path(result_path).write_text(repr(value))
