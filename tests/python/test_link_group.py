"""framelink.wait() and framelink.async_wait(): one thread waiting on many
links, each message once, in order per link."""

import asyncio
import threading
import time

import pytest

import framelink
from framehelp import Pty, stream, wait_until

LINES = 8
PER_LINE = 400  # 3200 messages in all, written flat out


@pytest.fixture
def ptys():
    made = [Pty() for _ in range(LINES)]
    yield made
    for p in made:
        p.close()


def message(line, n):
    return f"{line}:{n}:".encode() + bytes(n % 50)


def write_all(ptys, per_line=PER_LINE):
    """Writes per_line messages on every line at once, flat out, each line
    from a thread of its own; the threads, started."""
    def write(i, p):
        for start in range(0, per_line, 50):
            p.write(stream(*(message(i, n) for n in range(start, min(start + 50, per_line)))))
    threads = [threading.Thread(target=write, args=(i, p)) for i, p in enumerate(ptys)]
    for t in threads:
        t.start()
    return threads


def drain(link, got):
    while (m := link.receive(0)) is not None:
        got.append(m)


def expected(line, per_line=PER_LINE):
    return [message(line, n) for n in range(per_line)]


def waiters():
    """The ways to wait on many links: framelink.wait, and async_wait run in
    a loop of its own (one loop per whole stream)."""
    return ["wait", "async_wait"]


@pytest.mark.parametrize("how", waiters())
def test_every_message_of_many_lines_arrives_once_in_order(ptys, links, how):
    opened = [links(p.path, frame_interval=0) for p in ptys]
    got = {link: [] for link in opened}
    total = LINES * PER_LINE
    writers = write_all(ptys)

    def collected():
        return sum(len(v) for v in got.values())

    async def run_async():
        while collected() < total:
            ready = await framelink.async_wait(opened, timeout=10)
            assert ready, "no message within 10 s"
            for link in ready:
                drain(link, got[link])

    if how == "wait":
        while collected() < total:
            ready = framelink.wait(opened, timeout=10)
            assert ready, "no message within 10 s"
            for link in ready:
                drain(link, got[link])
    else:
        asyncio.run(run_async())
    for t in writers:
        t.join()
    for i, link in enumerate(opened):
        assert got[link] == expected(i)
        stats = link.stats
        assert stats.messages_received == PER_LINE
        assert (stats.messages_dropped, stats.crc_errors) == (0, 0)


@pytest.mark.parametrize("how", waiters())
def test_ready_links_come_in_the_order_given_and_a_wait_takes_nothing(ptys, links, how):
    a, b, c = (links(p.path, frame_interval=0) for p in ptys[:3])
    ptys[2].write(stream(b"to c"))
    ptys[0].write(stream(b"to a"))
    wait_until(lambda: framelink.wait([a, b, c], 0) == [a, c], "both queued")

    async def async_wait(*args):
        return await framelink.async_wait(*args)

    def call(*args):
        return framelink.wait(*args) if how == "wait" else asyncio.run(async_wait(*args))

    # Any iterable; a link given twice is answered once, where first given.
    assert call(iter([c, b, a, c]), 1) == [c, a]
    assert call((b, a)) == [a]
    assert (a.receive(0), c.receive(0)) == (b"to a", b"to c")
    assert call([a, b, c], 0) == []


@pytest.mark.parametrize("how", waiters())
@pytest.mark.parametrize("links_given", [0, 3], ids=["no links", "quiet links"])
def test_a_wait_with_nothing_arriving_returns_empty_once_the_timeout_passes(ptys, links, how, links_given):
    opened = [links(p.path) for p in ptys[:links_given]]
    start = time.monotonic()
    if how == "wait":
        assert framelink.wait(opened, timeout=0.1) == []
    else:
        assert asyncio.run(framelink.async_wait(opened, timeout=0.1)) == []
    assert time.monotonic() - start >= 0.1
    for link in opened:
        assert link.receive(0) is None


@pytest.mark.parametrize("how", waiters())
@pytest.mark.parametrize("args, error", [
    (([object()],), TypeError),
    ((5,), TypeError),
    (([], -1), ValueError),
    (([], float("nan")), ValueError),
], ids=["not a Link", "not iterable", "negative timeout", "NaN timeout"])
def test_wait_refuses_what_is_not_a_list_of_links_or_a_timeout(how, args, error):
    with pytest.raises(error):
        if how == "wait":
            framelink.wait(*args)
        else:
            asyncio.run(framelink.async_wait(*args))


@pytest.mark.parametrize("how", waiters())
def test_a_link_closed_before_raises_and_one_closed_meanwhile_is_ready(ptys, links, how):
    a, b = links(ptys[0].path), links(ptys[1].path)
    b.close()
    with pytest.raises(ValueError):
        framelink.wait([a, b], 0)

    c = links(ptys[1].path)
    closer = threading.Timer(0.2, c.close)
    closer.start()
    if how == "wait":
        ready = framelink.wait([a, c], timeout=10)
    else:
        ready = asyncio.run(framelink.async_wait([a, c], timeout=10))
    closer.join()
    assert ready == [c]
    with pytest.raises(ValueError):  # as receive() on any closed link
        c.receive(0)


@pytest.mark.parametrize("how", waiters())
def test_a_lost_line_makes_its_link_ready_and_its_receive_raises(ptys, links, how):
    a, b = links(ptys[0].path), links(ptys[1].path)
    ptys[1].write(stream(b"before the loss"))
    wait_until(lambda: framelink.wait([b], 0) == [b], "queued")
    assert b.receive(0) == b"before the loss"
    threading.Timer(0.2, ptys[1].close_master).start()
    if how == "wait":
        ready = framelink.wait([a, b], timeout=10)
    else:
        ready = asyncio.run(framelink.async_wait([a, b], timeout=10))
    assert ready == [b]
    with pytest.raises(ConnectionError):
        b.receive(0)
    assert framelink.wait([a, b], 0) == [b]  # ready for good


def test_wait_beside_receive_on_another_thread_shares_each_message_once(ptys, links):
    opened = [links(p.path, frame_interval=0) for p in ptys[:4]]
    shared = opened[0]
    by_thread, by_wait = [], {link: [] for link in opened}
    stop = threading.Event()

    def receive_loop():
        while not stop.is_set():
            m = shared.receive(0.05)
            if m is not None:
                by_thread.append(m)

    receiver = threading.Thread(target=receive_loop)
    receiver.start()
    writers = write_all(ptys[:4])
    total = 4 * PER_LINE
    try:
        while len(by_thread) + sum(len(v) for v in by_wait.values()) < total:
            for link in framelink.wait(opened, timeout=10):
                drain(link, by_wait[link])
    finally:
        stop.set()
        receiver.join()
        for t in writers:
            t.join()
    drain(shared, by_wait[shared])
    for i, link in enumerate(opened[1:], 1):
        assert by_wait[link] == expected(i)
    # The shared link's messages went to one or the other, each in order.
    both = by_thread + by_wait[shared]
    assert sorted(both) == sorted(expected(0))
    order = {m: n for n, m in enumerate(expected(0))}
    for part in (by_thread, by_wait[shared]):
        assert [order[m] for m in part] == sorted(order[m] for m in part)


def test_async_wait_cancelled_takes_nothing(ptys, links):
    a = links(ptys[0].path)

    async def main():
        task = asyncio.ensure_future(framelink.async_wait([a]))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        ptys[0].write(stream(b"after"))
        assert await framelink.async_wait([a], timeout=10) == [a]
        return await a.areceive(0)

    assert asyncio.run(main()) == b"after"
