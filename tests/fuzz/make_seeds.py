#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/.

decoder/: inputs of fuzz_decoder: a 4-byte prefix (flags, then three chunk
sizes the target cycles through) followed by the byte stream of the line:
whole messages as frames, garbage, stray headers, broken frames.
ringbuf/: inputs of fuzz_ringbuf: a capacity byte followed by operations.

The frames are built here from the frame layout, independent of the C++
encoder.  Run it again after changing the input formats; the output is the
same every time (fixed seed).
"""

import random
import struct
import zlib
from pathlib import Path

FRAME = 240
PAYLOAD = 232
HERE = Path(__file__).resolve().parent


def frame(seq, payload, crc_xor=0):
    payload = bytes(payload)
    body = bytes([0x55, 0xAA, seq & 0xFF, len(payload)]) + payload.ljust(PAYLOAD, b"\0")
    return body + struct.pack("<I", (zlib.crc32(body) ^ crc_xor) & 0xFFFFFFFF)


def message_frames(message):
    out = [frame(i, message[off:off + PAYLOAD])
           for i, off in enumerate(range(0, len(message), PAYLOAD))]
    if len(message) % PAYLOAD == 0:  # also the empty message: one len 0 frame
        out.append(frame(len(out), b""))
    return out


def stream(*messages):
    return b"".join(b"".join(message_frames(m)) for m in messages)


def decoder_input(data, flags=0, sizes=(240, 240, 240)):
    # The target maps a size byte v to a chunk of v % 240 + 1 bytes.
    return bytes([flags] + [(s - 1) % 240 for s in sizes]) + data


def write(folder, name, data):
    d = HERE / "corpus" / folder
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def main():
    rng = random.Random(20261222)

    def msg(n):
        return bytes(rng.randrange(256) for _ in range(n))

    dec = {
        "empty_message": decoder_input(stream(b"")),
        "one_byte": decoder_input(stream(b"\x42")),
        "len_231": decoder_input(stream(msg(231)), sizes=(17, 100, 240)),
        "len_232_closing_frame": decoder_input(stream(msg(232)), sizes=(1, 2, 3)),
        "len_233": decoder_input(stream(msg(233)), sizes=(239, 240, 1)),
        "len_500": decoder_input(stream(msg(500)), sizes=(64, 128, 200)),
        "three_messages": decoder_input(stream(msg(10), msg(464), msg(0)), sizes=(240, 7, 90)),
        "garbage_between": decoder_input(
            msg(37) + stream(msg(300)) + b"\x55\xaa" + msg(300) + stream(msg(40)), sizes=(50, 240, 3)),
        "bad_crc_then_good": decoder_input(
            frame(0, msg(100), crc_xor=1) + stream(msg(100)), sizes=(240, 240, 240)),
        "missing_middle_frame": decoder_input(
            b"".join(message_frames(msg(600))[i] for i in (0, 2)) + stream(msg(5))),
        # Ends a message that is one full frame too long for the small
        # assembly buffers the flags can pick.
        "long_message": decoder_input(stream(msg(1500)), flags=2, sizes=(240, 120, 33)),
        "max_message": decoder_input(stream(msg(8192)), sizes=(240, 240, 240)),
        "header_soup": decoder_input(b"\x55\xaa" * 300 + stream(msg(20)), sizes=(240, 240, 240)),
    }
    for name, data in dec.items():
        write("decoder", name, data)

    # fuzz_ringbuf: byte 0 picks the capacity (v % 64 + 1); then operations,
    # each an op byte followed by its arguments (see fuzz_ringbuf.cpp).
    APPEND, POP, POP_DISCARD, PEEK, FIND, REINIT = range(6)
    ring = {
        "wrap_find": bytes([7, APPEND, 5, 1, 2, 3, 4, 5, POP, 4, APPEND, 6, 0x55, 0xAA, 9, 9, 0x55, 0xAA,
                            FIND, 2, 0x55, 0xAA, PEEK, 1, 3, POP_DISCARD, 3, FIND, 2, 0x55, 0xAA]),
        "fill_exactly": bytes([3, APPEND, 4, 1, 2, 3, 4, APPEND, 1, 5, POP, 1, APPEND, 1, 6, PEEK, 0, 4]),
        "reinit": bytes([63, APPEND, 10] + list(range(10)) + [REINIT, 1, APPEND, 1, 7, POP, 2, POP, 1]),
        "find_overlap": bytes([5, APPEND, 3, 0x55, 0x55, 0xAA, FIND, 2, 0x55, 0xAA, FIND, 4, 1, 2, 3, 4]),
    }
    for name, data in ring.items():
        write("ringbuf", name, data)


if __name__ == "__main__":
    main()
