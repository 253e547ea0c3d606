# The asynchronous methods of framelink.Link: areceive, areceive_with_time,
# asend, arequest, __anext__ and aread_console; and the module's
# async_wait, on many links.
#
# This file is not a module of its own: the build compiles it into the
# extension, which runs it once when framelink is imported and puts the
# six methods in Link's dict and async_wait in the module.  Each is called
# on the loop's thread.
#
# A message leaves the queue only inside the coroutine that returns it, in
# the same step, so a wait that is cancelled (task.cancel(), wait_for,
# asyncio.timeout, a TaskGroup) never holds a message it can't hand over:
# the event loop's reader callback only wakes a waiter, which takes the
# message once it runs, and waits again when another consumer took it
# first.  All the areceives waiting on one link in one loop share one
# reader on one duplicate of the event descriptor (the duplicate outlives
# a close of the link, which leaves it readable, so every waiter wakes).
# aread_console waits the same way on the console's descriptor, with its
# own waiters: console bytes leave the console only in the coroutine that
# returns them.
import collections
import fcntl
import os
import weakref

# link -> {loop: _Waiters}, for the links that have an areceive waiting,
# and for those with an aread_console waiting.
_waiting = weakref.WeakKeyDictionary()
_console_waiting = weakref.WeakKeyDictionary()


class _Waiters:
    """The areceives waiting on one link in one loop: one reader, and a
    line of futures it wakes one at a time, oldest first."""

    def __init__(self, fileno, loop):
        self.loop = loop
        # Never 0, 1 or 2, which a program started with one closed lacks.
        self.fd = fcntl.fcntl(fileno, fcntl.F_DUPFD_CLOEXEC, 3)
        self.line = collections.deque()
        self.users = 0  # areceives between their start and their end
        loop.add_reader(self.fd, self.readable)

    def readable(self):
        # Wakes the oldest waiter still waiting; it takes the message when
        # it runs.  While that message waits the descriptor stays readable,
        # so a waiter cancelled before it ran leaves it to the next one.
        while self.line:
            waiter = self.line.popleft()
            if not waiter.done():
                waiter.set_result(None)
                return

    def join(self):
        waiter = self.loop.create_future()
        self.line.append(waiter)
        return waiter

    def leave(self, waiter):
        try:
            self.line.remove(waiter)
        except ValueError:
            pass  # already woken


class _Kind:
    """What a wait waits on: the queue's descriptor (nothing is None) or the
    console's (nothing is b"")."""

    def __init__(self, table, fileno, nothing):
        self.table, self.fileno, self.nothing = table, fileno, nothing


_MESSAGES = _Kind(_waiting, lambda link: link.fileno(), None)
_CONSOLE = _Kind(_console_waiting, lambda link: link.console_fileno(), b"")


def _enter(kind, link, loop):
    loops = kind.table.setdefault(link, {})
    waiters = loops.get(loop)
    if waiters is None:
        waiters = loops[loop] = _Waiters(kind.fileno(link), loop)
    waiters.users += 1
    return waiters


def _leave(kind, link, waiters):
    waiters.users -= 1
    if waiters.users:
        return
    waiters.loop.remove_reader(waiters.fd)
    os.close(waiters.fd)
    loops = kind.table.get(link, {})
    if loops.get(waiters.loop) is waiters:
        del loops[waiters.loop]
    if not loops:
        kind.table.pop(link, None)


def _look(kind, link, take):
    # What waits now (as take gives it), or kind.nothing when nothing does
    # or the link is closed.
    if link.closed:
        return kind.nothing
    try:
        return take(0)
    except ValueError:
        if link.closed:  # closed by another thread meanwhile
            return kind.nothing
        raise


async def areceive(self, timeout=None):
    """The oldest message as bytes, awaited in the running asyncio loop,
    which watches fileno(): no thread is started.  None when timeout
    seconds pass first (None: no limit) or when the link is closed
    meanwhile.  A cancelled areceive has taken nothing: the message it
    would have had stays queued for the next receive."""
    return await _areceive(self, timeout, self.receive)


async def areceive_with_time(self, timeout=None):
    """receive_with_time() awaited as areceive() awaits receive(): the
    oldest message and the time.time() at which its last frame was read
    from the line, or None."""
    return await _areceive(self, timeout, self.receive_with_time)


async def arequest(self, data, /, timeout=None):
    """request() awaited: what waited before is dropped and data is sent
    from a thread of the running loop's default executor, then the reply is
    awaited as areceive() awaits it.  The reply as bytes, or None when
    timeout seconds pass first."""
    import asyncio
    if timeout is not None and not timeout >= 0:
        raise ValueError(f"timeout must not be negative or NaN: {timeout!r}")
    if not isinstance(data, (str, bytes)):
        data = bytes(data)  # a buffer the caller may change meanwhile

    def reset_and_send():
        self.reset_input()
        self.send(data)

    # Shielded as asend is: a cancelled arequest's message still goes out whole.
    await asyncio.shield(asyncio.get_running_loop().run_in_executor(None, reset_and_send))
    return await self.areceive(timeout)


