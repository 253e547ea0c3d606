"""The receiver's rules where a Link and the module functions show them.

A message longer than 256 frames wraps its seq to 0 inside itself.  Two
ways it could leave a fragment behind, written to the line as hand-built
streams, through a Link (max_message 8192 and 59391, with and without the
message CRC) and the module functions (8192):

  - its frame 255 lost whole: its frame 256, a seq 0 with nothing discarded
    before it, must not begin a message (its last 608 bytes);
  - a message of 256 * j + 1 frames whose closing frame (seq 0, len 1) the
    line delivers twice: the repeat must not arrive as a message of its own.

The message after them arrives either way.

With the message CRC on, a frame's worth of garbage between two frames of a
message, with nothing lost, costs nothing: the CRC decides, not the gap.
"""

import zlib

import pytest

import framelink
from framehelp import PAYLOAD, Pty, frame_payloads, frame, pattern, stream
from test_module import EMPTY, run as run_module

WAIT = 10.0
AFTER = b"the message after"


def with_crc(m):
    return m + zlib.crc32(m).to_bytes(4, "little")


def frames_of(m, message_crc=False):
    return [frame(seq, payload) for seq, payload in frame_payloads(with_crc(m) if message_crc else m)]


def lost_frame_255(message_crc=False):
    """60,000 bytes (259 frames, seq 0..255 then 0, 1, 2) without frame 255."""
    f = frames_of(pattern(60000, 1), message_crc)
    del f[255]
    return b"".join(f)


def repeated_closing_frame(message_crc=False):
    """59,392 bytes of A and a Z: 256 full frames and a closing frame with seq
    0 and len 1 (5 with the message CRC), which comes twice."""
    f = frames_of(b"A" * (256 * PAYLOAD) + b"Z", message_crc)
    assert f[-1][2] == 0 and f[-1][3] < PAYLOAD
    return b"".join(f + [f[-1]])


@pytest.fixture
def pty():
    p = Pty()
    yield p
    p.close()


# (stream, the counter that takes the fragment's place without and with the message CRC)
STREAMS = {
    "lost frame 255": (lost_frame_255, ("ambiguous_drops", "message_crc_errors")),
    "repeated closing frame": (repeated_closing_frame, ("repeated_frames", "repeated_frames")),
}


@pytest.mark.parametrize("message_crc", [False, True], ids=["plain", "message-crc"])
@pytest.mark.parametrize("max_message", [8192, 59391])
@pytest.mark.parametrize("name", list(STREAMS))
def test_a_link_delivers_no_fragment_of_a_wrapped_message(pty, links, name, max_message, message_crc):
    make, counters = STREAMS[name]
    link = links(pty.path, max_message=max_message, message_crc=message_crc)
    after = with_crc(AFTER) if message_crc else AFTER
    pty.write(make(message_crc) + b"".join(frame(seq, p) for seq, p in frame_payloads(after)))
    assert link.receive(WAIT) == AFTER
    assert link.receive(0.2) is None
    st = link.stats
    assert getattr(st, counters[message_crc]) == 1
    assert st.messages_received == 1
    # The long message is dropped once, as too long for the buffer or broken
    # at the lost frame; with the message CRC the tail after the lost frame
    # is a message of its own that fails its CRC.
    assert st.messages_dropped == 1 + (message_crc and name == "lost frame 255")


@pytest.mark.parametrize("name", list(STREAMS))
def test_the_module_functions_deliver_no_fragment_of_a_wrapped_message(name):
    make, _ = STREAMS[name]
    (got, after), _ = run_module("exchange", [make(), stream(AFTER)], 1)
    assert got == [AFTER]
    assert after == EMPTY


@pytest.mark.parametrize("message_crc", [False, True], ids=["plain", "message-crc"])
def test_a_frame_of_garbage_between_two_frames_breaks_a_message_only_without_the_message_crc(pty, links, message_crc):
    link = links(pty.path, message_crc=message_crc)
    m = pattern(700, 2)
    f = frames_of(m, message_crc)
    noise = bytes((i * 37 + 11) & 0xFF for i in range(300)).replace(b"\x55", b"\x56")
    pty.write(f[0] + f[1] + noise + b"".join(f[2:]) + b"".join(frames_of(AFTER, message_crc)))
    got = [link.receive(WAIT) for _ in range(1 if not message_crc else 2)]
    assert got == ([m, AFTER] if message_crc else [AFTER])
    st = link.stats
    assert (st.sequence_breaks, st.bytes_discarded) == (0 if message_crc else 1, 300)
