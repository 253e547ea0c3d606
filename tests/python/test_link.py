"""Tests of framelink.Link, and of what the module functions gained with it
(errno on a failed init, Ctrl-C during send, forked children, a lost line).

A Link is a per-object link, so most scenarios run in this process over a
framehelp.Pty (the test plays the peer on the master side) or over a socat
pair of pseudo-terminals (two Links, or a Link and the module functions).
Scenarios that need a fresh process (the module's process-wide link, a
signal, another user, interpreter exit) run as child interpreters: see
run_child.
"""

import array
import asyncio
import ast
import errno
import gc
import importlib.metadata
import math
import os
import selectors
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import weakref
import zlib
from pathlib import Path

import pytest

import framelink
from framehelp import (FRAME, PAYLOAD, TRACE_500, Pty, areceive_all, deny_access, frame, message_frames,
                       outcome, pattern, stream, wait_until, wire_bytes, without_file_override)

HERE = Path(__file__).resolve().parent
WAIT = 10.0  # the most any single wait in these tests may take


@pytest.fixture
def pty():
    p = Pty()
    yield p
    p.close()


# ---------------------------------------------------------------------------
# Child interpreters.

PRELUDE = """\
import os, sys, time, threading
sys.path.insert(0, {here!r})
import framelink
from framehelp import Pty, outcome, stream

def result(value):
    # One write of the whole line: the module's trace thread writes to the
    # same descriptor, and print() writes the text and its newline apart.
    # It starts with a newline of its own, since a batch of trace lines
    # larger than a pipe takes at once can be cut anywhere by this write.
    sys.stdout.flush()
    line = ("\\nRESULT:" + repr(value) + "\\n").encode()
    while line:
        line = line[os.write(1, line):]
"""


def run_child(source, *args, timeout=60, stdin=subprocess.DEVNULL, preexec_fn=None):
    """Runs source in a child interpreter with PRELUDE before it and args in
    sys.argv[1:]; returns (the value it passed to result(), everything it
    wrote to standard output).  The module's trace lines
    share standard output, so the value comes on a line of its own."""
    code = PRELUDE.format(here=str(HERE)) + textwrap.dedent(source)
    proc = subprocess.run([sys.executable, "-c", code, *map(str, args)], stdin=stdin,
                          capture_output=True, timeout=timeout, preexec_fn=preexec_fn)
    out = proc.stdout.decode("latin-1")
    values = [ln[len("RESULT:"):] for ln in out.splitlines() if ln.startswith("RESULT:")]
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr.decode()}\n{out[-2000:]}"
    assert len(values) == 1, out[-2000:]
    return ast.literal_eval(values[0]), out


# ---------------------------------------------------------------------------
# Messages.


def test_messages_both_ways_between_two_links(cable, links):
    a = links(cable.a, frame_interval=0)
    b = links(cable.b, frame_interval=0)
    one_way = [b"x", pattern(232, 1), pattern(500, 2), "\u00e9t\u00e9", pattern(8192, 3)]
    other_way = [pattern(233, 4), b"\0" * 464]
    for m in one_way:
        a.send(m)
    for m in other_way:
        b.send(m)
    assert [b.receive(WAIT) for _ in one_way] == [wire_bytes(m) for m in one_way]
    assert [a.receive(WAIT) for _ in other_way] == other_way
    assert a.receive(0) is None and b.receive(0) is None
    frames = sum(len(message_frames(wire_bytes(m))) for m in one_way)
    sa, sb = a.stats, b.stats
    assert (sa.messages_sent, sa.frames_sent) == (len(one_way), frames)
    assert (sb.messages_received, sb.frames_received) == (len(one_way), frames)
    assert (sb.crc_errors, sb.messages_dropped, sb.bytes_discarded) == (0, 0, 0)


def test_a_received_message_is_already_counted(cable, links):
    """The counts a caller reads after receive() include the message it got
    and every frame that carried it, with no wait: the caller here polls,
    so it takes each message the moment it is queued."""
    a = links(cable.a, frame_interval=0)
    b = links(cable.b, frame_interval=0)
    sizes = [1, 232, 233] * 100
    sender = threading.Thread(target=lambda: [a.send(pattern(n, i)) for i, n in enumerate(sizes)])
    sender.start()
    frames = 0
    deadline = time.monotonic() + WAIT
    try:
        for i, n in enumerate(sizes):
            while (got := b.receive(0)) is None:
                assert time.monotonic() < deadline, f"message {i} not received"
            stats = b.stats
            assert got == pattern(n, i)
            frames += len(message_frames(got))
            assert stats.messages_received >= i + 1 and stats.frames_received >= frames, i
    finally:
        sender.join()


def test_link_and_module_functions_talk(cable, links):
    """The module's process-wide link in a child on one end, a Link here on
    the other: messages both ways, and the child's trace lines."""
    link = links(cable.a, frame_interval=0)
    child = threading.Thread(target=lambda: got.append(run_child("""
        framelink.init(sys.argv[1])
        deadline = time.monotonic() + 10
        messages = []
        while len(messages) < 2 and time.monotonic() < deadline:
            try:
                messages.append(framelink.receive())
            except OSError:
                time.sleep(0.002)
        for m in messages:
            framelink.send(m[::-1])
        result(messages)
        """, cable.b)))
    got = []
    child.start()
    time.sleep(0.3)  # the child's init, before the first frame arrives
    link.send(pattern(500, 5))
    link.send("hello")
    assert link.receive(WAIT) == pattern(500, 5)[::-1]
    assert link.receive(WAIT) == b"olleh"
    child.join(WAIT)
    messages, trace = got[0]
    assert messages == [pattern(500, 5), b"hello"]
    assert trace.count("Received last frame!\n") == 2
    assert "output_len2: 500\n" in trace and "output_len2: 5\n" in trace


BYTES_LIKE = {
    "bytes": b"plain bytes",
    "bytearray": bytearray(b"mutable"),
    "memoryview": memoryview(b"a view"),
    "memoryview slice": memoryview(b"-- sliced --")[3:-3],
    "array of uint16": array.array("H", [1, 2, 0xFFFF]),
    "str as UTF-8": "gr\u00fc\u00df \u2603",
    "empty": b"",
    "full frame": bytearray(pattern(232, 6)),
}


