"""The Link soak: 10^5 messages from one Link to another through a damaged line,
at three settings: 1 % and 5 % of frames damaged, and 5 % with message_crc on.

The sender, a framelink.Link with frame_interval=0, writes into one end of a
framelink.cable; the receiver, another Link, reads the other.  The cable
damages the frames on the way: each frame, with the setting's probability,
is hit by one of the five kinds of damage a line does (framelink.Damage):
  - a bit flipped (its bytes stay on the line, failing their CRC);
  - lost whole, no byte of it arriving (a USB packet dropped);
  - repeated: it arrives twice;
  - cut: only its first bytes arrive;
  - garbage before it (one noise in four with a false 0x55 0xAA header).
What the cable passes on is a function of the bytes and the seed alone, and
Damage.apply gives the same bytes, so the test plays the sender's stream
(frames back to back) through it a frame at a time: it knows which copies
of which frames crossed intact, finds every good frame on the line as the
decoder does, and records each with the bytes that came between it and the
one before.  The cable's own counters must match that replay.

Sizes run from 0 to 8192 bytes, one message in three a single frame, with
every multiple of 232 (closed by a len 0 frame) among them and messages of 1
to 3 bytes (too short for the whole index).  An empty message puts nothing
on the line (without message_crc), so it can't arrive and no counter sees it.

What the receiver gets then follows from the good frames on the line and the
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

import os
import random
import struct
import sys
import threading
import time
import zlib
from array import array

import pytest

from framehelp import FRAME, PAYLOAD, frame_payloads, wait_until
from framehelp import frame as make_frame

SEED = 20261223
MAX_MESSAGE = 8192
DAMAGE = ("flip", "lose", "repeat", "cut", "garbage")
STATS = {"flip": "flipped", "lose": "lost", "repeat": "repeated", "cut": "cut", "garbage": "garbage"}
# (share of frames damaged, message_crc on both ends)
SETTINGS = {"1%": (0.01, False), "5%": (0.05, False), "5%-message-crc": (0.05, True)}
WINDOW = 256             # messages the sender may be ahead of the receiver
# Two closing messages; the second is sent again until it arrives.
ENDS = (0xFFFFFFF0, 0xFFFFFFF1)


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
# The line, replayed.


def replay(messages, damage, seed):
    """What the cable passed on for messages (as they went on the line, in
    order), found as the decoder finds it: every good frame, as (message,
    frame within it, bytes between it and the good frame before), the
    damage each kind did, and the good frames nobody placed (a CRC matched
    by chance: (offset, seq, len, payload))."""
    arrived_msg, arrived_frame, arrived_gap = array("l"), array("l"), array("l")
    hits = {kind: 0 for kind in DAMAGE}
    placed = {}           # line offset -> (message, frame) of each intact copy not yet scanned
    written = 0           # bytes on the line so far
    scan, scan_at = bytearray(), 0  # the line from offset scan_at, not yet searched
    last_end = 0          # offset past the last good frame found
    strange = []
    fed = 0               # frames through the cable so far
    for m, message in enumerate(messages):
        out = bytearray()
        for k, (seq, payload) in enumerate(frame_payloads(message)):
            frame = make_frame(seq, payload)
            got = damage.apply(frame, seed, first_frame=fed)
            fed += 1
            if got == frame:
                placed[written + len(out)] = (m, k)
            elif got == frame * 2:
                hits["repeat"] += 1
                placed[written + len(out)] = (m, k)
                placed[written + len(out) + FRAME] = (m, k)
            elif not got:
                hits["lose"] += 1
            elif len(got) > FRAME and got.endswith(frame):
                hits["garbage"] += 1
                placed[written + len(out) + len(got) - FRAME] = (m, k)
            else:
                hits["flip" if len(got) == FRAME else "cut"] += 1
            out += got
        written += len(out)
        # The good frames on the line, as the decoder finds them: a header
        # whose 240 bytes pass their CRC, the search going on after it, or
        # one byte on after a failure.
        scan += out
        pos = 0
        while True:
            i = scan.find(b"\x55\xaa", pos)
            if i < 0 or i + FRAME > len(scan):
                pos = len(scan) - 1 if i < 0 else i
                break
            if zlib.crc32(scan[i:i + 236]) == int.from_bytes(scan[i + 236:i + 240], "little"):
                at = scan_at + i
                mm, kk = placed.pop(at, (-1, len(strange)))
                if mm < 0:
                    strange.append((at, scan[i + 2], scan[i + 3], bytes(scan[i + 4:i + 236])))
                arrived_msg.append(mm)
                arrived_frame.append(kk)
                arrived_gap.append(at - last_end)
                last_end = at + FRAME
                pos = i + FRAME
            else:
                pos = i + 1
        del scan[:max(pos, 0)]
        scan_at += max(pos, 0)
    # An intact copy the decoder can't find had its header taken by a frame
    # that re-formed just before it: a cut after 239 bytes whose last one was
    # 0x55, completed by the copy's first byte.
    formed = [at for at, *_ in strange]
    lost = [p for p in placed if not any(p - FRAME < at < p for at in formed)]
    assert not lost, f"{len(lost)} intact frames not found on the line"
    return {"arrived": list(zip(arrived_msg, arrived_frame, arrived_gap)), "hits": hits, "frames": fed,
            "bytes": written, "strange": strange}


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
    """Sends count messages across a damaged cable; returns what is needed
    to judge the run."""
    import framelink

    plan = Plan(count)
    damage = framelink.Damage(**{kind: rate / len(DAMAGE) for kind in DAMAGE})
    delivered, faults = [], []
    state = {"last": -1, "done": False}
    progress = threading.Condition()
    with framelink.cable(damage, seed=SEED + 1) as cable:
        rx = framelink.Link(cable.b, frame_interval=0, message_crc=message_crc)
        # A loaded machine (make test runs its stages side by side) may stall
        # the receiver for seconds: the sender waits for it as long as the
        # receiver is waited for.
        tx = framelink.Link(cable.a, frame_interval=0, message_crc=message_crc, write_timeout=60)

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
        ends = [ENDS[0]]
        try:
            started = time.monotonic()
            for i in range(count):
                if i - state["last"] > WINDOW:
                    with progress:
                        if not progress.wait_for(lambda: i - state["last"] <= WINDOW or state["done"], 60):
                            raise AssertionError(f"the receiver is stuck: message {state['last']} the last to arrive")
                tx.send(plan.message(i))
            tx.send(plan.message(ENDS[0]))
            # The line damages the closing message too: again until it comes.
            while not state["done"] and len(ends) < 100:
                tx.send(plan.message(ENDS[1]))
                ends.append(ENDS[1])
                with progress:
                    progress.wait_for(lambda: state["done"], 0.5)
            receiver.join(120)
            assert not receiver.is_alive(), "the closing message did not arrive"
            seconds = time.monotonic() - started
            # Whatever is still on its way, then the counters.
            sent = tx.stats.frames_sent
            wait_until(lambda: cable.stats.frames_a_to_b == sent, "the cable to carry every frame", 60)
            while (m := rx.receive(timeout=1)) is not None:
                delivered.append(digest(m))
            rx_stats, tx_stats, cable_stats = rx.stats, tx.stats, cable.stats
        finally:
            tx.close()
            rx.close()
    assert not faults, faults
    return plan, ends, damage, delivered, rx_stats, tx_stats, cable_stats, seconds


@pytest.fixture(scope="module", params=list(SETTINGS))
def run(request):
    rate, message_crc = SETTINGS[request.param]
    plan, ends, damage, delivered, rx_stats, tx_stats, cable_stats, seconds = soak(message_count(), rate, message_crc)
    # With message_crc an empty message goes out as its trailer.
    wire = (list(range(len(plan.sizes))) if message_crc else list(plan.wire)) + ends
    on_line = [with_crc(plan.message(i)) if message_crc else plan.message(i) for i in wire]  # a generator would do
    record = replay(on_line, damage, SEED + 1)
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
    print(f"\nsoak {request.param}: {len(plan.sizes)} messages ({len(wire) - len(ends)} on the line) in "
          f"{seconds:.1f} s; frames damaged: {record['hits']}; {len(delivered)} delivered, "
          f"{len(splices)} of them splices; {len(strange)} good frames where none was placed")
    return {"setting": request.param, "message_crc": message_crc, "plan": plan, "delivered": delivered,
            "record": record, "rx": rx_stats, "tx": tx_stats, "cable": cable_stats, "wire": wire, "sizes": sizes,
            "digests": [digest(plan.message(i)) for i in wire], "arrivals": arrivals, "expected": expected,
            "counts": counts, "splices": splices}


def frame_count(n):
    return n // PAYLOAD + 1 if n else 0


def test_the_cable_did_what_the_replay_says(run):
    plan, record, cable = run["plan"], run["record"], run["cable"]
    assert cable.frames_a_to_b == record["frames"] == run["tx"].frames_sent
    assert cable.bytes_a_to_b == FRAME * record["frames"]
    assert {kind: getattr(cable, STATS[kind]) for kind in DAMAGE} == record["hits"]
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
    # Without the rules, from the replay's record alone: every frame with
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
    sys.exit(pytest.main([__file__, "-q", "-s"] + sys.argv[1:]))