async def _areceive(link, timeout, take):
    import asyncio
    if timeout is not None and not timeout >= 0:
        raise ValueError(f"timeout must not be negative or NaN: {timeout!r}")
    message = take(0)
    if message is not None or timeout == 0:
        return message
    return await _wait(_MESSAGES, link, asyncio.get_running_loop(), timeout, take)


async def aread_console(self, timeout=None):
    """The console bytes as read_console() gives them, awaited in the
    running asyncio loop, which watches console_fileno(): no thread is
    started.  b"" when timeout seconds pass first (None: no limit) or when
    the link is closed meanwhile.  A cancelled aread_console has taken
    nothing: the bytes stay for the next read."""
    import asyncio
    if timeout is not None and not timeout >= 0:
        raise ValueError(f"timeout must not be negative or NaN: {timeout!r}")
    data = self.read_console(0)
    if data or timeout == 0:
        return data
    return await _wait(_CONSOLE, self, asyncio.get_running_loop(), timeout, self.read_console)


async def asend(self, data, /):
    """Sends data as send() does, from a thread of the running loop's
    default executor, so the loop goes on while the frames go out.  A
    cancelled asend stops waiting, but the message still goes out whole,
    even when the executor had not begun it yet."""
    import asyncio
    if not isinstance(data, (str, bytes)):
        data = bytes(data)  # a buffer the caller may change meanwhile
    sending = asyncio.get_running_loop().run_in_executor(None, self.send, data)
    return await asyncio.shield(sending)


async def __anext__(self):
    """The next message, awaited as areceive() awaits it (async for).
    The iteration ends when the link is closed while it waits; a cancelled
    step has taken nothing."""
    message = await self.areceive()
    if message is None:
        raise StopAsyncIteration
    return message


async def _wait(kind, link, loop, timeout, take):
    waiters = _enter(kind, link, loop)
    waiter = None
    expired = False

    def expire():
        nonlocal expired
        expired = True
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    timer = None if timeout is None else loop.call_later(timeout, expire)
    try:
        while True:
            waiter = waiters.join()
            await waiter
            waiter = None
            if expired or link.closed:
                return kind.nothing
            got = _look(kind, link, take)
            if got is not None and got != kind.nothing:
                return got
            # another consumer took it first: wait again
    finally:
        if waiter is not None:
            waiters.leave(waiter)
        if timer is not None:
            timer.cancel()
        _leave(kind, link, waiters)


async def async_wait(links, timeout=None):
    """framelink.wait() awaited in the running asyncio loop: the links
    (any iterable of Link) that are ready, in the order given, or [] when
    timeout seconds pass first (None: no limit).  The loop watches each
    link's fileno(), as areceive() does, and no thread is started.  A
    cancelled async_wait has taken nothing."""
    import asyncio
    from framelink import wait
    if timeout is not None and not timeout >= 0:
        raise ValueError(f"timeout must not be negative or NaN: {timeout!r}")
    links = list(links)
    ready = wait(links, 0)
    if ready or timeout == 0:
        return ready
    loop = asyncio.get_running_loop()
    if not links:  # a plain sleep, as wait([]) is
        await (loop.create_future() if timeout is None else asyncio.sleep(timeout))
        return []
    deadline = None if timeout is None else loop.time() + timeout
    unique = list(dict.fromkeys(links))  # in the order given, each once
    entered = [(link, _enter(_MESSAGES, link, loop)) for link in unique]
    joined = []
    try:
        while True:
            joined = [(waiters, waiters.join()) for _, waiters in entered]
            left = None if deadline is None else max(deadline - loop.time(), 0)
            await asyncio.wait([w for _, w in joined], timeout=left, return_when=asyncio.FIRST_COMPLETED)
            for waiters, waiter in joined:
                if not waiter.done():
                    waiters.leave(waiter)
            joined = []
            # A link closed meanwhile is ready: its descriptor stays readable.
            ready = set(wait([link for link in unique if not link.closed], 0))
            ready.update(link for link in unique if link.closed)
            if ready or (deadline is not None and loop.time() >= deadline):
                return [link for link in unique if link in ready]
            # another consumer took it first: wait again
    finally:
        for waiters, waiter in joined:
            waiters.leave(waiter)
        for link, waiters in entered:
            _leave(_MESSAGES, link, waiters)
