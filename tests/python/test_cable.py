"""framelink.cable(): messages across it both ways, each kind of damage at
its rate with the receiver's counters to show it, the same line from the
same seed however the bytes are written, and its paths gone once closed."""

import gc
import math
import subprocess
import sys
import os
import random
import select
import time
import tty

import pytest

import framelink
from framehelp import PAYLOAD, frame, tool_path, wait_until

BOUNDARY_SIZES = (0, 1, 231, 232, 233, 463, 464, 465, 8191, 8192)


def open_end(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def write_all(fd, data, piece=None, pause=0.0):
    view = memoryview(bytes(data))
    while view:
        select.select([], [fd], [], 5)
        n = os.write(fd, view[:piece] if piece else view)
        view = view[n:]
        if pause:
            time.sleep(pause)


def read_for(fd, want, quiet=10.0, timeout=20.0):
    """What arrives at fd: want bytes, or what came until quiet seconds of
    silence once something did."""
    buf = bytearray()
    deadline = time.monotonic() + timeout
    while len(buf) < want and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], quiet)
        if not r:
            break
        buf += os.read(fd, 1 << 16)
    return bytes(buf)


def single_frame_messages(n):
    return [b"%05d" % i + bytes([i % 251]) * 90 for i in range(n)]


def test_carries_every_boundary_size_both_ways_and_leaves_nothing_behind():
    with framelink.cable() as c:
        folder = os.path.dirname(c.a)
        assert os.path.islink(c.a) and os.path.islink(c.b)
        with framelink.Link(c.a, frame_interval=0) as a, framelink.Link(c.b, frame_interval=0) as b:
            for size in BOUNDARY_SIZES:
                message = bytes(random.Random(size).randbytes(size))
                for src, dst, way in ((a, b, "a -> b"), (b, a, "b -> a")):
                    src.send(message)
                    if size == 0:
                        continue  # an empty message puts nothing on the line
                    assert dst.receive(timeout=10) == message, (size, way)
        sent = 240 * sum(frames_of(n) for n in BOUNDARY_SIZES)
        assert c.stats.bytes_a_to_b == c.stats.bytes_b_to_a == sent
        assert c.stats.frames_a_to_b == sent // 240
    assert c.closed
    for path in (c.a, c.b, folder):
        assert not os.path.lexists(path)
    c.close()  # again: nothing


def frames_of(n):
    return 0 if n == 0 else n // PAYLOAD + 1


def binomial_bounds(n, p, sigmas=5):
    spread = sigmas * math.sqrt(n * p * (1 - p))
    return n * p - spread, n * p + spread


