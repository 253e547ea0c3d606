#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/.

decoder/: inputs of fuzz_decoder.  The plain ones: a 4-byte prefix (flags,
then three chunk sizes the target cycles through) followed by the byte
stream of the line: whole messages as frames, garbage, stray headers, broken
frames.  The stream ones (stream_*): a description of messages sent and the
damage the line does to them, in the records fuzz_decoder.cpp documents.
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


def frame(seq, payload, crc_xor=0, length=None):
    """length: the len byte, when it is not the payload's (above 232)."""
    payload = bytes(payload)
    length = len(payload) if length is None else length
    body = bytes([0x55, 0xAA, seq & 0xFF, length]) + payload.ljust(PAYLOAD, b"\0")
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


# ------------------------------------------------ stream-mode records

CAP_8192, CAP_232, CAP_1000, CAP_4640, CAP_LIMIT, CAP_64000, CAP_CUSTOM = 0, 2, 3, 4, 5, 6, 7
CHUNK_240, CHUNK_16, CHUNK_1000, CHUNK_ROOM = range(4)


def u16(v):
    return [v & 0xFF, v >> 8]


def size_bytes(n):
    if n < 512:
        return [n & 0xFF, n >> 8]
    if n < 16384:
        return [n & 0xFF, 0x80 | n >> 8]
    assert n <= 62000
    return [(n >> 8) & 0xFF, 0xC0 | n >> 16, n & 0xFF]


def stream_input(*records, cap=CAP_8192, chunks=CHUNK_240, seed=1, one_call=False, custom=0, long=False, crc=False):
    """long: the line may hold 600 frames (a short one 24); crc: the
    message CRC on both ends."""
    flags = 0x80 | int(one_call) | (0x04 if crc else 0) | (0x38 if long else 0)
    head = [flags, cap] + (u16(custom) if cap == CAP_CUSTOM else []) + [chunks, seed]
    return bytes(head + [b for r in records for b in r])


def MSG(size, content=0):
    return [0] + size_bytes(size) + [content]


def MSGS(count, size, content=0):
    return [7, count - 1] + size_bytes(size) + [content]


def DROP(at, count=1):
    return [1] + u16(at) + [count - 1]


def FLIP(at, bit):
    return [2] + u16(at) + [0] + u16(bit)


def DUP(at):
    return [3] + u16(at) + [0]


def GARBAGE(at, kind, length):
    return [4] + u16(at) + [kind] + u16(length)


def CUT(at, keep):
    return [5] + u16(at) + [keep - 1]


def JOIN(at, count, head, tail):
    return [6] + u16(at) + [count, head, tail]


RANDOM, HEADERS, FILL = 0x01, 0x81, 0xD5  # content kinds; FILL repeats 0x55
G_RANDOM, G_CLEAN, G_CLEAN_55, G_SOUP, G_FALSE_FRAME = range(5)