@pytest.mark.parametrize("data", BYTES_LIKE.values(), ids=list(BYTES_LIKE))
def test_send_takes_str_and_every_bytes_like_object(pty, links, data):
    link = links(pty.path, frame_interval=0)
    link.send(data)
    expected = message_frames(wire_bytes(data))
    assert pty.read_exact(FRAME * len(expected)) == b"".join(expected)
    assert pty.read_exact(1, timeout=0.1) == b""


@pytest.mark.parametrize("data, error", [
    (5, TypeError), (None, TypeError), ([1, 2], TypeError),
    (memoryview(b"abcdef")[::2], BufferError),   # not contiguous
    ("\ud800", UnicodeEncodeError),              # a lone surrogate has no UTF-8
], ids=["int", "None", "list", "strided memoryview", "lone surrogate"])
def test_send_refuses_what_has_no_bytes(pty, links, data, error):
    link = links(pty.path, frame_interval=0)
    with pytest.raises(error):
        link.send(data)
    assert pty.read_exact(1, timeout=0.1) == b""


def test_send_refuses_a_message_longer_than_max_message(pty, links):
    link = links(pty.path, frame_interval=0, max_message=300)
    link.send(bytes(300))
    with pytest.raises(ValueError, match="301 bytes"):
        link.send(bytes(301))
    assert len(pty.read_exact(3 * FRAME, timeout=1)) == 2 * FRAME  # only the first message


def test_concurrent_sends_go_out_whole(pty, links):
    link = links(pty.path, frame_interval=0.002)
    messages = [pattern(500, 10 + t) for t in range(4)]
    senders = [threading.Thread(target=link.send, args=(m,)) for m in messages]
    for t in senders:
        t.start()
    frames, _ = pty.read_frames(3 * len(messages))
    for t in senders:
        t.join()
    runs = [frames[i:i + 3] for i in range(0, len(frames), 3)]
    assert sorted(runs) == sorted(message_frames(m) for m in messages)


@pytest.mark.timing
def test_receive_timeout_returns_none_on_time(pty, links):
    link = links(pty.path)
    start = time.monotonic()
    assert link.receive(0) is None
    assert link.receive(timeout=0.2) is None
    took = time.monotonic() - start
    assert 0.2 <= took < 0.2 + WAIT / 2
    pty.write(stream(b"waiting"))
    assert link.receive(WAIT) == b"waiting"
    pty.write(frame(0, b""))  # an empty message
    assert link.receive(1e300) == b""  # a timeout beyond the clock's range waits as None does


def test_messages_go_to_concurrent_receivers_each_once_in_order(pty, links):
    link = links(pty.path)
    numbered = [i.to_bytes(2, "big") for i in range(300)]
    taken = {n: [] for n in range(3)}

    def take(n):
        while (m := link.receive(1.0)) is not None:
            taken[n].append(m)

    receivers = [threading.Thread(target=take, args=(n,)) for n in taken]
    for t in receivers:
        t.start()
    pty.write(b"".join(stream(m) for m in numbered))
    for t in receivers:
        t.join(WAIT * 3)
    assert sorted(m for ms in taken.values() for m in ms) == numbered
    for ms in taken.values():
        assert ms == sorted(ms)  # each receiver saw them in the order they came


@pytest.mark.parametrize("wake", ["message", "close"])
@pytest.mark.timing
def test_waiting_receive_is_woken_from_another_thread(pty, links, wake):
    link = links(pty.path)
    got = []
    waiter = threading.Thread(target=lambda: got.append((link.receive(), time.monotonic())))
    waiter.start()
    time.sleep(0.2)
    assert not got  # still waiting
    woken_at = time.monotonic()
    if wake == "message":
        pty.write(stream(b"wake up"))
    else:
        link.close()
    waiter.join(WAIT)
    message, at = got[0]
    assert message == (b"wake up" if wake == "message" else None)
    assert at - woken_at < 1.0  # close wakes it within 0.1 s; slack for slow machines


def test_iteration_ends_when_the_link_is_closed(pty, links):
    link = links(pty.path)
    messages = [pattern(n, n) for n in (1, 300, 700)]
    pty.write(b"".join(stream(m) for m in messages))
    got = []
    for message in link:
        got.append(message)
        if len(got) == len(messages):
            threading.Timer(0.1, link.close).start()
    assert got == messages
    with pytest.raises(ValueError, match="closed link"):
        next(link)


def test_fileno_is_readable_while_a_message_waits(pty, links):
    link = links(pty.path)
    with selectors.DefaultSelector() as sel:
        sel.register(link, selectors.EVENT_READ)
        assert sel.select(0) == []
        pty.write(stream(b"one") + stream(b"two"))
        assert sel.select(WAIT)
        wait_until(lambda: link.stats.messages_received == 2, what="two messages queued")
        assert link.receive(0) == b"one"
        assert sel.select(0)  # the second still waits
        assert link.receive(0) == b"two"
        assert sel.select(0) == []
        link.close()
        assert sel.select(WAIT)  # readable for good once closed
        sel.unregister(link)


def test_areceive_on_two_links_at_once(links):
    p1, p2, p3 = Pty(), Pty(), Pty()
    try:
        l1, l2, l3 = links(p1.path), links(p2.path), links(p3.path)

        async def scenario():
            loop = asyncio.get_running_loop()
            loop.call_later(0.1, p2.write, stream(b"second"))
            loop.call_later(0.3, p1.write, stream(b"first"))
            loop.call_later(0.2, l3.close)
            return await asyncio.gather(
                l1.areceive(), l2.areceive(timeout=WAIT), l1.areceive(timeout=0.05), l3.areceive())

        assert asyncio.run(scenario()) == [b"first", b"second", None, None]
        p1.write(stream(b"queued"))
        wait_until(lambda: l1.stats.messages_received == 2, what="message queued")
        assert asyncio.run(l1.areceive(0)) == b"queued"  # already waiting: no loop round
    finally:
        for p in (p1, p2, p3):
            p.close()