# kind -> (the stats field, what the receiver's counters and count show)
KINDS = {
    "flip": ("flipped", lambda rx, hit, n: rx.crc_errors == hit and rx.messages_received == n - hit),
    "lose": ("lost", lambda rx, hit, n: rx.crc_errors == 0 and rx.messages_received == n - hit),
    # A message of one short frame, repeated, is a message sent twice.
    "repeat": ("repeated", lambda rx, hit, n: rx.messages_received == n + hit),
    "cut": ("cut", lambda rx, hit, n: rx.crc_errors >= hit and rx.messages_received == n - hit),
    "garbage": ("garbage", lambda rx, hit, n: hit <= rx.bytes_discarded <= 400 * hit and rx.messages_received == n),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_each_kind_of_damage_alone_at_its_rate(kind):
    n, rate = 3000, 0.05
    field, shows = KINDS[kind]
    messages = single_frame_messages(n)
    with framelink.cable(framelink.Damage(**{kind: rate}), seed=2026) as c:
        with framelink.Link(c.a, frame_interval=0) as tx, framelink.Link(c.b, queue_size=n) as rx:
            for m in messages:
                tx.send(m)
            wait_until(lambda: c.stats.frames_a_to_b == n, "every frame through the cable")
            time.sleep(0.3)
            got = []
            while (m := rx.receive(timeout=1)) is not None:
                got.append(m)
            stats = c.stats
            hit = getattr(stats, field)
            low, high = binomial_bounds(n, rate)
            assert low <= hit <= high, (kind, hit)
            assert sum(stats[4:]) == hit, "one kind only"
            assert shows(rx.stats, hit, n), (kind, hit, rx.stats)
            assert len(got) == rx.stats.messages_received
            assert set(got) <= set(messages)


def raw_stream(count, seed):
    """Frames with chatter between some of them (a lone 0x55 among it)."""
    rng = random.Random(seed)
    out = bytearray()
    for i in range(count):
        if i % 4 == 0:
            out += b"\x01\x55\x02"
        out += frame(i & 0xFF, rng.randbytes(rng.randint(1, PAYLOAD)).replace(b"\x55", b"\x56"))
    return bytes(out)


def through(damage, seed, data, piece=None, pause=0.0):
    """What b reads of data written at a: as many bytes as Damage.apply says
    come (or what came by the timeout), and nothing after them."""
    want = len(damage.apply(data, seed))
    with framelink.cable(damage, seed=seed) as c:
        a, b = open_end(c.a), open_end(c.b)
        try:
            write_all(a, data, piece, pause)
            got = read_for(b, want)
            assert read_for(b, 1, quiet=0.2) == b""
            return got
        finally:
            os.close(a)
            os.close(b)


def test_same_seed_same_line_however_written_and_other_seeds_differ():
    damage = framelink.Damage(flip=0.1, lose=0.1, repeat=0.1, cut=0.1, garbage=0.1)
    data = raw_stream(300, 1)
    whole = through(damage, 99, data)
    assert whole == damage.apply(data, 99)
    assert whole != data
    assert through(damage, 99, data, piece=97, pause=0.001) == whole
    assert through(damage, 99, data, piece=240) == whole
    assert through(damage, 100, data) != whole


def test_one_way_damage_and_a_clean_cable_pass_bytes_as_they_are():
    data = raw_stream(100, 2)
    for damage in (None, framelink.Damage(lose=1.0, both_ways=False)):
        with framelink.cable(damage, seed=1) as c:
            a, b = open_end(c.a), open_end(c.b)
            try:
                write_all(b, data)
                assert read_for(a, len(data)) == data
            finally:
                os.close(a)
                os.close(b)


@pytest.mark.parametrize("rates, error", [
    (dict(flip=-0.1), ValueError),
    (dict(lose=1.5), ValueError),
    (dict(flip=0.6, cut=0.6), ValueError),
    (dict(garbage=float("nan")), ValueError),
    (dict(repeat="often"), TypeError),
])
def test_damage_refuses_rates_that_cant_be(rates, error):
    with pytest.raises(error):
        framelink.Damage(**rates)


def test_damage_and_cable_describe_themselves():
    d = framelink.Damage(flip=0.25, both_ways=False)
    assert (d.flip, d.lose, d.both_ways) == (0.25, 0.0, False)
    assert eval(repr(d), {"framelink": framelink}) == d
    assert d != framelink.Damage(flip=0.25)
    with framelink.cable(d, seed=7) as c:
        assert (c.damage, c.seed, c.closed) == (d, 7, False)
        assert c.a in repr(c)
    with framelink.cable() as c:
        assert c.damage is None and isinstance(c.seed, int)
    with pytest.raises(TypeError):
        framelink.cable("flip")
    with pytest.raises(ValueError):
        framelink.cable(seed=-1)


def test_a_folder_given_holds_the_ends_and_stays(tmp_path):
    with framelink.cable(dir=tmp_path) as c:
        assert (c.a, c.b) == (str(tmp_path / "a"), str(tmp_path / "b"))
        with pytest.raises(FileExistsError):
            framelink.cable(dir=tmp_path)
    assert tmp_path.exists() and not list(tmp_path.iterdir())


def test_a_link_on_a_closed_cable_sees_the_line_hang_up():
    c = framelink.cable()
    with framelink.Link(c.a) as link:
        c.close()
        wait_until(lambda: not link.connected, "the line lost")


def test_loop_gives_each_message_back_through_the_receive_step():
    with framelink.Link("loop://", frame_interval=0) as link:
        for size in BOUNDARY_SIZES:
            message = random.Random(size).randbytes(size)
            link.send(message)
            if size:
                assert link.receive(timeout=5) == message, size
        assert link.receive(timeout=0) is None
        stats = link.stats
        assert stats.frames_sent == stats.frames_received == sum(frames_of(n) for n in BOUNDARY_SIZES)
        assert stats.messages_received == len(BOUNDARY_SIZES) - 1
        assert stats.crc_errors == stats.bytes_discarded == 0


PLUGIN_USER = '''
import framelink

def test_clean(framelink_cable):
    with framelink.Link(framelink_cable.a) as a, framelink.Link(framelink_cable.b) as b:
        a.send(b"over the cable")
        assert b.receive(timeout=10) == b"over the cable"
    assert framelink_cable.damage is None

def test_damaged(framelink_cable_factory):
    cable = framelink_cable_factory(damage=framelink.Damage(lose=1.0), seed=4321)
    assert cable.seed == 4321
    with framelink.Link(cable.a, frame_interval=0) as a, framelink.Link(cable.b) as b:
        a.send(b"lost")
        assert b.receive(timeout=0.5) is None
    assert cable.stats.lost == 1
    PATHS.extend([cable.a, cable.b])

def test_closed_afterwards():
    import os
    assert PATHS and not any(os.path.lexists(p) for p in PATHS)

def test_failing_names_its_seed(framelink_cable_factory):
    framelink_cable_factory(seed=987654321)
    assert False

PATHS = []
'''


def test_the_pytest_plugin_gives_its_fixtures_to_a_test_file(tmp_path):
    (tmp_path / "test_user.py").write_text(PLUGIN_USER)
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_user.py"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert "1 failed, 3 passed" in run.stdout, run.stdout + run.stderr
    assert "seed=987654321" in run.stdout


def test_apply_goes_on_from_the_frame_it_is_told():
    damage = framelink.Damage(flip=0.2, lose=0.2, repeat=0.2, cut=0.2, garbage=0.2)
    data = b"".join(frame(i, bytes([i]) * 100) for i in range(40))
    whole = damage.apply(data, 5)
    for k in (1, 17, 39):
        assert damage.apply(data[:240 * k], 5) + damage.apply(data[240 * k:], 5, first_frame=k) == whole
    assert damage.apply(data, 5, b_to_a=True) != whole
    assert framelink.Damage(lose=0.5, both_ways=False).apply(data, 5, b_to_a=True) == data


def test_a_child_that_closes_its_copy_leaves_the_cable_working():
    with framelink.cable() as c:
        pid = os.fork()
        if pid == 0:
            c.close()
            os._exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        assert os.path.islink(c.a) and not c.closed
        with framelink.Link(c.a) as a, framelink.Link(c.b) as b:
            a.send(b"after the fork")
            assert b.receive(timeout=10) == b"after the fork"


def test_other_programs_open_the_ends(tmp_path):
    """msgprobe, on one end, takes a message a Link sent at the other."""
    with framelink.cable() as c:
        probe = subprocess.Popen([tool_path("msgprobe"), "--timeout", "10", c.b], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)  # msgprobe opens its end
        with framelink.Link(c.a) as link:
            link.send(b"x" * 500)
            out, err = probe.communicate(timeout=20)
        assert probe.returncode == 0, err
        assert "Parsed data length: 500" in out


def test_a_cable_left_open_warns_and_is_closed():
    c = framelink.cable()
    a = c.a
    with pytest.warns(ResourceWarning, match="unclosed framelink.Cable"):
        del c
        gc.collect()
    assert not os.path.lexists(a)