def stream_seeds():
    return {
        # A message exactly as long as the buffer, then another.
        "stream_exact_capacity": stream_input(MSG(8192), MSG(100), long=True),
        # 231 bytes make one short frame: each is a message of its own.
        "stream_len_231": stream_input(MSG(231), MSG(231, 2), MSG(50)),
        # The first 100 bytes of a frame, its CRC never reached, right
        # before the real frame: only one byte of the false header goes.
        "stream_false_header_before_frame": stream_input(
            MSG(300), GARBAGE(0, G_FALSE_FRAME, 100), MSG(20), GARBAGE(0, G_FALSE_FRAME, 240)),
        # 60,000 bytes through an 8192-byte buffer, frame 255 lost: the
        # wrapped seq 0 after seq 254 is no new message; the next one is.
        "stream_wrap_lost_frame": stream_input(MSG(60000), DROP(255), MSG(500), long=True),
        # The same message taken whole by a buffer above the link's limit,
        # across the wrap; and the largest message the link takes.
        "stream_wrap_taken": stream_input(MSG(60000, 3), MSG(10), cap=CAP_64000, chunks=CHUNK_1000, long=True),
        "stream_max_message": stream_input(MSG(59391), MSG(1), cap=CAP_LIMIT, chunks=CHUNK_ROOM, long=True),
        # Header-free garbage that fills the ring up to the next frame's
        # 0x55: making room keeps that byte.
        "stream_garbage_fills_ring": stream_input(
            MSG(10), GARBAGE(1, G_CLEAN, 10239), MSG(300), cap=CAP_8192, chunks=CHUNK_ROOM, long=True),
        # A repeated frame 256 (seq 0) is skipped: no tail of the long message.
        "stream_duplicate_wrap_frame": stream_input(MSG(60000), DUP(256), MSG(10), long=True),
        "stream_duplicate_frames": stream_input(MSG(100), DUP(0), MSG(500, 4), DUP(1), DUP(2), MSG(7)),
        "stream_mixed_damage": stream_input(
            MSG(1000, HEADERS), FLIP(1, 40), MSG(700), CUT(0, 120), GARBAGE(2, G_SOUP, 600), MSG(2000),
            JOIN(3, 2, 100, 50), MSG(464, FILL), GARBAGE(0, G_RANDOM, 3000), MSG(40), chunks=CHUNK_16, long=True),
        "stream_many_messages": stream_input(MSGS(32, 10, RANDOM), MSGS(8, 232, 7), one_call=True, long=True),
        "stream_small_buffer": stream_input(MSG(232), MSG(233), MSG(231), MSG(2000), DROP(3), MSG(5), cap=CAP_232, long=True),
        "stream_custom_capacity": stream_input(MSG(4000), MSG(4001), MSG(3999), cap=CAP_CUSTOM, custom=4000, long=True),
        # The last frame of one message and the first of the next lost: the
        # seq goes on, the two join, and no decoder can tell.
        "stream_unseen_join": stream_input(MSG(300), DROP(1), MSG(300, 5), DROP(0), MSG(20)),
        # The same with the message CRC on: the join is dropped.
        "stream_unseen_join_crc": stream_input(MSG(300), DROP(1), MSG(300, 5), DROP(0), MSG(20), crc=True),
        # The same frames damaged, their bytes on the line: the gap breaks it.
        "stream_damaged_join": stream_input(MSG(300), FLIP(1, 900), MSG(300, 5), FLIP(0, 900), MSG(20)),
        # 232 * 129 bytes with no closing frame (the first 129 frames of a
        # longer message), then the next message, which arrives.
        "stream_unclosed_232k": stream_input(MSG(232 * 135), DROP(129, 6), MSG(40), cap=CAP_LIMIT, long=True),
        # Frames vanished up to frame 255: the tail from frame 256 reads as
        # a message, except with the message CRC.
        "stream_wrap_tail": stream_input(MSG(60000), DROP(250, 6), MSG(30), long=True),
        "stream_wrap_tail_crc": stream_input(MSG(60000), DROP(250, 6), MSG(30), long=True, crc=True),
        "stream_repeats_crc": stream_input(MSG(700), DUP(0), DUP(1), DUP(3), MSG(5), crc=True),
        # 60,000 bytes in the largest buffer a Link takes, frame 255 lost
        # whole: no tail; with the message CRC the tail fails its CRC.
        "stream_wrap_lost_255_limit": stream_input(MSG(60000), DROP(255), MSG(500), cap=CAP_LIMIT, long=True),
        "stream_wrap_lost_255_crc": stream_input(MSG(60000), DROP(255), MSG(500), cap=CAP_LIMIT, long=True, crc=True),
        # 59,393 bytes: a closing frame with len 1 and seq 0, which arrives
        # twice; in the module's buffer, the largest a Link takes and one
        # that takes the message whole.
        "stream_wrap_closing_repeat": stream_input(MSG(59393), DUP(256), MSG(10), long=True),
        "stream_wrap_closing_repeat_limit": stream_input(MSG(59393), DUP(256), MSG(10), cap=CAP_LIMIT, long=True),
        "stream_wrap_closing_repeat_taken": stream_input(MSG(59393), DUP(256), MSG(10), cap=CAP_64000, long=True),
        "stream_wrap_closing_repeat_crc": stream_input(MSG(59393), DUP(256), MSG(10), long=True, crc=True),
        # With the message CRC a frame's worth of garbage between two frames
        # of a message costs nothing.
        "stream_garbage_between_crc": stream_input(MSG(700), GARBAGE(2, G_CLEAN, 500), MSG(10), crc=True),
    }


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
        # A frame with a good CRC and len 240 drops its message; the short
        # seq 1 after it ends that message, and the next one arrives.
        "len_above_232": decoder_input(
            frame(0, msg(232), length=240) + frame(1, msg(20)) + stream(msg(30)), sizes=(100, 240, 7)),
    }
    dec.update(stream_seeds())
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

    # fuzz_board: byte 0 the buffer, chunking and mode, byte 1 the chunk
    # seed; then the line (plain) or records (stream, bit 7; see
    # fuzz_board.cpp).
    brng = random.Random(20261225)
    MESSAGE, RAW, GARBAGE_B, DROP_LAST, FLIP_LAST, REPEAT_LAST, CUT_LAST, LONG = range(8)

    def board_msg(n, salt=1):
        return bytes([MESSAGE, *u16(n), salt])

    def board_long(n, salt=1):
        return bytes([LONG, n // 233, n % 233, salt])

    board = {
        "plain_messages": bytes([0x10, 3]) + stream(bytes(brng.randrange(256) for _ in range(700)), b"x"),
        "plain_noise": bytes([0x08, 9]) + b"\x55\xaa" * 150 + stream(b"after noise"),
        "stream_sizes": bytes([0x80 | 0x10, 5]) + b"".join(board_msg(n) for n in (1, 231, 232, 233, 464, 8192)),
        "stream_damage": bytes([0x80 | 0x08, 7]) + board_msg(700) + bytes([FLIP_LAST, *u16(900)])
        + board_msg(500, 2) + bytes([DROP_LAST]) + board_msg(300, 3) + bytes([REPEAT_LAST])
        + board_msg(240, 4) + bytes([CUT_LAST, 100]) + board_msg(20, 5),
        "stream_raw_frames": bytes([0x80 | 0x01, 2]) + bytes([RAW, 0, 233, 7, RAW, 1, 10, 8, RAW, 5, 0, 0])
        + board_msg(10) + bytes([GARBAGE_B, 4, 0x55, 0xAA, 0x55, 0x55]) + board_msg(11),
        "stream_wrap": bytes([0x80 | 0x04 | 0x18, 1]) + board_long(255 * 232, 3) + board_long(200 * 232, 4)
        + board_msg(50),
        # A message of 256 frames loses its last (seq 255); a seq 0 and a
        # seq 1 that look like its tail follow: no message.  In the largest
        # buffer a Link takes, and in 8192 with the message CRC.
        "stream_wrap_lost_255": bytes([0x80 | 0x04, 2]) + board_long(255 * 232 + 100) + bytes([DROP_LAST])
        + bytes([RAW, 0, 232, 9, RAW, 1, 10, 9]) + board_msg(50),
        "stream_wrap_lost_255_crc": bytes([0x80 | 0x20, 2]) + board_long(255 * 232 + 100) + bytes([DROP_LAST])
        + bytes([RAW, 0, 232, 9, RAW, 1, 10, 9]) + board_msg(50),
        # 59,393 bytes, its closing frame (seq 0, len 1) twice: in 8192,
        # 59391 and 65535 bytes.
        "stream_wrap_closing_repeat": bytes([0x80, 3]) + board_long(256 * 232 + 1) + bytes([REPEAT_LAST])
        + board_msg(50),
        "stream_wrap_closing_repeat_limit": bytes([0x80 | 0x04, 3]) + board_long(256 * 232 + 1)
        + bytes([REPEAT_LAST]) + board_msg(50),
        "stream_wrap_closing_repeat_whole": bytes([0x80 | 0x05 | 0x20, 3]) + board_long(256 * 232 + 1)
        + bytes([REPEAT_LAST]) + board_msg(50),
        # With the message CRC: sizes whose trailer crosses a frame's end,
        # a lost frame (the splice the trailer catches) and a repeat.
        "stream_message_crc": bytes([0x80 | 0x20 | 0x08, 4]) + board_msg(228) + board_msg(229)
        + board_msg(700, 2) + bytes([DROP_LAST]) + board_msg(900, 3) + bytes([REPEAT_LAST]) + board_msg(0),
    }
    for name, data in board.items():
        write("board", name, data)


if __name__ == "__main__":
    main()
