"""Link(trace=...) into a program's own logging: a logging.Logger (each line
a DEBUG record) or a callable (each line a str), called on the link's trace
thread with the interpreter lock taken there, never holding up reception."""

import logging
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import framelink
from framehelp import Pty, frame, stream, wait_until

WAIT = 10.0
LINES_OF_ONE = ["output len: 5", "Received frame: seq=0, len=5", "Received last frame!", "output_len2: 5"]


@pytest.fixture
def pty():
    p = Pty()
    yield p
    p.close()


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.mark.parametrize("kind", ["callable", "logger"])
def test_trace_lines_go_to_the_handler(pty, kind):
    lines, threads = [], set()
    if kind == "callable":
        def handler(line):
            threads.add(threading.get_ident())
            lines.append(line)
        trace = handler
    else:
        trace = logging.getLogger(f"framelink.test.{id(pty)}")
        trace.setLevel(logging.DEBUG)
        records = Records()
        trace.addHandler(records)
        trace.propagate = False
    with framelink.Link(pty.path, frame_interval=0, trace=trace) as link:
        pty.write(stream(b"hello"))
        assert link.receive(timeout=WAIT) == b"hello"
    # close() delivers what waited before it returns.
    if kind == "logger":
        assert [r.levelno for r in records.records] == [logging.DEBUG] * len(LINES_OF_ONE)
        assert all(r.name == trace.name for r in records.records)
        lines = [r.getMessage() for r in records.records]
        threads = {r.thread for r in records.records}
    assert lines == LINES_OF_ONE
    assert threading.get_ident() not in threads  # the trace thread, not the caller's


def test_a_line_with_percent_signs_is_not_formatted_again(pty):
    """A logger is given each line as an argument, never as the format."""
    logger = logging.getLogger("framelink.test.percent")
    logger.setLevel(logging.DEBUG)
    records = Records()
    logger.addHandler(records)
    logger.propagate = False
    with framelink.Link(pty.path, frame_interval=0, trace=logger) as link:
        pty.write(frame(0, b"x", crc=1))  # "CRC mismatch! Expected: %08X, Received: %08X"
        wait_until(lambda: link.stats.crc_errors == 1, "the damaged frame", WAIT)
    assert [r.msg for r in records.records] == ["%s"]
    assert re.fullmatch(r"CRC mismatch! Expected: [0-9A-F]{8}, Received: 00000001", records.records[0].getMessage())


def test_a_slow_handler_never_holds_up_reception(pty):
    """While the handler is stuck, messages still come in; past the backlog
    the lines are left out and counted, and every line is accounted for."""
    release = threading.Event()
    lines = []

    def stuck(line):
        release.wait()
        lines.append(line)

    damaged = 30000  # one CRC mismatch line each: far more than the backlog holds
    with framelink.Link(pty.path, frame_interval=0, trace=stuck) as link:
        writer = threading.Thread(target=pty.write, args=(frame(0, b"x", crc=1) * damaged + stream(b"after"),))
        writer.start()
        assert link.receive(timeout=WAIT * 3) == b"after"  # taken while the handler waits
        writer.join()
        assert link.stats.crc_errors == damaged
        release.set()
    mismatches = sum(line.startswith("CRC mismatch!") for line in lines)
    counted = [int(m.group(1)) for line in lines
               for m in [re.fullmatch(r"Trace backlog full, (\d+) lines dropped!", line)] if m]
    assert counted and counted[0] > 0
    # "after" is 5 bytes: its four lines are those of LINES_OF_ONE, given or counted.
    given = mismatches + sum(line in LINES_OF_ONE for line in lines)
    assert given + sum(counted) == damaged + len(LINES_OF_ONE)


def test_a_handler_that_raises_is_reported_and_called_again(pty, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    calls = []

    def handler(line):
        calls.append(line)
        if len(calls) == 1:
            raise RuntimeError("handler failed")

    with framelink.Link(pty.path, frame_interval=0, trace=handler) as link:
        pty.write(stream(b"hello"))
        assert link.receive(timeout=WAIT) == b"hello"
    assert calls == LINES_OF_ONE
    assert [str(e) for e in reported] == ["handler failed"]


@pytest.mark.parametrize("trace, prints", [(False, False), (0, False), (True, True), (1, True)])
def test_trace_flags_keep_their_meaning(trace, prints):
    code = ("import os, sys, tty\n"
            f"sys.path.insert(0, {str(Path(__file__).parent)!r})\n"
            "import framelink\nfrom framehelp import stream\n"
            "m, s = os.openpty(); tty.setraw(s)\n"
            f"with framelink.Link(os.ttyname(s), frame_interval=0, trace={trace!r}) as link:\n"
            "    os.write(m, stream(b'hello'))\n"
            "    assert link.receive(timeout=10) == b'hello'\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=WAIT * 3)
    assert result.returncode == 0, result.stderr
    assert ("output_len2: 5" in result.stdout) == prints


def test_a_handler_may_close_and_drop_its_own_link(pty):
    """close() and the last reference let go inside the handler, on the
    trace thread: no wait for itself, nothing freed under its feet."""
    box, done, later = {}, threading.Event(), []

    def handler(line):
        link = box.pop("link", None)
        if link is None:
            later.append(line)  # the rest of the batch still comes
            return
        link.close()
        del link  # the last reference: the Link goes here
        done.set()

    box["link"] = framelink.Link(pty.path, frame_interval=0, trace=handler)
    pty.write(stream(b"hello"))
    assert done.wait(WAIT)
    wait_until(lambda: len(later) == len(LINES_OF_ONE) - 1, "the batch's other lines", WAIT)
    assert later == LINES_OF_ONE[1:]
