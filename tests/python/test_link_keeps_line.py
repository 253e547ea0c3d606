"""A caller that keeps up keeps the line: what it has read ahead stays with
the link (its next call takes it), and the receive thread takes over only
once callers have stayed away -- then everything still reaches whoever
looks: the queue, fileno(), counters, reset_input()."""

import selectors
import threading
import time

from framehelp import stream, wait_until

WAIT = 10.0


def burst(first, n):
    return [b"m%05d" % i for i in range(first, first + n)]


def test_read_ahead_goes_to_the_next_call_and_every_kind_of_reader(line, links):
    """One write of 20 messages: the first receive() reads them all and
    takes one.  Each way of taking the rest gets each once, in order."""
    cases = {
        "the same caller": lambda link, want: [link.receive(WAIT) for _ in want],
        "another thread": lambda link, want: on_thread(lambda: [link.receive(WAIT) for _ in want]),
        "a selector on fileno()": lambda link, want: by_selector(link, len(want)),
        "iteration": lambda link, want: [m for _, m in zip(want, link)],
    }
    for what, take in cases.items():
        link = links(line.path)
        sent = burst(0, 20)
        line.write(stream(*sent))
        assert link.receive(WAIT) == sent[0], what
        assert take(link, sent[1:]) == sent[1:], what
        assert link.receive(0) is None, what
        link.close()


def on_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(WAIT)
    return out[0] if out else None


def by_selector(link, n):
    got = []
    with selectors.DefaultSelector() as sel:
        sel.register(link, selectors.EVENT_READ)
        deadline = time.monotonic() + WAIT
        while len(got) < n and time.monotonic() < deadline:
            if sel.select(1.0):
                while (m := link.receive(0)) is not None:
                    got.append(m)
    return got


def test_the_thread_takes_over_once_the_caller_stays_away(line, links):
    """Messages that come after the caller's last receive() are still read
    and counted by the link on its own, and a later receive() finds them."""
    link = links(line.path)
    line.write(stream(b"first"))
    assert link.receive(WAIT) == b"first"
    later = burst(0, 5)
    line.write(stream(*later))
    wait_until(lambda: link.stats.messages_received == 6, "the thread reading after the caller left")
    assert [link.receive(0) for _ in later] == later


def test_reset_drops_what_the_caller_read_ahead(line, links):
    link = links(line.path)
    line.write(stream(*burst(0, 10)))
    assert link.receive(WAIT) == b"m00000"
    link.reset_input()
    assert link.receive(0.3) is None
    line.write(stream(b"after"))
    assert link.receive(WAIT) == b"after"


def test_a_caller_that_keeps_up_loses_nothing_at_full_speed(line, links):
    link = links(line.path, queue_size=16)
    sent = burst(0, 5000)
    writer = threading.Thread(target=line.write, args=(stream(*sent),))
    writer.start()
    got = [link.receive(WAIT) for _ in sent]
    writer.join(WAIT)
    assert got == sent
    assert link.stats.queue_overflows == 0
