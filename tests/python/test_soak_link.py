"""The Link soak: 10^5 messages from one Link to another through a damaged line,
at three settings: 1 % and 5 % of frames damaged, and 5 % with message_crc on.

The sender, a framelink.Link with frame_interval=0, writes into one
pseudo-terminal; the receiver, another Link, reads a second one.  Between
them runs an injector process that forwards every byte and damages the
frames on the way: each frame, with the setting's probability, is hit by one
of the six kinds of damage a line does:
  - a bit flipped (its bytes stay on the line, failing their CRC);
  - lost whole, no byte of it arriving (a USB packet dropped);
  - repeated: it arrives twice;
  - cut: only its first bytes arrive;
  - a burst of garbage inside it, or after it (some with false 0x55 0xAA
    headers).
The sender's stream is frames back to back, so the injector reads each
frame's seq and len and follows the messages; it records every copy of a
frame that arrives intact (message on the line, frame within it) with the
bytes that came between it and the intact one before.  The first 4 bytes of
every message hold its index, which the injector records too, so the test
can check that it followed the same messages the sender sent.

Sizes run from 0 to 8192 bytes, one message in three a single frame, with
every multiple of 232 (closed by a len 0 frame) among them and messages of 1
to 3 bytes (too short for the whole index).  An empty message puts nothing
on the line (without message_crc), so it can't arrive and no counter sees it.

What the receiver gets then follows from the copies that arrived and the
bytes between them, by the link's reassembly rules (reassembly.h), which
`reassemble` below plays over them.  What is asserted:
  - what arrives is exactly what those rules give, in order.  Every message
    whose frames all arrived, with less than a frame's worth of damage
    between any two of them, arrives whole.  Anything else that arrives is
    a splice: the head of one message joined to the tail of another where
    frames vanished without a trace; with message_crc on nothing else
    arrives;
  - the counters: each is what the rules give (messages received, frames,
    sequence breaks, drops, oversize, ambiguous, repeated and stray frames,
    message CRC errors);
  - every message begun is counted once, with no model: the frames with
    seq 0 that arrived (a full one repeated right after itself is one) are
    as many as received + dropped + ambiguous.
The splices delivered are printed; docs/promises.md records their rates.

FRAMELINK_SOAK=long (make soak) sends 10^6 messages instead;
FRAMELINK_SOAK_MESSAGES=N sets the count.  Run this file as a script to soak
outside pytest (`python test_soak_link.py`, pytest's options after it).
"""

import ast
import os
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from array import array
from pathlib import Path

import pytest

from framehelp import PAYLOAD, Pty, frame_payloads

HERE = Path(__file__).resolve()
SEED = 20261223
MAX_MESSAGE = 8192
DAMAGE = ("flip", "vanish", "repeat", "cut", "burst_inside", "burst_after")
FALSE_HEADERS = 0.4      # share of bursts with false headers in them
# (share of frames damaged, message_crc on both ends)
SETTINGS = {"1%": (0.01, False), "5%": (0.05, False), "5%-message-crc": (0.05, True)}
WINDOW = 256             # messages the sender may be ahead of the receiver
ENDS = (0xFFFFFFF0, 0xFFFFFFF1)  # two clean closing messages; the second always arrives


def message_count():
    if "FRAMELINK_SOAK_MESSAGES" in os.environ:
        return int(os.environ["FRAMELINK_SOAK_MESSAGES"])
    return 1_000_000 if os.environ.get("FRAMELINK_SOAK") == "long" else 100_000


# ---------------------------------------------------------------------------
# The messages.


