"""Link(console=True): the bytes of the line that are not frames, kept in
arrival order beside the messages, and how they are counted."""

import asyncio
import select
import signal
import threading
import time

import pytest

import framelink
from framehelp import frame, pattern, stream, wait_until

TIMEOUT = 10.0

BANNER = b"\r\nBoot ROM v2.1\r\nclock 72 MHz\r\n"
LOG = b"[ 0.120] sensor ok\n"
TAIL = b"halt.\n"
HIDDEN_HEADER = b"val=\x55\xaa raw\n"  # text that holds a frame's header
M1, M2, M3 = pattern(300, 1), pattern(40, 2), pattern(500, 3)


def damaged(message, index):
    """message's frames with frame `index` failing its CRC, and that frame."""
    line = bytearray(stream(message))
    line[index * 240 + 100] ^= 0x10
    return bytes(line), bytes(line[index * 240:(index + 1) * 240])


DAMAGED, DAMAGED_FRAME = damaged(M3, 1)
FALSE_FRAME = frame(0, pattern(10, 9), crc=0x12345678)
GARBAGE = bytes([0x3C]) * 30000

# (name, line, console, messages, undiscarded): the exact console and
# messages that come out, and how many console bytes the receiver has not
# discarded at the end (the bytes after the last frame, which it keeps in
# case a header comes).
STREAMS = [
    ("banner, frames, log lines and text after the last frame",
     BANNER + stream(M1) + LOG + stream(M2) + LOG + stream(M1) + TAIL,
     BANNER + LOG + LOG + TAIL, [M1, M2, M1], len(TAIL)),
    ("text with 0x55 0xAA, then a frame", HIDDEN_HEADER + stream(M2), HIDDEN_HEADER, [M2], 0),
    ("text with 0x55 0xAA and nothing after it", LOG + HIDDEN_HEADER, LOG + HIDDEN_HEADER, [],
     len(HIDDEN_HEADER) - 4),  # from the header on
    ("a whole false header with a bad CRC in text", LOG + FALSE_FRAME + LOG + stream(M1),
     LOG + FALSE_FRAME + LOG, [M1], 0),
    ("a damaged frame between two good ones", stream(M1) + DAMAGED + stream(M2), DAMAGED_FRAME, [M1, M2], 0),
    ("garbage longer than the ring, then a frame", GARBAGE + stream(M2), GARBAGE, [M2], 0),
    ("frames alone", stream(M1, M3, M2), b"", [M1, M3, M2], 0),
]


