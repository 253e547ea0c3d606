"""Helpers shared by the Python tests: a reference frame encoder written
from the frame table (independent of the C++ encoder), and a pseudo-terminal
that plays the peer on the other end of the line."""

import os
import select
import struct
import sys
import time
import tty
import zlib
from pathlib import Path

FRAME = 240
PAYLOAD = 232

# The trace lines of a 500-byte message received (three frames).
TRACE_500 = (
    "output len: 232\n"
    "Received frame: seq=0, len=232\r\n"
    "Parsed data length: 232\n"
    "output len: 464\n"
    "Received frame: seq=1, len=232\r\n"
    "Parsed data length: 464\n"
    "output len: 500\n"
    "Received frame: seq=2, len=36\r\n"
    "Received last frame!\n"
    "output_len2: 500\n")


def frame(seq, payload, length=None, crc=None):
    """One 240-byte frame. length overrides the len byte, crc the CRC field."""
    payload = bytes(payload)
    assert len(payload) <= PAYLOAD
    n = len(payload) if length is None else length
    body = bytes([0x55, 0xAA, seq & 0xFF, n & 0xFF]) + payload.ljust(PAYLOAD, b"\0")
    if crc is None:
        crc = zlib.crc32(body) & 0xFFFFFFFF
    return body + struct.pack("<I", crc)


def frame_crc(data):
    """The CRC field of a frame, as the trace lines print it."""
    return struct.unpack("<I", data[236:240])[0]


def message_frames(message):
    """The frames a sender writes for message: 232 bytes a frame, and a
    closing len 0 frame after a message that is a positive multiple of 232."""
    message = bytes(message)
    out = []
    for i, off in enumerate(range(0, len(message), PAYLOAD)):
        out.append(frame(i, message[off:off + PAYLOAD]))
    if message and len(message) % PAYLOAD == 0:
        out.append(frame(len(out), b""))
    return out


def stream(message):
    """The bytes a sender writes for message."""
    return b"".join(message_frames(message))


def pattern(n, tag):
    """n bytes that depend on tag and position, so messages differ."""
    return bytes((tag * 31 + i * 7) & 0xFF for i in range(n))


def wire_bytes(m):
    """The bytes a send puts on the line for m: a str as its UTF-8."""
    return m.encode() if isinstance(m, str) else bytes(m)


def outcome(call, *args, **kwargs):
    """("ok", result) or (exception class name, message)."""
    try:
        return ("ok", call(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the class is the result
        return (type(e).__name__, str(e))


def tool_path(name):
    """A program installed beside the interpreter running the tests."""
    p = Path(sys.executable).parent / name
    return str(p) if p.exists() else name


class Pty:
    """A pseudo-terminal: the code under test opens `path` (the slave side),
    the test reads and writes `master`."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            select.select([], [self.master], [], 5)
            n = os.write(self.master, view)
            view = view[n:]

    def read_exact(self, n, timeout=10.0):
        """n bytes written by the code under test, or fewer on timeout."""
        buf = bytearray()
        deadline = time.monotonic() + timeout
        while len(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    buf += os.read(self.master, n - len(buf))
                except OSError:
                    break
        return bytes(buf)

    def read_frames(self, count, timeout=10.0):
        """count frames and the monotonic time at which each was complete."""
        frames, times = [], []
        for _ in range(count):
            data = self.read_exact(FRAME, timeout)
            if len(data) < FRAME:
                break
            frames.append(data)
            times.append(time.monotonic())
        return frames, times

    def close_master(self):
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def close(self):
        self.close_master()
        if self.slave >= 0:
            os.close(self.slave)
            self.slave = -1