def test_trace_lines_only_when_asked(pty, links, capfd):
    traced = links(pty.path, trace=True)
    quiet_pty = Pty()
    try:
        quiet = links(quiet_pty.path)
        pty.write(stream(pattern(500, 7)))
        quiet_pty.write(stream(pattern(500, 7)))
        assert traced.receive(WAIT) == quiet.receive(WAIT) == pattern(500, 7)
    finally:
        quiet_pty.close()
    # The lines reach descriptor 1 through the trace writer's thread, which
    # may write them after the message is handed over.
    out = []
    wait_until(lambda: out.append(capfd.readouterr().out) or len("".join(out)) >= len(TRACE_500),
               what="the traced link's lines")
    time.sleep(0.2)  # room for lines the quiet link must not write
    out.append(capfd.readouterr().out)
    assert "".join(out) == TRACE_500


def test_stats_count_a_noisy_stream_exactly(pty, links):
    link = links(pty.path, max_message=600)
    good = pattern(400, 8)                            # 2 frames
    f0, _, f2 = message_frames(pattern(500, 9))       # 3 frames, the middle one lost
    damaged = frame(0, b"bad crc")
    damaged = damaged[:236] + bytes(b ^ 0xFF for b in damaged[236:])
    pty.write(b"".join([
        stream(good),                                 # delivered
        damaged,                                      # fails its CRC
        f0 + f2,                                      # seq 0 then 2: a break
        frame(0, b"len 233", length=233),             # len above 232, good CRC
        stream(pattern(700, 11)),                     # 4 frames, over max_message
        stream(b"last"),                              # delivered
    ]))
    assert link.receive(WAIT) == good
    assert link.receive(WAIT) == b"last"
    expected = dict(
        messages_received=2,
        frames_received=2 + 2 + 1 + 4 + 1,  # every frame that passed its CRC
        crc_errors=1,
        sequence_breaks=1,
        invalid_lengths=1,
        oversize_messages=1,
        messages_dropped=3,
        ambiguous_drops=0,
        bytes_discarded=FRAME,  # the damaged frame
        queue_overflows=0,
        messages_sent=0,
        frames_sent=0,
        write_errors=0,
        reconnects=0,
        repeated_frames=0,
        stray_frames=1,  # f2: its message's start was lost
        message_crc_errors=0,
    )
    stats = link.stats
    assert isinstance(stats, framelink.LinkStats)
    assert {name: getattr(stats, name) for name in expected} == expected
    assert tuple(stats) == tuple(expected.values())  # the fields in link_stats's order
    # A named tuple's own ways in, as collections.namedtuple has them.
    assert framelink.LinkStats._fields == stats._fields == tuple(expected)
    assert stats._asdict() == expected and list(stats._asdict()) == list(expected)


def test_repeats_and_strays_are_counted_and_cost_no_message(pty, links):
    link = links(pty.path)
    f0, f1, f2 = message_frames(pattern(500, 12))
    last = message_frames(pattern(300, 13))
    pty.write(b"".join([f0, f0, f1, f1, f2,       # each full frame twice: the message arrives whole
                        *last, last[-1],          # its last frame again: a stray, nothing dropped
                        stream(b"after")]))
    assert [link.receive(WAIT) for _ in range(3)] == [pattern(500, 12), pattern(300, 13), b"after"]
    st = link.stats
    assert (st.repeated_frames, st.stray_frames) == (2, 1)
    assert (st.messages_received, st.messages_dropped, st.sequence_breaks) == (3, 0, 0)
    assert st.frames_received == 3 + 2 + 2 + 1 + 1


def with_crc(m):
    return m + zlib.crc32(m).to_bytes(4, "little")


# Sizes around the frame: the trailer fills one, is split across two, or
# opens a frame of its own; 8192 is max_message itself.
CRC_SIZES = [0, 1, 228, 229, 231, 232, 460, 8192]


def test_message_crc_between_two_links(cable, links):
    a = links(cable.a, frame_interval=0, message_crc=True)
    b = links(cable.b, frame_interval=0, message_crc=True)
    messages = [pattern(n, n) for n in CRC_SIZES]
    for m in messages:
        a.send(m)
    assert [b.receive(WAIT) for _ in messages] == messages
    assert b.stats.message_crc_errors == 0
    assert a.stats.frames_sent == sum(len(message_frames(with_crc(m))) for m in messages)
    with pytest.raises(ValueError):
        a.send(pattern(8193, 1))  # max_message counts the caller's bytes


def test_message_crc_with_a_peer_that_does_not_use_it(pty, links):
    """The trailer is message bytes to a peer without message_crc; a
    message_crc receiver drops what such a peer sends, and a splice."""
    sender = links(pty.path, frame_interval=0, message_crc=True)
    m = pattern(500, 14)
    sender.send(m)
    assert pty.read_exact(FRAME * 3) == b"".join(message_frames(with_crc(m)))
    sender.close()

    receiver = links(pty.path, message_crc=True)
    m0, m1 = message_frames(with_crc(pattern(300, 15)))
    _, n1, n2 = message_frames(with_crc(pattern(500, 16)))
    pty.write(b"".join([stream(b"no trailer"),       # from a peer without message_crc
                        stream(b"ab"),               # shorter than a trailer
                        m0, n1, n2,                  # 300's head and 500's tail, the seq running on
                        b"".join(message_frames(with_crc(b"kept")))]))
    assert receiver.receive(WAIT) == b"kept"
    assert receiver.receive(0) is None
    st = receiver.stats
    assert (st.message_crc_errors, st.messages_dropped, st.messages_received) == (3, 3, 1)


def test_stats_record_is_read_only(pty, links):
    link = links(pty.path)
    stats = link.stats
    assert type(stats).__name__ == "LinkStats" and type(stats).__module__ == "framelink"
    assert len(stats) == 17 and all(n == 0 for n in stats)
    with pytest.raises(AttributeError):
        stats.crc_errors = 1
    with pytest.raises(AttributeError):
        link.stats = stats


# ---------------------------------------------------------------------------
# Opening.


def test_open_errors_carry_errno_and_path(tmp_path, links):
    regular = tmp_path / "not-a-tty"
    regular.write_bytes(b"")
    cases = [
        ("/nonexistent/ttyUSB9", FileNotFoundError, errno.ENOENT),
        (str(regular), OSError, errno.ENOTTY),
        (str(tmp_path), IsADirectoryError, errno.EISDIR),
    ]
    for path, cls, code in cases:
        with pytest.raises(OSError) as info:
            framelink.Link(path)
        e = info.value
        assert (type(e), e.errno, e.strerror, e.filename) == (cls, code, os.strerror(code), path), path
        assert str(e) == f"[Errno {code}] {os.strerror(code)}: {path!r}"


