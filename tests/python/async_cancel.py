"""A Link's asyncio methods under every way a wait can be cancelled: a
message that comes just as the wait is cancelled is delivered exactly once,
either by the wait or to the next receive, never lost.

Each case is a function of (link, line) that raises AssertionError on a
fault.  test_link_async.py runs them under pytest; scripts/pyversions.sh
runs this file as a program under every CPython the package claims, so it
uses nothing newer than 3.8 and no test framework: the cases whose asyncio
feature a Python lacks (asyncio.timeout, TaskGroup: 3.11) say so and pass.
Exits 0 when every case held, 1 after naming those that did not."""

import asyncio
import concurrent.futures
import os
import select
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framehelp import FRAME, Pty, stream  # noqa: E402

PATIENCE = 20.0  # seconds before a step gives up; never a speed limit
DUE = 0.02       # how long after its start a cancel in a case is due


class Skip(Exception):
    """This Python lacks what the case needs."""


def _arrive_with_the_cancel(link, line, started):
    """Blocks the loop until a message is readable on the link and the
    cancel due DUE seconds after started has come due: the loop's next
    pass sees both at once, the message first (readers run before timers)."""
    line.write(stream(b"raced"))
    assert select.select([link.fileno()], [], [], PATIENCE)[0], "the message never came"
    time.sleep(max(0.0, started + DUE - time.monotonic()) + 0.01)


def _delivered_once(link, outcome):
    """The raced message came out of the wait or stays queued, once."""
    got = outcome if outcome is not None else link.receive(0)
    assert got == b"raced", f"the message was lost: the wait gave {outcome!r}, the queue {got!r}"
    assert link.receive(0) is None, "the message came twice"


async def _settle():
    """Lets the task just started reach its wait (a task started inside
    another, as wait_for's, needs a pass more)."""
    for _ in range(3):
        await asyncio.sleep(0)


def _race(link, line, start):
    """start(loop) begins a wait and arranges for its cancel DUE seconds
    on; returns an awaitable giving the wait's message, or raising its
    cancellation."""
    async def main():
        loop = asyncio.get_running_loop()
        started = time.monotonic()
        wait = asyncio.ensure_future(start(loop))
        await _settle()
        _arrive_with_the_cancel(link, line, started)
        try:
            return await wait
        except (asyncio.CancelledError, asyncio.TimeoutError):
            return None

    _delivered_once(link, asyncio.run(main()))


def case_task_cancel(link, line):
    async def start(loop):
        task = asyncio.ensure_future(link.areceive())
        loop.call_later(DUE, task.cancel)
        return await task
    _race(link, line, start)


def case_wait_for(link, line):
    _race(link, line, lambda loop: asyncio.wait_for(link.areceive(), DUE))


def case_timeout_argument(link, line):
    _race(link, line, lambda loop: link.areceive(timeout=DUE))


def case_asyncio_timeout(link, line):
    if not hasattr(asyncio, "timeout"):
        raise Skip("asyncio.timeout is 3.11 and later")

    async def start(loop):
        async with asyncio.timeout(DUE):
            return await link.areceive()
    _race(link, line, start)


def case_task_group(link, line):
    if not hasattr(asyncio, "TaskGroup"):
        raise Skip("asyncio.TaskGroup is 3.11 and later")

    class Sibling(Exception):
        pass

    async def fail_soon():
        await asyncio.sleep(DUE)
        raise Sibling

    async def start(loop):
        waiting = None
        try:
            async with asyncio.TaskGroup() as group:
                waiting = group.create_task(link.areceive())
                group.create_task(fail_soon())
        except BaseException as e:  # an ExceptionGroup holding Sibling
            if waiting is not None and waiting.done() and not waiting.cancelled():
                return waiting.result()
            if not any(isinstance(x, Sibling) for x in getattr(e, "exceptions", ())):
                raise
            return None
    _race(link, line, start)


def case_async_for(link, line):
    async def start(loop):
        async def first():
            async for message in link:
                return message
        task = asyncio.ensure_future(first())
        loop.call_later(DUE, task.cancel)
        return await task
    _race(link, line, start)


def case_many_cancelled_waits_lose_nothing(link, line):
    """A stream of messages against waits cancelled at random moments:
    each message comes out once, in order, from the waits or the queue."""
    count = 300
    messages = [b"m%d" % i for i in range(count)]

    async def main():
        got = []
        loop = asyncio.get_running_loop()
        writer = threading.Thread(target=lambda: [line.write(stream(m)) for m in messages])
        writer.start()
        deadline = time.monotonic() + PATIENCE
        try:
            i = 0
            while len(got) < count and time.monotonic() < deadline:
                i += 1
                task = asyncio.ensure_future(link.areceive())
                loop.call_later((i % 7) * 0.0003, task.cancel)
                try:
                    got.append(await task)
                except asyncio.CancelledError:
                    message = link.receive(0)
                    if message is not None:
                        got.append(message)
        finally:
            writer.join(PATIENCE)
        return got

    got = asyncio.run(main())
    assert got == messages, f"{len(got)} of {count} messages, first difference at " \
        f"{next((i for i, (a, b) in enumerate(zip(got, messages)) if a != b), len(got))}"


def case_asend_cancelled_before_it_began_still_goes_whole(link, line):
    """The executor is busy, so the asend has not begun when it is
    cancelled: the message goes out all the same, once."""
    message = b"sent whatever happens"
    release = threading.Event()

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=1))
        busy = loop.run_in_executor(None, release.wait, PATIENCE)
        task = asyncio.ensure_future(link.asend(message))
        await _settle()
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        release.set()
        await busy

    asyncio.run(main())
    sent = line.read_exact(len(stream(message)), PATIENCE)
    assert sent == stream(message), f"{len(sent)} bytes of the message's {len(stream(message))} went out"
    assert line.read_exact(FRAME, 0.3) == b"", "more went out than the one message"


def case_waits_share_one_descriptor(link, line):
    """Ten areceives waiting at once hold one descriptor between them, and
    every one of them is served."""
    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    async def main():
        before = open_fds()
        tasks = [asyncio.ensure_future(link.areceive()) for _ in range(10)]
        await _settle()
        during = open_fds()
        for i in range(10):
            line.write(stream(b"w%d" % i))
        got = await asyncio.wait_for(asyncio.gather(*tasks), PATIENCE)
        return during - before, got

    extra, got = asyncio.run(main())
    assert extra <= 1, f"{extra} descriptors for ten waits"
    assert sorted(got) == sorted(b"w%d" % i for i in range(10))


CASES = [case for name, case in sorted(globals().items()) if name.startswith("case_")]


def run(case):
    """Runs one case on a fresh pseudo-terminal and Link."""
    import framelink
    line = Pty()
    link = framelink.Link(line.path, frame_interval=0, trace=False)
    try:
        case(link, line)
    finally:
        link.close()
        line.close()


def main():
    failed = 0
    for case in CASES:
        name = case.__name__[len("case_"):]
        try:
            run(case)
            print(f"async_cancel: {name} ok")
        except Skip as why:
            print(f"async_cancel: {name} not run here: {why}")
        except Exception as e:  # noqa: BLE001 -- every failure is named
            failed = 1
            print(f"async_cancel: {name} FAILED: {type(e).__name__}: {e}", file=sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