class Plan:
    """The messages by index: sizes drawn from the seed, contents made from
    the index, so any process can rebuild message i alone."""

    def __init__(self, count, seed=SEED):
        rng = random.Random(seed)
        self.pool = rng.randbytes(1 << 16) * 2
        edges = [0, 1, 2, 3, 4, 231, 232, 233, 8191, MAX_MESSAGE] + [PAYLOAD * k for k in range(1, 36)]
        sizes = []
        while len(sizes) + len(edges) < count:
            kind = rng.random()
            if kind < 0.01:
                sizes.append(rng.randint(0, 3))
            elif kind < 0.40:
                sizes.append(rng.randint(4, PAYLOAD - 1))
            elif kind < 0.50:
                sizes.append(PAYLOAD * rng.randint(1, MAX_MESSAGE // PAYLOAD))
            elif kind < 0.96:
                sizes.append(rng.randint(0, MAX_MESSAGE))
            else:
                sizes.append(rng.randint(MAX_MESSAGE - PAYLOAD, MAX_MESSAGE))
        sizes += edges[:count]
        rng.shuffle(sizes)
        self.sizes = sizes
        # The messages that go on the line, in order: all but the empty ones.
        self.wire = [i for i, n in enumerate(sizes) if n]

    def message(self, i):
        n = self.sizes[i] if i < len(self.sizes) else 64
        off = (i * 2654435761) % (1 << 16)
        return (struct.pack("<I", i) + self.pool[off:off + max(0, n - 4)])[:n]


def digest(data):
    return (len(data), zlib.crc32(data))


# ---------------------------------------------------------------------------
# The injector (a child process).


def injector(src, dst, noisy, rate, report):
    """Forwards src to dst; damages the first `noisy` messages on the line
    (each frame with probability rate) and passes the rest clean.  At the
    end of src (the sender's side closed) writes what it did to report."""
    rng = random.Random(SEED + 1)

    def garbage():
        junk = bytearray(rng.randbytes(rng.randint(1, 400)))
        if rng.random() < FALSE_HEADERS:
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(junk))
                junk[at:at + 2] = b"\x55\xaa"
        return junk

    arrived_msg, arrived_frame, arrived_gap, tags = array("l"), array("l"), array("l"), array("q")
    hits = {kind: 0 for kind in DAMAGE}
    bad_frames = 0
    placed = {}           # line offset -> (message, frame) of each intact copy not yet scanned
    written = 0           # bytes written so far
    scan, scan_at = bytearray(), 0  # the line from offset scan_at, not yet searched
    last_end = 0          # offset past the last good frame found
    strange = []          # good frames found where none was placed: (offset, seq, len, payload)
    message = -1          # the message on the line the frames belong to
    index = 0             # the frame within it
    at_start = True
    buf = bytearray()
    while True:
        try:
            data = os.read(src, 1 << 16)
        except OSError:
            data = b""
        if not data:
            break
        buf += data
        whole = len(buf) // 240
        out = bytearray()

        def intact(frame):
            placed[written + len(out)] = (message, index)
            out.extend(frame)

        def stray(junk):
            out.extend(junk)

        for k in range(whole):
            off = k * 240
            if buf[off] != 0x55 or buf[off + 1] != 0xAA:
                bad_frames += 1
            n = buf[off + 3]
            if at_start:
                message += 1
                index = 0
                tags.append(int.from_bytes(buf[off + 4:off + 8], "little") if n >= 4 else -1)
            else:
                index += 1
            at_start = n < PAYLOAD
            frame = bytes(buf[off:off + 240])
            kind = None if message >= noisy or rng.random() >= rate else rng.choice(DAMAGE)
            if kind is not None:
                hits[kind] += 1
            if kind is None or kind == "burst_after":
                intact(frame)
                if kind:
                    stray(garbage())
            elif kind == "repeat":
                intact(frame)
                intact(frame)
            elif kind == "flip":
                bad = bytearray(frame)
                bad[rng.randrange(240)] ^= 1 << rng.randrange(8)
                stray(bad)
            elif kind == "cut":
                stray(frame[:rng.randrange(1, 240)])
            elif kind == "burst_inside":
                cut = rng.randrange(1, 240)
                stray(frame[:cut] + garbage() + frame[cut:])
            # "vanish": nothing of it
        del buf[:whole * 240]
        view = memoryview(out)
        while view:
            view = view[os.write(dst, view):]
        written += len(out)
        # The good frames on the line, as the decoder finds them: a header
        # whose 240 bytes pass their CRC, the search going on after it, or
        # one byte on after a failure.  Each is a copy placed intact, or one
        # nobody placed: a frame that re-formed (a burst inside it after its
        # first byte, the burst ending in 0x55), or a CRC matched by chance.
        scan += out
        pos = 0
        while True:
            i = scan.find(b"\x55\xaa", pos)
            if i < 0 or i + 240 > len(scan):
                pos = len(scan) - 1 if i < 0 else i
                break
            if zlib.crc32(scan[i:i + 236]) == int.from_bytes(scan[i + 236:i + 240], "little"):
                at = scan_at + i
                m, k = placed.pop(at, (-1, len(strange)))
                if m < 0:
                    strange.append((at, scan[i + 2], scan[i + 3], bytes(scan[i + 4:i + 236])))
                arrived_msg.append(m)
                arrived_frame.append(k)
                arrived_gap.append(at - last_end)
                last_end = at + 240
                pos = i + 240
            else:
                pos = i + 1
        del scan[:max(pos, 0)]
        scan_at += max(pos, 0)
    assert not placed, f"{len(placed)} intact frames not found on the line"
    Path(report + ".strange").write_text(repr(strange))
    Path(report).write_bytes(b"".join([
        struct.pack("<qqq", len(arrived_msg), len(tags), bad_frames),
        struct.pack("<" + "q" * len(DAMAGE), *(hits[k] for k in DAMAGE)),
        arrived_msg.tobytes(), arrived_frame.tobytes(), arrived_gap.tobytes(), tags.tobytes()]))


def read_report(path):
    raw = Path(path).read_bytes()
    n_arrived, n_tags, bad_frames = struct.unpack_from("<qqq", raw)
    off = 24
    hits = dict(zip(DAMAGE, struct.unpack_from("<" + "q" * len(DAMAGE), raw, off)))
    off += 8 * len(DAMAGE)
    parts = []
    for code, n in (("l", n_arrived), ("l", n_arrived), ("l", n_arrived), ("q", n_tags)):
        parts.append(array(code, raw[off:off + 8 * n]))
        off += 8 * n
    msgs, frames, gaps, tags = parts
    strange = ast.literal_eval(Path(str(path) + ".strange").read_text())
    return {"arrived": list(zip(msgs, frames, gaps)), "tags": tags, "bad_frames": bad_frames, "hits": hits,
            "strange": strange}


# ---------------------------------------------------------------------------
# What the rules give.


def reassemble(frames, max_message=MAX_MESSAGE, message_crc=False):
    """The link's reassembly (the rules in reassembly.h) over the frames
    that crossed, as (seq, payload, gap) triples, gap the bytes discarded
    before the frame since the last one that crossed; returns the delivered
    messages (their digests) and the counts.  Frames here never have len
    above 232."""
    if message_crc:
        max_message += 4
    AWAIT, TAKING, FOLLOW, DROP = range(4)
    mode, next_seq, buf = AWAIT, 0, bytearray()
    prev_full_seq, prev = -1, None
    closing = False  # the last frame closed a message given up: a repeat of it is skipped
    delivered = []
    counts = {"breaks": 0, "dropped": 0, "too_long": 0, "ambiguous": 0, "stray": 0, "repeated": 0, "crc": 0}

    def rest(seq, short):
        return (AWAIT, 0) if short else (DROP, (seq + 1) & 0xFF)

    def take(seq, payload, short):
        if len(buf) + len(payload) > max_message:
            counts["too_long"] += 1
            counts["dropped"] += 1
            buf.clear()
            return (AWAIT, 0) if short else (FOLLOW, (seq + 1) & 0xFF)
        buf.extend(payload)
        if not short:
            return TAKING, (seq + 1) & 0xFF
        if not message_crc:
            delivered.append(digest(buf))
        elif len(buf) >= 4 and zlib.crc32(buf[:-4]).to_bytes(4, "little") == buf[-4:]:
            delivered.append(digest(buf[:-4]))
        else:
            counts["crc"] += 1
            counts["dropped"] += 1
        buf.clear()
        return AWAIT, 0

    for seq, payload, gap in frames:
        short = len(payload) < PAYLOAD
        if prev == (seq, payload) and ((not short and seq == prev_full_seq) or (short and closing)):
            counts["repeated"] += 1
            continue
        last_full_seq, prev_full_seq, prev = prev_full_seq, (-1 if short else seq), (seq, payload)
        closing = False
        # With the message CRC a message being taken ignores the gap.
        if mode != AWAIT and seq == next_seq and (gap < 240 or (message_crc and mode == TAKING)):
            if mode == TAKING:
                before = len(delivered)
                mode, next_seq = take(seq, payload, short)
                closing = short and (len(delivered) == before or seq == 0)
            else:  # FOLLOW or DROP: the dropped message goes on
                mode, next_seq = (AWAIT, 0) if short else (mode, (seq + 1) & 0xFF)
                closing = short
            continue
        if mode == TAKING:
            counts["breaks"] += 1
            counts["dropped"] += 1
            buf.clear()
        if seq != 0:
            counts["stray"] += 1
            mode, next_seq = rest(seq, short)
        elif last_full_seq >= 128 and not message_crc:
            counts["ambiguous"] += 1
            mode, next_seq = rest(seq, short)
        else:
            buf.clear()
            mode, next_seq = take(seq, payload, short)
    return delivered, counts


# ---------------------------------------------------------------------------
# The run.


def with_crc(m):
    return m + zlib.crc32(m).to_bytes(4, "little")


def soak(count, rate, message_crc):
    """Sends count messages through the injector; returns what is needed to
    judge the run."""
    import framelink

    plan = Plan(count)
    noisy = len(plan.wire)
    a, b = Pty(), Pty()
    delivered, faults = [], []
    state = {"last": -1, "done": False}
    progress = threading.Condition()
    with tempfile.TemporaryDirectory() as tmp:
        report = Path(tmp) / "injector"
        inj = subprocess.Popen([sys.executable, str(HERE), "injector", str(a.master), str(b.master), str(noisy),
                                str(rate), str(report)], pass_fds=(a.master, b.master), stderr=subprocess.PIPE)
        a.close_master()
        os.close(b.master)
        b.master = -1
        rx = framelink.Link(b.path, frame_interval=0, message_crc=message_crc)
        # The injector is a Python process that a loaded machine (make test
        # runs its stages side by side) may stall for seconds: the sender
        # waits for it as long as the receiver is waited for.
        tx = framelink.Link(a.path, frame_interval=0, message_crc=message_crc, write_timeout=60)

        def receive():
            try:
                while True:
                    m = rx.receive(timeout=60)
                    if m is None:
                        faults.append("nothing arrived for 60 s")
                        return
                    delivered.append(digest(m))
                    if len(m) >= 4:
                        tag = int.from_bytes(m[:4], "little")
                        if tag == ENDS[1]:
                            return
                        if tag < count:
                            with progress:
                                state["last"] = max(state["last"], tag)
                                progress.notify_all()
            finally:
                with progress:
                    state["done"] = True
                    progress.notify_all()

        receiver = threading.Thread(target=receive)
        receiver.start()
        try:
            started = time.monotonic()
            for i in range(count):
                if i - state["last"] > WINDOW:
                    with progress:
                        if not progress.wait_for(lambda: i - state["last"] <= WINDOW or state["done"], 60):
                            raise AssertionError(f"the receiver is stuck: message {state['last']} the last to arrive")
                tx.send(plan.message(i))
            for end in ENDS:
                tx.send(plan.message(end))
            receiver.join(120)
            assert not receiver.is_alive(), "the closing message did not arrive"
            seconds = time.monotonic() - started
            rx_stats, tx_stats = rx.stats, tx.stats
        finally:
            tx.close()
            a.close()
            _, err = inj.communicate(timeout=60)
            rx.close()
            b.close()
        assert inj.returncode == 0, err.decode()
        record = read_report(report)
    assert not faults, faults
    return plan, delivered, record, rx_stats, tx_stats, seconds


@pytest.fixture(scope="module", params=list(SETTINGS))
def run(request):
    rate, message_crc = SETTINGS[request.param]
    plan, delivered, record, rx_stats, tx_stats, seconds = soak(message_count(), rate, message_crc)
    # With message_crc an empty message goes out as its trailer.
    wire = (list(range(len(plan.sizes))) if message_crc else list(plan.wire)) + list(ENDS)
    on_line = [with_crc(plan.message(i)) if message_crc else plan.message(i) for i in wire]  # a generator would do
    sizes = [len(m) for m in on_line]
    sent = {digest(plan.message(i)) for i in wire}
    cache = {}

    def payloads(m):  # the frames of message m on the line; arrivals come in order
        if m not in cache:
            cache.clear()
            cache[m] = frame_payloads(on_line[m])
        return cache[m]

    arrivals = record["arrived"]
    strange = record["strange"]

    def frame_at(m, k, gap):  # (seq, payload, gap); m < 0: the k-th frame nobody placed
        if m < 0:
            _, seq, n, payload = strange[k]
            return seq, payload[:n], gap
        seq, payload = payloads(m)[k]
        return seq, payload, gap

    expected, counts = reassemble((frame_at(*a) for a in arrivals), message_crc=message_crc)
    del on_line, cache
    splices = [d for d in delivered if d not in sent]
    print(f"\nsoak {request.param}: {len(plan.sizes)} messages ({len(wire) - len(ENDS)} on the line) in "
          f"{seconds:.1f} s; frames damaged: {record['hits']}; {len(delivered)} delivered, "
          f"{len(splices)} of them splices; {len(strange)} good frames where none was placed")
    return {"setting": request.param, "message_crc": message_crc, "plan": plan, "delivered": delivered,
            "record": record, "rx": rx_stats, "tx": tx_stats, "wire": wire, "sizes": sizes,
            "digests": [digest(plan.message(i)) for i in wire], "arrivals": arrivals, "expected": expected,
            "counts": counts, "splices": splices}


def frame_count(n):
    return n // PAYLOAD + 1 if n else 0


def test_the_injector_followed_the_senders_messages(run):
    plan, record = run["plan"], run["record"]
    assert record["bad_frames"] == 0
    assert len(record["tags"]) == len(run["wire"])
    wrong = [(m, i) for m, i in enumerate(run["wire"][:-len(ENDS)])
             if plan.sizes[i] >= 4 and record["tags"][m] != i]
    assert not wrong, f"message {wrong[0][0]} on the line carries index {record['tags'][wrong[0][0]]}"
    sizes = [plan.sizes[i] for i in plan.wire]
    assert min(plan.sizes) == 0 and max(sizes) == MAX_MESSAGE and min(sizes) == 1
    assert {PAYLOAD * k for k in range(1, 36)} <= set(sizes)
    assert all(n > 0 for n in record["hits"].values()), record["hits"]


def test_what_arrives_is_what_the_rules_give(run):
    delivered, expected = run["delivered"], run["expected"]
    if delivered != expected:
        at = next((k for k, (d, e) in enumerate(zip(delivered, expected)) if d != e), min(len(delivered), len(expected)))
        raise AssertionError(f"{len(delivered)} delivered, {len(expected)} expected; they part at {at}: "
                             f"{delivered[at:at + 3]} against {expected[at:at + 3]}")


def test_every_message_that_arrived_whole_is_delivered_once_in_order(run):
    """Model-free: the delivered messages, matched to what was sent."""
    digests, sizes, arrivals = run["digests"], run["sizes"], run["arrivals"]
    # Which messages arrived whole: each frame in order, a full one maybe
    # repeated right after itself, less than 240 bytes before each.
    by_message = {}
    for m, k, gap in arrivals:
        if m >= 0:
            by_message.setdefault(m, []).append((k, gap))
    whole = []
    for m, got in by_message.items():
        ks = [k for i, (k, _) in enumerate(got) if i == 0 or got[i - 1][0] != k]
        if ks == list(range(frame_count(sizes[m]))) and all(gap < 240 for k, gap in got if k > 0):
            whole.append(m)
    positions, last = [], -1
    index = {}
    for m, d in enumerate(digests):
        index.setdefault(d, []).append(m)
    # A one-frame message whose frame arrived twice is two messages.
    twice = {m for m, got in by_message.items() if frame_count(sizes[m]) == 1 and len(got) > 1}
    again = False  # the message matched last may come a second time
    for d in run["delivered"]:
        if again and digests[last] == d:
            again = False
            continue
        later = [m for m in index.get(d, ()) if m > last]
        if later:
            positions.append(later[0])
            last = later[0]
            again = last in twice
        elif d in index:
            raise AssertionError(f"message {index[d][-1]} arrived twice or out of order")
    arrived = set(positions)
    missing = [m for m in whole if m not in arrived]
    assert not missing, f"message {missing[0]} ({sizes[missing[0]]} bytes, all its frames arrived) was not delivered"
    if run["message_crc"]:
        assert not run["splices"], f"{len(run['splices'])} splices got past the message CRC"


def test_the_counters_account_for_every_message(run):
    rx, tx, counts = run["rx"], run["tx"], run["counts"]
    assert rx.messages_received == len(run["delivered"])
    got = (rx.sequence_breaks, rx.messages_dropped, rx.oversize_messages, rx.ambiguous_drops, rx.stray_frames,
           rx.repeated_frames, rx.message_crc_errors)
    assert got == (counts["breaks"], counts["dropped"], counts["too_long"], counts["ambiguous"], counts["stray"],
                   counts["repeated"], counts["crc"])
    assert (rx.invalid_lengths, rx.queue_overflows) == (0, 0)
    assert rx.frames_received == len(run["arrivals"])
    assert rx.crc_errors > 0 and rx.bytes_discarded > 0 and rx.repeated_frames > 0
    # Without the rules, from the injector's record alone: every frame with
    # seq 0 that arrived begins a message (a full one repeated right after
    # itself is skipped), and each is counted exactly once.
    arrivals, sizes = run["arrivals"], run["sizes"]
    strange = run["record"]["strange"]
    begun = sum(1 for i, (m, k, _) in enumerate(arrivals) if m >= 0 and k == 0 and not (
        i > 0 and arrivals[i - 1][:2] == (m, 0) and sizes[m] >= PAYLOAD))
    begun += sum(1 for m, k, _ in arrivals if m < 0 and strange[k][1] == 0)
    assert rx.messages_received + rx.messages_dropped + rx.ambiguous_drops == begun
    # The sender: every frame written, none failed.
    assert tx.frames_sent == sum(frame_count(n) for n in sizes)
    assert tx.write_errors == 0


def test_drop_efficiency_against_a_perfect_receiver(run):
    """The messages delivered against those a perfect receiver would give: one
    that knows which frames are whose, and delivers every message all of
    whose frames arrived intact (in any order, whatever came between).  With
    message_crc on the rules give up almost none of them (the goal: 0.999 of
    them at 5 % damage) and let no false message through; without it the gap
    rule gives some up to stop splices.  The figures are printed;
    RELIABILITY.md records them."""
    sizes, digests, arrivals = run["sizes"], run["digests"], run["arrivals"]
    seen = {}
    for m, k, _ in arrivals:
        if m >= 0:
            seen.setdefault(m, set()).add(k)
    perfect = [m for m, got in seen.items() if len(got) == frame_count(sizes[m])]
    left = {}
    for d in run["delivered"]:
        left[d] = left.get(d, 0) + 1
    kept = 0
    for m in perfect:
        if left.get(digests[m], 0) > 0:
            left[digests[m]] -= 1
            kept += 1
    efficiency = kept / len(perfect)
    rx = run["rx"]
    print(f"\nsoak {run['setting']}: a perfect receiver delivers {len(perfect)} of {len(digests)} messages; "
          f"delivered {len(run['delivered'])}, {kept} of the perfect ones: efficiency {efficiency:.6f}; "
          f"false accepts {len(run['splices'])}; tally: received {rx.messages_received}, dropped "
          f"{rx.messages_dropped} (sequence {rx.sequence_breaks}, oversize {rx.oversize_messages}, message crc "
          f"{rx.message_crc_errors}), ambiguous {rx.ambiguous_drops}, stray {rx.stray_frames}, repeated "
          f"{rx.repeated_frames}")
    if run["message_crc"]:
        assert not run["splices"]
        assert efficiency >= 0.999, f"{len(perfect) - kept} of {len(perfect)} deliverable messages given up"

if __name__ == "__main__":
    if sys.argv[1:2] == ["injector"]:
        injector(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
    else:
        sys.exit(pytest.main([__file__, "-q", "-s"] + sys.argv[1:]))