def test_open_takes_a_path_object(pty, links):
    link = links(Path(pty.path))
    assert link.device == pty.path and isinstance(link.device, str)


def test_permission_denied(pty):
    deny_access(pty.path)
    value, _ = run_child("""
        try:
            framelink.Link(sys.argv[1])
            result("opened")
        except OSError as e:
            result((type(e).__name__, e.errno, e.filename))
        """, pty.path, preexec_fn=without_file_override())
    assert value == ("PermissionError", errno.EACCES, pty.path)


def test_exclusive_open_of_a_held_device_is_busy(pty, links):
    first = links(pty.path)
    for attempt in range(2):
        with pytest.raises(OSError) as info:
            framelink.Link(pty.path)
        assert (info.value.errno, info.value.filename) == (errno.EBUSY, pty.path)
    first.close()
    links(pty.path).close()  # free again once closed


def test_exclusive_open_held_by_another_process_is_busy(pty, links):
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, framelink; link = framelink.Link(sys.argv[1]); print('held', flush=True); sys.stdin.read()",
         pty.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(OSError) as info:
            framelink.Link(pty.path)
        assert info.value.errno == errno.EBUSY
    finally:
        holder.stdin.close()
        assert holder.wait(WAIT) == 0
    links(pty.path)  # the holder's exit let it go


NO = "/nonexistent/tty"  # never opened: a bad argument is found first
BAD_ARGUMENTS = [
    (dict(baudrate=-1), ValueError),
    (dict(baudrate=0), ValueError),
    (dict(baudrate=-9600), ValueError),
    (dict(baudrate=10**30), ValueError),
    (dict(baudrate=9600.0), TypeError),
    (dict(baudrate="9600"), TypeError),
    (dict(frame_interval=-0.001), ValueError),
    (dict(frame_interval=math.nan), ValueError),
    (dict(frame_interval=math.inf), ValueError),
    (dict(frame_interval=10**400), ValueError),
    (dict(frame_interval="fast"), TypeError),
    (dict(max_message=-1), ValueError),
    (dict(max_message=256 * PAYLOAD), ValueError),
    (dict(max_message=10**30), ValueError),
    (dict(max_message=8192.0), TypeError),
    (dict(timeout=1), TypeError),
]


