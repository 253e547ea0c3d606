"""A Link's arrival times (receive_with_time, areceive_with_time) against
the writer's clock, and request/arequest, which drop what waited before the
request goes out."""

import asyncio
import threading
import time

import pytest

import framelink
from framehelp import FRAME, Pty, frame, message_frames, stream, wait_until

WAIT = 10.0
LATER = 0.6  # how long a message waits in the queue before it is taken


@pytest.fixture
def pty():
    p = Pty()
    yield p
    p.close()


@pytest.fixture
def link(pty):
    with framelink.Link(pty.path, frame_interval=0, trace=False) as link:
        yield link


def take_with_time(link, how, timeout):
    if how == "sync":
        return link.receive_with_time(timeout=timeout)
    return asyncio.run(link.areceive_with_time(timeout=timeout))


# Each case: the pauses between the frames written, and whether the caller
# waits in receive already (the caller drives the line) or takes the message
# from the queue LATER seconds after its last frame.
@pytest.mark.parametrize("how", ["sync", "async"])
@pytest.mark.parametrize("message, pause, waiting", [
    (b"one frame", 0, False),
    (bytes(500), 0.4, False),  # three frames, the last one 0.8 s after the first
    (b"one frame", 0, True),
    (bytes(500), 0.4, True),
], ids=["queued", "queued-three-frames", "waiting", "waiting-three-frames"])
def test_arrival_time_is_when_the_last_frame_was_read(pty, link, how, message, pause, waiting):
    frames = message_frames(message)
    times = {}

    def write():
        for i, f in enumerate(frames):
            if i > 0:
                time.sleep(pause)
            if i == len(frames) - 1:
                times["last_before"] = time.time()
            pty.write(f)
        times["last_after"] = time.time()

    if waiting:
        writer = threading.Timer(0.2, write)
        writer.start()
        got = take_with_time(link, how, WAIT)
        writer.join()
    else:
        write()
        wait_until(lambda: link.stats.messages_received == 1, "the message queued", WAIT)
        time.sleep(LATER)
        taken_at = time.time()
        got = take_with_time(link, how, WAIT)
    assert got is not None
    data, arrived = got
    assert data == message and isinstance(arrived, float)
    # Read after the writer wrote it, and not when it was taken.
    assert times["last_before"] <= arrived
    if not waiting:
        assert arrived < taken_at


def test_queued_messages_keep_their_own_times(pty, link):
    sent = []
    for m in (b"first", b"second", b"third"):
        pty.write(stream(m))
        sent.append(time.time())
        wait_until(lambda: link.stats.messages_received == len(sent), "queued", WAIT)
        time.sleep(0.2)
    got = [link.receive_with_time(timeout=WAIT) for _ in sent]
    assert [g[0] for g in got] == [b"first", b"second", b"third"]
    arrivals = [g[1] for g in got]
    # Each before the next was written: stored with the message, in order.
    assert arrivals[0] <= sent[1] and arrivals[1] <= sent[2]
    assert arrivals == sorted(arrivals)


@pytest.mark.parametrize("how", ["sync", "async"])
def test_receive_with_time_without_a_message(link, how):
    assert take_with_time(link, how, 0.1) is None


def test_receive_with_time_on_a_closed_link(link):
    link.close()
    with pytest.raises(ValueError):
        link.receive_with_time()


# ---------------------------------------------------------------- request

def board(pty, replies):
    """Plays a board on the master side: each request frame read is answered
    with the next of replies."""
    def run():
        for reply in replies:
            request = pty.read_exact(FRAME, WAIT)
            if len(request) < FRAME:
                return
            pty.write(stream(reply + b" to " + request[4:4 + request[3]]))
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


@pytest.mark.parametrize("how", ["sync", "async"])
def test_request_drops_what_waited_and_returns_the_reply(pty, link, how):
    pty.write(stream(b"boot message"))
    wait_until(lambda: link.stats.messages_received == 1, "the boot message queued", WAIT)
    peer = board(pty, [b"reply"])
    if how == "sync":
        reply = link.request(b"status?", timeout=WAIT)
    else:
        reply = asyncio.run(link.arequest(b"status?", timeout=WAIT))
    peer.join(WAIT)
    assert reply == b"reply to status?"
    assert link.receive(timeout=0) is None  # the boot message is gone
    assert link.stats.messages_dropped == 0  # counted as nothing lost


@pytest.mark.parametrize("how", ["sync", "async"])
def test_request_without_a_reply(pty, link, how):
    if how == "sync":
        assert link.request("anyone?", timeout=0.2) is None
    else:
        assert asyncio.run(link.arequest("anyone?", timeout=0.2)) is None
    assert pty.read_exact(FRAME, WAIT) == frame(0, b"anyone?")


@pytest.mark.parametrize("call, error", [
    (lambda link: link.request(), TypeError),
    (lambda link: link.request(5), TypeError),
    (lambda link: link.request(b"x", timeout=-1), ValueError),
    (lambda link: link.request(b"x", "soon"), TypeError),
])
def test_request_argument_errors(link, call, error):
    with pytest.raises(error):
        call(link)
