# The asynchronous methods of framelink.Link: areceive, asend, __anext__
# and aread_console.
#
# This file is not a module of its own: the build compiles it into the
# extension, which runs it once when framelink is imported and puts the
# four functions in Link's dict.  areceive (and aread_console) wait in the
# running event loop on a duplicate of the event descriptor (the console's),
# so several coroutines may wait on one link at once.  Each is called on the
# loop's thread.
async def areceive(self, timeout=None):
    """The oldest message as bytes, awaited in the running asyncio loop,
    which watches fileno(): no thread is started.  None when timeout
    seconds pass first (None: no limit) or when the link is closed
    meanwhile."""
    import asyncio
    if timeout is not None and not timeout >= 0:
        raise ValueError(f"timeout must not be negative or NaN: {timeout!r}")
    message = self.receive(0)
    if message is not None or timeout == 0:
        return message
    return await _wait(self, asyncio.get_running_loop(), timeout, self.fileno(), self.receive, None)


async def aread_console(self, timeout=None):
    """The console bytes as read_console() gives them, awaited in the
    running asyncio loop, which watches console_fileno(): no thread is
    started.  b"" when timeout seconds pass first (None: no limit) or when
    the link is closed meanwhile."""
    import asyncio
    if timeout is not None and not timeout >= 0:
        raise ValueError(f"timeout must not be negative or NaN: {timeout!r}")
    data = self.read_console(0)
    if data or timeout == 0:
        return data
    return await _wait(self, asyncio.get_running_loop(), timeout, self.console_fileno(), self.read_console, b"")

async def asend(self, data, /):
    """Sends data as send() does, from a thread of the running loop's
    default executor, so the loop goes on while the frames go out.  A
    cancelled asend stops waiting, but the message still goes out whole."""
    import asyncio
    if not isinstance(data, (str, bytes)):
        data = bytes(data)  # a buffer the caller may change meanwhile
    return await asyncio.get_running_loop().run_in_executor(None, self.send, data)

async def __anext__(self):
    """The next message, awaited as areceive() awaits it (async for).
    The iteration ends when the link is closed while it waits."""
    message = await self.areceive()
    if message is None:
        raise StopAsyncIteration
    return message

async def _wait(link, loop, timeout, fileno, take, nothing):
    # Waits on fileno for take(0) to give something other than nothing.  It
    # is taken only in the reader callback, at the moment it becomes the
    # result; the timer only ends a wait that has taken nothing.  Both run
    # on the loop's thread, so neither can drop what the other took
    # (asyncio.wait_for could, before 3.12).
    import os
    fd = os.dup(fileno)
    done = loop.create_future()

    def readable():
        if done.done():
            return
        try:
            got = nothing if link.closed else take(0)
        except BaseException as e:
            done.set_exception(e)
            return
        if (got is not None and got != nothing) or link.closed:
            done.set_result(got)

    def expired():
        if not done.done():
            done.set_result(nothing)

    loop.add_reader(fd, readable)
    timer = None if timeout is None else loop.call_later(timeout, expired)
    try:
        return await done
    finally:
        loop.remove_reader(fd)
        if timer is not None:
            timer.cancel()
        os.close(fd)