def read_console_until(link, n, timeout=TIMEOUT):
    """What read_console gives until n bytes have come (or the timeout)."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < n and time.monotonic() < deadline:
        got += link.read_console(0.2)
    return bytes(got)


def receive_all(link, count):
    out = []
    for _ in range(count):
        m = link.receive(TIMEOUT)
        assert m is not None, f"message {len(out)} of {count} did not come"
        out.append(m)
    return out


@pytest.mark.parametrize("line_bytes, console, messages, undiscarded",
                         [s[1:] for s in STREAMS], ids=[s[0] for s in STREAMS])
def test_each_stream_gives_its_console_and_messages(line, links, line_bytes, console, messages, undiscarded):
    link = links(line.path, console=True, frame_interval=0)
    line.write(line_bytes)
    assert receive_all(link, len(messages)) == messages
    assert read_console_until(link, len(console)) == console
    assert link.read_console(0.1) == b"", "nothing more, and no byte twice"
    assert link.receive(0) is None
    stats = link.stats
    assert stats.console_bytes == len(console)
    assert stats.console_overflows == 0
    # What docs/python.md says of the two counters.
    assert stats.console_bytes == stats.bytes_discarded + undiscarded


def test_a_frame_split_across_reads_at_every_byte_position(line, links):
    # At 2400 bits/s the quiet time is its longest, 1 s, so no pause of a
    # busy machine between the two writes reaches it and shows a frame's bytes.
    link = links(line.path, console=True, frame_interval=0, baudrate=2400)
    f = stream(pattern(60, 7))
    for cut in range(1, len(f)):
        line.write(b"<" + f[:cut])
        time.sleep(0.002)  # well under the quiet time: the frame is not given up
        line.write(f[cut:] + b">")
    messages = receive_all(link, len(f) - 1)
    assert messages == [pattern(60, 7)] * (len(f) - 1)
    assert read_console_until(link, 2 * (len(f) - 1)) == b"<>" * (len(f) - 1)


def test_text_waits_for_a_possible_frame_only_until_the_line_is_quiet(line, links):
    # At 2400 bits/s the quiet time is 1 s: the first read comes well before it.
    link = links(line.path, console=True, frame_interval=0, baudrate=2400)
    line.write(b"temp=\x55\xaa21C\n")
    assert read_console_until(link, 5) == b"temp=", "the bytes before a possible header come at once"
    assert read_console_until(link, 6) == b"\x55\xaa21C\n", "the rest once the line is quiet"
    line.write(stream(M2))
    assert link.receive(TIMEOUT) == M2


def test_garbage_longer_than_console_size_keeps_the_newest_and_counts_the_rest(line, links):
    link = links(line.path, console=True, console_size=1000)
    garbage = bytes((i * 7 + 1) % 251 for i in range(5000)).replace(b"\x55", b"\x56")
    line.write(garbage)
    wait_until(lambda: link.stats.console_bytes == len(garbage), "every console byte counted")
    assert link.read_console(0) == garbage[-1000:]
    assert link.stats.console_overflows == 4000
    assert link.stats.bytes_discarded <= link.stats.console_bytes


def test_a_slow_console_reader_neither_slows_nor_loses_messages(line, links):
    """Nobody reads the console while a board logs between every message:
    the console keeps its newest bytes, and every message comes."""
    link = links(line.path, console=True, console_size=4096, frame_interval=0)
    messages = [pattern(100 + i, i) for i in range(300)]
    logs = [b"log line %05d: all is well\n" % i for i in range(300)]
    writer = threading.Thread(target=line.write, args=(b"".join(l + stream(m) for l, m in zip(logs, messages)),))
    writer.start()
    try:
        assert receive_all(link, len(messages)) == messages
    finally:
        writer.join()
    text = b"".join(logs)
    wait_until(lambda: link.stats.console_bytes == len(text), "every console byte counted")
    stats = link.stats
    assert (stats.messages_received, stats.messages_dropped) == (300, 0)
    assert stats.console_overflows == len(text) - 4096
    assert link.read_console(0) == text[-4096:]


def test_read_console_without_console_is_a_value_error(line, links):
    link = links(line.path)
    for call in (link.read_console, link.console_fileno):
        with pytest.raises(ValueError, match="console=True"):
            call()
    with pytest.raises(ValueError, match="console_size must be 1 to"):
        framelink.Link(line.path, console=True, console_size=0)
    line.write(b"text\n" + stream(M2))
    assert link.receive(TIMEOUT) == M2
    assert (link.stats.bytes_discarded, link.stats.console_bytes) == (5, 0), "nothing is kept without it"


def test_read_console_waits_and_returns_empty_when_nothing_comes(line, links):
    link = links(line.path, console=True)
    assert link.read_console(0) == b""
    start = time.monotonic()
    assert link.read_console(0.2) == b""
    assert time.monotonic() - start >= 0.19
    threading.Timer(0.1, line.write, args=(b"late\n",)).start()
    assert link.read_console(TIMEOUT) == b"late\n"


def test_close_ends_a_waiting_read_console(line):
    link = framelink.Link(line.path, console=True)
    threading.Timer(0.1, link.close).start()
    assert link.read_console(TIMEOUT) == b""
    with pytest.raises(ValueError):
        link.read_console(0)


def test_a_lost_line_gives_the_console_kept_then_raises(line, links):
    link = links(line.path, console=True)
    line.write(b"panic: stack overflow\n")
    wait_until(lambda: link.stats.console_bytes == 22, "the text counted")
    line.close()
    wait_until(lambda: not link.connected, "the loss noticed")
    assert link.read_console(TIMEOUT) == b"panic: stack overflow\n"
    with pytest.raises(ConnectionError):
        link.read_console(TIMEOUT)


def test_console_fileno_is_readable_exactly_while_bytes_wait(line, links):
    link = links(line.path, console=True)
    fd = link.console_fileno()
    assert select.select([fd], [], [], 0)[0] == []
    line.write(b"x")
    assert select.select([fd], [], [], TIMEOUT)[0] == [fd]
    assert link.read_console(0) == b"x"
    assert select.select([fd], [], [], 0)[0] == []
    assert fd != link.fileno()


def test_aread_console_awaits_bytes_beside_areceive(line, links):
    link = links(line.path, console=True, frame_interval=0)

    async def main():
        console = asyncio.ensure_future(link.aread_console(TIMEOUT))
        message = asyncio.ensure_future(link.areceive(TIMEOUT))
        await asyncio.sleep(0.05)
        line.write(b"booting\n" + stream(M2))
        return await console, await message, await link.aread_console(0.05)

    assert asyncio.run(main()) == (b"booting\n", M2, b"")


def test_stats_tuple_is_unchanged_and_the_console_counters_are_attributes(line, links):
    stats = links(line.path, console=True).stats
    assert len(stats) == len(stats._fields) == len(stats._asdict()) == 17
    assert stats.console_bytes == stats.console_overflows == 0
    assert "console_bytes" not in stats._fields + getattr(type(stats), "__match_args__", ())


def test_a_signal_handler_that_raises_ends_a_waiting_read_console(line, links):
    link = links(line.path, console=True)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    try:
        with pytest.raises(KeyboardInterrupt):
            link.read_console(TIMEOUT)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    line.write(b"after\n")
    assert link.read_console(TIMEOUT) == b"after\n"