@pytest.mark.parametrize("options, error", BAD_ARGUMENTS, ids=[repr(o) for o, _ in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_before_opening(options, error):
    with pytest.raises(error):
        framelink.Link(NO, **options)


@pytest.mark.parametrize("args", [(), (5,), ("/dev/\0x",), (NO, 115200)], ids=["none", "int", "NUL", "positional"])
def test_bad_device_arguments(args):
    with pytest.raises((TypeError, ValueError)):
        framelink.Link(*args)


@pytest.mark.parametrize("timeout", [-1, -0.001, math.nan])
def test_receive_refuses_a_negative_or_nan_timeout(pty, links, timeout):
    link = links(pty.path)
    with pytest.raises(ValueError):
        link.receive(timeout)
    with pytest.raises(ValueError):
        asyncio.run(link.areceive(timeout))
    with pytest.raises(TypeError):
        link.receive("1")


def test_accepted_options_and_attributes(pty, links):
    link = links(pty.path, baudrate=9600, frame_interval=0, max_message=0, trace=False,
                 exclusive=False, reconnect=False)
    assert (link.device, link.baudrate, link.closed) == (pty.path, 9600, False)
    assert repr(link) == f"<framelink.Link device={pty.path!r} open>"
    link.send(b"")   # max_message 0 takes the empty message only
    with pytest.raises(ValueError):
        link.send(b"x")


def test_closed_link_acts_like_a_closed_file(pty):
    with framelink.Link(pty.path) as link:
        assert not link.closed
    assert link.closed
    link.close()  # again: nothing
    assert (link.device, link.baudrate) == (pty.path, 115200)
    assert repr(link) == f"<framelink.Link device={pty.path!r} closed>"
    assert link.stats.messages_received == 0  # the last counts stay readable
    for call in (lambda: link.send(b"x"), link.receive, lambda: link.receive(0), link.fileno,
                 lambda: iter(link), lambda: next(link), lambda: link.__enter__(),
                 lambda: asyncio.run(link.areceive())):
        with pytest.raises(ValueError, match="I/O operation on closed link"):
            call()


def test_many_links_in_one_process(links):
    ptys = [Pty() for _ in range(6)]
    try:
        opened = [links(p.path) for p in ptys]
        for n, p in enumerate(ptys):
            p.write(stream(pattern(300, n)))
        assert [link.receive(WAIT) for link in opened] == [pattern(300, n) for n in range(6)]
    finally:
        for p in ptys:
            p.close()


def test_version_is_the_package_version():
    assert framelink.__version__ == importlib.metadata.version("framelink")


# ---------------------------------------------------------------------------
# Closing, collection and interpreter exit.


def test_unclosed_link_warns_when_collected_and_lets_go(pty):
    gc.collect()  # what earlier tests left for the collector warns before, not here
    link = framelink.Link(pty.path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del link
        gc.collect()
    assert [w.category for w in caught] == [ResourceWarning]
    assert "unclosed link" in str(caught[0].message)
    del caught
    framelink.Link(pty.path).close()  # the exclusive hold went with it


def test_interpreter_exits_with_links_open():
    start = time.monotonic()
    value, _ = run_child("""
        a, b = Pty(), Pty()
        la = framelink.Link(a.path)
        lb = framelink.Link(b.path, trace=True)
        waiter = threading.Thread(target=la.receive, daemon=True)
        waiter.start()
        b.write(stream(b"in flight"))
        result("exiting")
        """, timeout=30)
    assert value == "exiting"
    assert time.monotonic() - start < 30


# ---------------------------------------------------------------------------
# Ctrl-C, fork, loss and reconnect.

CTRL_C = """
pty = Pty()
def drain():
    while True:
        try:
            if not os.read(pty.master, 4096):
                break
        except OSError:
            break
threading.Thread(target=drain, daemon=True).start()
{open}
# Ctrl-C's handler even when this test runs where SIGINT is ignored (a
# background job), which the child would inherit.
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
sent_at = []
def interrupt():
    time.sleep(0.5)
    sent_at.append(time.monotonic())
    os.kill(os.getpid(), 2)
threading.Thread(target=interrupt).start()
try:
    {call}
    result(("returned", None))
except KeyboardInterrupt:
    result(("KeyboardInterrupt", time.monotonic() - sent_at[0]))
"""
LINK = "link = framelink.Link(pty.path, frame_interval=0.08, max_message=20480)"


@pytest.mark.parametrize("opener, call", [
    (LINK, "link.send(bytes(20000))"),
    ("framelink.init(pty.path)", "framelink.send(bytes(8192))"),
    (LINK, "link.receive()"),
    (LINK, "framelink.wait([link])"),
], ids=["Link send", "module send", "Link receive", "wait on links"])
@pytest.mark.timing
def test_ctrl_c_ends_a_long_call_on_the_main_thread(opener, call):
    (how, seconds), _ = run_child(CTRL_C.format(open=opener, call=call))
    assert how == "KeyboardInterrupt"
    # A frame is 80 ms, and a waiting receive wakes on the signal itself (at
    # the latest after its 500 ms backstop); a call that did not look at
    # signals went on for seconds (or for ever).
    assert seconds < 1.0


def wait_child(pid, timeout=WAIT):
    """The exit status of the forked child pid; kills it and fails when it
    hangs (a deadlock on a lock the parent held when it forked)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError("the forked child hung")


FORKED = "belongs to the process that opened it"


def test_fork_during_a_send(pty, links):
    link = links(pty.path, frame_interval=0.02)
    idle_pty = Pty()
    idle = framelink.Link(idle_pty.path)  # a link no thread is using
    message = pattern(20 * PAYLOAD, 12)
    sender = threading.Thread(target=link.send, args=(message,))
    sender.start()
    wait_until(lambda: link.stats.frames_sent >= 2, what="the send under way")
    r, w = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
        pid = os.fork()
    if pid == 0:  # the child: every use of the parent's link fails at once
        try:
            steps = [outcome(link.send, b"x"), outcome(link.receive, 0), outcome(link.receive, 0.5),
                     outcome(link.receive), outcome(link.fileno), outcome(link.close)]
            # Collected here, a record must be neither joined nor locked: the
            # parent's threads are not in this process.  (The sending one's
            # frame keeps `link` alive here for good.)
            gone = weakref.ref(idle)
            del idle
            gc.collect()
            os.write(w, repr((steps, gone() is None)).encode())
        finally:
            os._exit(0)
    try:
        os.close(w)
        assert wait_child(pid) == 0
        with os.fdopen(r) as f:
            steps, collected = ast.literal_eval(f.read())
        assert [s[0] for s in steps[:5]] == ["OSError"] * 5
        assert all(FORKED in s[1] for s in steps[:5])
        assert steps[5] == ("ok", None) and collected
        # The parent's link goes on as if nothing happened.
        frames, _ = pty.read_frames(len(message_frames(message)))
        sender.join(WAIT)
        assert frames == message_frames(message)
        pty.write(stream(b"after the fork"))
        assert link.receive(WAIT) == b"after the fork"
    finally:
        sender.join(WAIT)
        idle.close()
        idle_pty.close()


def test_module_functions_in_a_forked_child():
    value, _ = run_child("""
        pty = Pty()
        framelink.init(pty.path)
        threading.Thread(target=lambda: os.read(pty.master, 1 << 20), daemon=True).start()
        sender = threading.Thread(target=framelink.send, args=(bytes(4000),))
        sender.start()
        time.sleep(0.2)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            steps = [outcome(framelink.send, b"x"), outcome(framelink.receive),
                     outcome(framelink.init, pty.path)]
            os.write(w, repr(steps).encode())
            os._exit(0)
        os.close(w)
        deadline = time.monotonic() + 10
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                result("child hung")
                sys.exit(0)
            time.sleep(0.01)
        steps = os.read(r, 4096).decode()
        sender.join()
        result((steps, outcome(framelink.send, b"parent still sends")))
        """)
    steps, parent = value
    steps = ast.literal_eval(steps)
    assert [s[0] for s in steps] == ["OSError"] * 3
    assert all(FORKED in s[1] for s in steps)
    assert parent == ("ok", None)


def test_lost_line_gives_queued_messages_then_connection_error(pty, links):
    link = links(pty.path)
    pty.write(stream(b"before") + stream(b"the end"))
    wait_until(lambda: link.stats.messages_received == 2, what="messages queued")
    pty.close_master()
    with selectors.DefaultSelector() as sel:
        sel.register(link, selectors.EVENT_READ)
        assert link.receive(WAIT) == b"before"
        assert link.receive(WAIT) == b"the end"
        for call in (link.receive, lambda: link.receive(0), lambda: link.send(b"x")):
            with pytest.raises(ConnectionError) as info:
                call()
            assert info.value.errno == errno.EIO and info.value.filename == pty.path
        assert sel.select(WAIT)  # readable for good: a selector sees the end
    assert not link.closed


def test_module_init_again_after_the_line_is_lost():
    value, trace = run_child("""
        first, second = Pty(), Pty()
        framelink.init(first.path)
        first.close_master()
        deadline = time.monotonic() + 10
        while outcome(framelink.init, second.path)[0] != "ok":
            if time.monotonic() > deadline:
                result("init never worked again")
                sys.exit(0)
            time.sleep(0.01)
        second.write(stream(b"on the new port"))
        deadline = time.monotonic() + 10
        while True:
            try:
                result(framelink.receive())
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.002)
        """)
    assert value == b"on the new port"


def test_module_init_failure_names_its_cause():
    value, _ = run_child("""
        try:
            framelink.init("/nonexistent/ttyUSB9")
        except OSError as e:
            result((type(e).__name__, str(e), e.errno, e.strerror, e.filename, getattr(e, "__notes__", None)))
        """)
    notes = ["/nonexistent/ttyUSB9: No such file or directory"] if sys.version_info >= (3, 11) else None
    assert value == ("OSError", "Failed to initialize serial port", errno.ENOENT, None, None, notes)


def test_module_init_of_a_url_fails_with_a_real_errno_and_says_why():
    # Each case: the URL ("{port}" a port nobody listens on, "{refuser}" a
    # Telnet server that refuses BINARY), the errnos it may give, words of the note.
    cases = [
        ("socket://127.0.0.1:{port}", (errno.ECONNREFUSED,), "Connection refused"),
        ("rfc2217://127.0.0.1:{port}", (errno.ECONNREFUSED,), "Connection refused"),
        ("socket://no-such-board.invalid:4000", (errno.ENOENT, errno.EAGAIN, errno.EHOSTUNREACH), "doesn't resolve"),
        ("rfc2217://127.0.0.1:{refuser}", (errno.EPROTO,), "refused the Telnet option BINARY"),
    ]
    value, _ = run_child("""
        import socket
        from framehelp import free_port
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        def refuse():
            conn, _ = server.accept()
            conn.sendall(bytes([255, 254, 0, 255, 252, 0, 255, 252, 44]))  # DONT, WONT BINARY; WONT COM-PORT
            try:
                while conn.recv(100):
                    pass
            except OSError:
                pass
        threading.Thread(target=refuse, daemon=True).start()
        where = {"port": free_port(), "refuser": server.getsockname()[1]}
        out = []
        for url in sys.argv[1:]:
            url = url.format(**where)
            try:
                framelink.init(url)
                out.append(("opened", url))
            except OSError as e:
                out.append((url, type(e).__name__, e.args, e.errno, getattr(e, "__notes__", None)))
        for bad in ("socket://127.0.0.1", "gopher://127.0.0.1:70"):
            try:
                framelink.init(bad)
            except ValueError as e:
                out.append(("ValueError", str(e)))
        result(out)
        """, *[url for url, _, _ in cases], timeout=30)
    for (url, errnos, words), got in zip(cases, value):
        url, kind, args, code, notes = got
        assert kind == "OSError" and args[0] == "Failed to initialize serial port", got
        assert code in errnos, (url, code, os.strerror(code))
        said = notes[0] if sys.version_info >= (3, 11) else args[1]
        assert said.startswith(url + ": ") and words in said, got
    assert value[len(cases):] == [
        ("ValueError", "'socket://127.0.0.1': malformed URL (socket://HOST:PORT or rfc2217://HOST:PORT)"),
        ("ValueError", "'gopher://127.0.0.1:70': unknown scheme (a device path, socket://HOST:PORT or "
                       "rfc2217://HOST:PORT)"),
    ]


def test_reconnect_after_the_adapter_comes_back(cable, links):
    link = links(cable.a, frame_interval=0, reconnect=True)
    got = []
    waiter = threading.Thread(target=lambda: got.append(link.receive()))
    waiter.start()
    cable.stop()  # unplugged
    time.sleep(0.3)
    with pytest.raises(ConnectionError):
        link.send(b"while down")
    assert not got and waiter.is_alive()  # receive keeps waiting
    cable.start()  # plugged back in, at the same path
    wait_until(lambda: link.stats.reconnects == 1, timeout=5, what="reconnected")
    peer = links(cable.b, frame_interval=0)
    peer.send(b"hello again")
    waiter.join(WAIT)
    assert got == [b"hello again"]
    link.send(b"and back")
    assert peer.receive(WAIT) == b"and back"
    assert link.stats.reconnects == 1


# ---------------------------------------------------------------------------
# The link's rules: locks, the interpreter lock, descriptors and waits.


def test_module_init_retried_during_a_send_whose_line_is_lost_never_deadlocks():
    # The main thread sends through the module functions while another
    # thread retries init() on another line; the first line goes mid-send.
    # init joins the ended receive thread, which must not wait on anything
    # the sender holds while the sender waits for the interpreter lock.
    value, _ = run_child("""
        rounds, current, sent = 15, Pty(), []
        framelink.init(current.path)
        for _ in range(rounds):
            other = Pty()
            opened = threading.Event()
            def reopen():
                while outcome(framelink.init, other.path)[0] != "ok":
                    time.sleep(0.0005)
                opened.set()
            threading.Thread(target=reopen, daemon=True).start()
            threading.Timer(0.05, current.close_master).start()
            sent.append(outcome(framelink.send, bytes(8192))[0])
            if not opened.wait(10):
                result("init never worked again")
                sys.exit(0)
            current.close()
            current = other
        result(sent)
        """, timeout=120)
    # Each send fails with its line, never goes on over the next one.
    assert value == ["OSError"] * 15


def test_module_init_keeps_messages_queued_before_a_loss_and_takes_the_device_exclusively():
    value, _ = run_child("""
        first, second, held = Pty(), Pty(), Pty()
        framelink.init(first.path)
        first.write(b"".join(stream(bytes([i])) for i in range(5)))
        time.sleep(0.3)
        one = framelink.receive()
        busy_link = outcome(framelink.Link, first.path)
        first.close_master()
        time.sleep(0.3)
        keeper = framelink.Link(held.path)
        try:
            framelink.init(held.path)
        except OSError as e:
            busy_init = (str(e), e.errno)
        framelink.init(second.path)
        rest = [framelink.receive() for _ in range(4)]
        result((one, rest, busy_link[0], busy_init))
        """)
    one, rest, busy_link, busy_init = value
    assert one == b"\x00" and rest == [b"\x01", b"\x02", b"\x03", b"\x04"]
    assert busy_link == "OSError"
    assert busy_init == ("Failed to initialize serial port", errno.EBUSY)


def test_running_out_of_descriptors_is_oserror_emfile():
    # With k descriptors free, fewer than an open needs (the port and the
    # link's own), whichever can't be had fails the open with EMFILE; the
    # first k that opens a Link opens init too.
    value, _ = run_child("""
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        pty = Pty()
        def with_free(k, call):
            fillers = []
            try:
                while True:
                    fillers.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                pass
            for _ in range(k):
                os.close(fillers.pop())
            try:
                got = call()
                return ("ok", got)
            except OSError as e:
                return (type(e).__name__, e.errno, str(e))
            finally:
                for fd in fillers:
                    os.close(fd)
        links = []
        for k in range(12):
            links.append(with_free(k, lambda: framelink.Link(pty.path).close()))
            if links[-1][0] == "ok":
                break
        inits = []
        for k in range(12):
            inits.append(with_free(k, lambda: framelink.init(pty.path)))
            if inits[-1][0] == "ok":
                break
        result((links, inits))
        """)
    links, inits = value
    emfile = os.strerror(errno.EMFILE)
    assert len(links) > 1 and links[-1] == ("ok", None) and inits[-1] == ("ok", None)
    assert len(inits) == len(links)
    for link, init in zip(links[:-1], inits[:-1]):
        assert link[:2] == ("OSError", errno.EMFILE) and emfile in link[2], link
        assert init == ("OSError", errno.EMFILE, "Failed to initialize serial port")


def test_ctrl_c_ends_a_send_waiting_behind_another_threads_send():
    (how, seconds), _ = run_child("""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        pty = Pty()
        threading.Thread(target=lambda: [os.read(pty.master, 4096) for _ in iter(int, 1)], daemon=True).start()
        link = framelink.Link(pty.path, frame_interval=0.1)
        threading.Thread(target=link.send, args=(bytes(30 * 232),), daemon=True).start()
        time.sleep(0.2)  # the other send has the line now
        sent_at = []
        def interrupt():
            time.sleep(0.3)
            sent_at.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            link.send(b"behind it")
            result(("returned", None))
        except KeyboardInterrupt:
            result(("KeyboardInterrupt", time.monotonic() - sent_at[0]))
        """)
    assert how == "KeyboardInterrupt"
    assert seconds < 0.3  # the other send had 3 s to go


SEND_FROM_HANDLER = {
    "Link": ("link = framelink.Link(pty.path, frame_interval=0.02)", "link.send"),
    "module": ("framelink.init(pty.path)", "framelink.send"),
}


@pytest.mark.parametrize("opener", sorted(SEND_FROM_HANDLER))
def test_a_signal_handler_sending_on_the_sending_link_gets_runtime_error_at_once(opener):
    open_line, send = SEND_FROM_HANDLER[opener]
    (outer, inner), _ = run_child(f"""
        import signal
        pty = Pty()
        threading.Thread(target=lambda: [os.read(pty.master, 4096) for _ in iter(int, 1)], daemon=True).start()
        {open_line}
        caught = []
        def handler(signum, frame):
            try:
                {send}(b"from the handler")
                caught.append("sent")
            except RuntimeError as e:
                caught.append(("RuntimeError", "reentrant" in str(e)))
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        {send}(bytes(5 * 232))  # 5 frames: 0.1 s at 20 ms, 0.4 s at 80 ms
        result(("sent", caught))
        """, timeout=20)
    assert outer == "sent"
    assert inner == [("RuntimeError", True)]


def test_a_paced_send_on_the_main_thread_wakes_only_at_its_frames():
    # The main thread's pauses are one wait each, the interpreter lock taken
    # back only for a signal: it wakes for each frame, not for each 50 ms
    # slice of a pause (where it would take the lock each time, and a
    # thread spinning on init() would starve it).  Counted as its voluntary
    # context switches, read by itself.
    switches, _ = run_child("""
        pty = Pty()
        link = framelink.Link(pty.path, frame_interval=0.4)
        def switches():
            with open(f"/proc/self/task/{threading.get_native_id()}/status") as f:
                return next(int(ln.split()[1]) for ln in f if ln.startswith("voluntary_ctxt_switches"))
        before = switches()
        link.send(bytes(3 * 232))  # 3 frames, 1.2 s of pauses
        result(switches() - before)
        """, timeout=30)
    assert switches <= 3 + 3  # 50 ms slices would be about 24


def test_areceive_with_sub_millisecond_timeouts_loses_nothing(pty, links):
    # scripts/pysmoke.py runs the same on every claimed CPython.
    link = links(pty.path)
    sent, got = areceive_all(link, pty, 3000, 0.0003)
    assert link.stats.queue_overflows == 0
    assert got == sent


def test_write_timeout_raises_timeout_error_when_nobody_reads(pty, links):
    link = links(pty.path, frame_interval=0, write_timeout=0.1, max_message=59000)
    start = time.monotonic()
    with pytest.raises(TimeoutError) as info:
        for _ in range(50):  # past whatever the line's buffers hold
            link.send(bytes(59000))
    assert info.value.errno == errno.ETIMEDOUT and info.value.filename == pty.path
    assert time.monotonic() - start < WAIT
    for bad, error in ((-1, ValueError), (math.nan, ValueError), ("1", TypeError)):
        with pytest.raises(error):
            framelink.Link(pty.path, write_timeout=bad, exclusive=False)
    links(pty.path, write_timeout=None, exclusive=False).close()


def test_close_ends_a_write_that_waits_for_ever(pty, links):
    link = links(pty.path, frame_interval=0, write_timeout=None, max_message=59000)
    outcomes = []

    def send():
        try:
            for _ in range(50):
                link.send(bytes(59000))
        except Exception as e:  # noqa: BLE001 - the class is the result
            outcomes.append(type(e).__name__)

    sender = threading.Thread(target=send)
    sender.start()
    time.sleep(0.5)
    assert sender.is_alive()  # waiting for room
    link.close()
    sender.join(WAIT)
    assert outcomes == ["ValueError"]  # closed, not timed out


def test_reset_input_drops_a_stale_reply(pty, links):
    link = links(pty.path)
    pty.write(stream(b"stale reply") + message_frames(pattern(500, 3))[0])
    wait_until(lambda: link.stats.frames_received == 2, what="the stale input taken")
    link.reset_input()
    assert link.receive(0) is None
    pty.write(stream(b"fresh reply"))
    assert link.receive(WAIT) == b"fresh reply"
    assert link.stats.messages_dropped == 0 and link.stats.sequence_breaks == 0
    link.close()
    with pytest.raises(ValueError):
        link.reset_input()


def test_reset_input_returns_at_once_while_another_thread_waits_on_a_quiet_line(pty, links):
    link = links(pty.path)
    for round in range(10):
        waiter = threading.Thread(target=link.receive, args=(WAIT,))
        waiter.start()
        time.sleep(0.02)  # it waits, driving the link's reading
        resetter = threading.Thread(target=link.reset_input)
        resetter.start()
        resetter.join(3)
        stuck = resetter.is_alive()
        pty.write(stream(b"ends the wait"))
        waiter.join()
        for _ in range(50):  # a reset left waiting returns once bytes come
            if not resetter.is_alive():
                break
            pty.write(b"\0")
            resetter.join(0.1)
        assert not stuck, f"round {round}: reset_input waited for the receive"
        while link.receive(0) is not None:
            pass


def test_connected_and_repr_follow_the_line(cable, links):
    link = links(cable.a, frame_interval=0, reconnect=True)
    assert link.connected and repr(link).endswith(" open>")
    cable.stop()
    wait_until(lambda: not link.connected, what="the line seen down")
    assert repr(link) == f"<framelink.Link device={cable.a!r} open, line down>"
    cable.start()
    wait_until(lambda: link.connected, timeout=5, what="the line back")
    assert repr(link).endswith(" open>")
    link.close()
    assert not link.connected


# ---------------------------------------------------------------------------
# One wake-up per message: back-pressure, and no wake-up while idle.


@pytest.mark.parametrize("options, lossless", [
    ({}, True),                                       # when_full="wait", the default
    ({"when_full": "drop", "queue_size": 16}, False),
], ids=["wait", "drop"])
def test_a_slow_reader_loses_nothing_or_counts_every_drop(pty, links, options, lossless):
    link = links(pty.path, frame_interval=0, **options)
    count = 5000
    messages = [i.to_bytes(2, "big") for i in range(count)]  # sorted as bytes too
    writer = threading.Thread(target=pty.write, args=(b"".join(stream(m) for m in messages),))
    writer.start()  # as fast as the pseudo-terminal takes it
    got = []
    while True:
        m = link.receive(1.0)
        if m is None:
            break
        got.append(m)
        if len(got) % 20 == 0:
            time.sleep(0.001)
    writer.join(WAIT)
    assert got == sorted(got)
    assert len(got) + link.stats.queue_overflows == count
    if lossless:
        assert got == messages
    else:
        assert link.stats.queue_overflows > 0


def test_queue_options_are_checked(pty):
    for options, error in (({"queue_size": 0}, ValueError), ({"queue_size": "8"}, TypeError),
                           ({"when_full": "block"}, ValueError), ({"when_full": 1}, TypeError)):
        with pytest.raises(error):
            framelink.Link(pty.path, **options)


@pytest.mark.timing
def test_an_idle_wait_wakes_no_thread_and_ctrl_c_still_ends_it():
    # The main thread waits in receive() on a quiet line: over a second,
    # no thread of the process is woken (no backstop timer on the main
    # thread, none in the link's thread); then Ctrl-C ends the wait at once.
    (switches, how, seconds), _ = run_child("""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        pty = Pty()
        link = framelink.Link(pty.path)
        def wakeups():  # of every thread but the watcher that counts them
            me = threading.get_native_id()
            n = 0
            for tid in os.listdir("/proc/self/task"):
                if int(tid) == me:
                    continue
                with open(f"/proc/self/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            n += int(line.split()[1])
            return n
        measured, sent_at = [], []
        main = threading.main_thread().native_id
        def in_poll():  # the main thread is blocked in poll(2) (x86-64: 7, other ABIs: ppoll)
            with open(f"/proc/self/task/{main}/syscall") as f:
                return f.read().split()[0] in ("7", "73", "271")
        def watch():
            deadline = time.monotonic() + 10
            while not in_poll() and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.1)
            before = wakeups()
            time.sleep(1.0)
            measured.append(wakeups() - before)
            sent_at.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=watch).start()
        try:
            link.receive()
            result((measured, "returned", None))
        except KeyboardInterrupt:
            result((measured[0], "KeyboardInterrupt", time.monotonic() - sent_at[0]))
        """)
    assert how == "KeyboardInterrupt" and seconds < 0.3
    assert switches <= 1  # the main thread and the link's: a stray one at most


@pytest.mark.parametrize("line_kind", ["device", "socket"])
def test_a_link_never_takes_the_standard_streams(pty, line_kind):
    """Started with standard input and output closed, a program's Link (its
    port or connection, its event descriptors, an areceive's wait) takes
    none of descriptors 0 to 2, so its trace lines never go into one of its
    own descriptors."""
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    where = pty.path if line_kind == "device" else f"socket://127.0.0.1:{listener.getsockname()[1]}"
    script = textwrap.dedent(f"""
        import asyncio, os, sys, framelink
        os.close(0)
        os.close(1)
        def taken(kind=""):
            return [fd for fd in (0, 1)
                    if os.path.exists(f"/proc/self/fd/{{fd}}") and kind in os.readlink(f"/proc/self/fd/{{fd}}")]
        link = framelink.Link({where!r}, trace=True)
        after_open = taken()
        async def waiting():
            task = asyncio.ensure_future(link.areceive(timeout=5))
            await asyncio.sleep(0.05)
            seen = taken("eventfd")  # asyncio's own selector and pipe may have them
            task.cancel()
            return seen
        while_waiting = asyncio.run(waiting())
        link.close()
        os.write(2, repr((after_open, while_waiting)).encode())
        """)
    try:
        done = subprocess.run([sys.executable, "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=WAIT)
    finally:
        listener.close()
    assert done.stderr.decode().splitlines()[-1] == "([], [])", done.stderr.decode()[-500:]


def test_close_gives_back_the_descriptors_but_the_one_fileno_names(pty):
    """Closed, a Link keeps only its event descriptor (readable for good, for
    a selector that still waits on it) until it is collected, not the
    eventfds of its receive thread's wake and of the hand-over."""
    def eventfds():
        found = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                if "eventfd" in os.readlink(f"/proc/self/fd/{fd}"):
                    found.add(int(fd))
            except OSError:
                pass  # the listing's own descriptor
        return found

    gc.collect()  # the Links of tests before this one
    before = eventfds()
    link = framelink.Link(pty.path)
    own = eventfds() - before
    event = link.fileno()
    assert event in own and len(own) > 1
    link.close()
    assert own & eventfds() == {event}
    del link
    gc.collect()
    assert not own & eventfds()
