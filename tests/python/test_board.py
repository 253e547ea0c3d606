"""The board's end: the board library on a pty (a host program built on it)
and the echo firmware on QEMU's lm3s6965evb, each against a framelink Link.

The QEMU tests need qemu-system-arm and arm-none-eabi-gcc (scripts/deps.sh
installs them unless FRAMELINK_BOARD=0); without them they are skipped."""

import os
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import tty
import zlib
from pathlib import Path

import pytest

import framelink

sys.path.insert(0, str(Path(__file__).resolve().parent))
import framehelp as fh  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
PAYLOAD = fh.PAYLOAD


def board_env():
    """The environment without a preloaded sanitizer runtime: QEMU is not
    what these tests check, and it is not built for one."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def first_line(proc, timeout=60.0):
    """The first line a child writes, waiting up to timeout seconds."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no first line within {timeout} s")
        r, _, _ = select.select([proc.stdout], [], [], left)
        if not r:
            continue
        b = os.read(proc.stdout.fileno(), 1)
        if not b:
            raise AssertionError(f"the child ended before its first line (exit {proc.wait()})")
        line += b
    return line.decode().strip()


class RawLine(fh.Pty):
    """The line at path opened raw, for writing frames by hand beside (or
    instead of) a Link: write() and read_exact() as on a Pty."""

    def __init__(self, path):
        self.master = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.master)
        self.slave = -1
        self.path = path
        self._closing = threading.Lock()


def echo_round(link, messages, timeout=60.0):
    """Sends every message, then takes as many back; the list of replies."""
    for m in messages:
        link.send(m)
    return [link.receive(timeout) for _ in messages]


def assert_echoed(messages, replies):
    for i, (m, r) in enumerate(zip(messages, replies)):
        assert r == m, f"message {i} of {len(m)} bytes came back as {None if r is None else len(r)} bytes"


# ------------------------------------------------------ a peer on a pty

@pytest.fixture(scope="module")
def peer_program(tmp_path_factory):
    """flb_pty_peer, compiled here from the library's sources."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    out = tmp_path_factory.mktemp("peer") / "flb_pty_peer"
    subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-O2", f"-I{ROOT / 'board'}",
                    str(ROOT / "board" / "pty_peer.c"), str(ROOT / "board" / "framelink_board.c"), "-o", str(out)],
                   check=True)
    return str(out)


def run_peer(program, *sizes):
    proc = subprocess.Popen([program, *map(str, sizes)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return proc, first_line(proc, 10)


def peer_counters(proc):
    """Closes the peer's input; the counters it printed as it left."""
    out, _ = proc.communicate(b"", timeout=10)
    assert proc.returncode == 0
    return dict((k, int(v)) for k, v in (kv.split("=") for kv in out.decode().split()))


def test_library_peer_echoes_and_sends_to_a_link(peer_program):
    own = [1, 231, 232, 233, 464, 8192]
    sizes = [1, 2, 231, 232, 233, 463, 464, 465, 4096, 8191, 8192]
    proc, path = run_peer(peer_program, *own)
    try:
        with framelink.Link(path, frame_interval=0) as link:
            messages = [fh.pattern(n, n) for n in sizes]
            link.send(messages[0])
            # The peer's own messages first (its sender alone), then the echoes.
            for n in own:
                got = link.receive(10)
                assert got == bytes((i * 7 + n) & 0xFF for i in range(n)), f"own message of {n} bytes"
            assert link.receive(10) == messages[0]
            assert_echoed(messages[1:], echo_round(link, messages[1:], 10))
            stats = link.stats
            assert (stats.crc_errors, stats.sequence_breaks, stats.messages_dropped) == (0, 0, 0)
    finally:
        counters = peer_counters(proc)
    assert counters["messages_received"] == len(sizes)
    assert counters["frames_received"] == sum(n // PAYLOAD + 1 for n in sizes)
    assert counters["crc_errors"] == counters["messages_dropped"] == counters["bytes_discarded"] == 0


def test_library_peer_and_link_agree_on_the_message_crc(peer_program):
    """Both ways with the message CRC: the peer checks and strips the Link's
    trailer and appends its own; a Link without the option sees the 4 bytes."""
    sizes = [0, 1, 227, 228, 229, 232, 460, 8192]
    proc, path = run_peer(peer_program, "-c", 229)
    try:
        with framelink.Link(path, frame_interval=0, message_crc=True) as link:
            messages = [fh.pattern(n, n) for n in sizes]
            link.send(messages[0])
            assert link.receive(10) == bytes((i * 7 + 229) & 0xFF for i in range(229))
            assert link.receive(10) == messages[0]
            assert_echoed(messages[1:], echo_round(link, messages[1:], 10))
            assert link.stats.message_crc_errors == 0
        with framelink.Link(path, frame_interval=0) as plain:
            plain.send(b"no trailer here")  # its last 4 bytes are no CRC: dropped
            trailer = zlib.crc32(b"with one").to_bytes(4, "little")
            plain.send(b"with one" + trailer)
            back = plain.receive(10)
            assert back == b"with one" + zlib.crc32(b"with one").to_bytes(4, "little")
            assert plain.receive(0.5) is None
    finally:
        counters = peer_counters(proc)
    assert counters["messages_received"] == len(sizes) + 1
    assert counters["message_crc_errors"] == counters["messages_dropped"] == 1


def test_library_peer_counts_damage_from_the_line(peer_program):
    proc, path = run_peer(peer_program)
    noise = b"\x55\xaa\x01\x02" * 20
    try:
        with framelink.Link(path, frame_interval=0) as link:
            line = RawLine(path)  # the peer's slave, written by hand beside the link
            try:
                victim = fh.message_frames(fh.pattern(700, 1))
                flipped = bytearray(victim[1])
                flipped[100] ^= 0x04
                line.write(noise + victim[0] + bytes(flipped) + victim[2] + victim[3])
                line.write(victim[0] + victim[2] + victim[3])  # a lost frame
            finally:
                line.close()
            good = fh.pattern(300, 2)
            link.send(good)
            assert link.receive(10) == good
            assert link.receive(0.5) is None, "a damaged message was echoed"
    finally:
        counters = peer_counters(proc)
    assert counters["messages_received"] == 1
    assert counters["crc_errors"] >= 1
    assert counters["sequence_breaks"] >= 2
    assert counters["bytes_discarded"] >= len(noise)


# -------------------------------------------------- the emulated board

def board_tools_missing():
    if os.environ.get("FRAMELINK_BOARD") == "0":
        return "FRAMELINK_BOARD=0"
    missing = [t for t in ("qemu-system-arm", "arm-none-eabi-gcc") if shutil.which(t) is None]
    return " and ".join(missing) + " not installed" if missing else ""


needs_board = pytest.mark.skipif(bool(board_tools_missing()), reason=board_tools_missing() or "ok")


def start_board():
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "board.sh")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=board_env())
    return proc, first_line(proc, 120)


def children(pid):
    """The pids whose parent is pid, read from /proc (pgrep under a
    preloaded sanitizer runtime can hang)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry.name))
    return found


def alive(pid):
    """True while pid runs: a zombie waiting to be reaped has ended."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def command_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


@pytest.fixture(scope="module")
def board():
    proc, path = start_board()
    yield path
    proc.stdin.close()
    proc.wait(30)


# An emulated board on a loaded machine (make test runs its stages side by
# side) may take nothing from the line for seconds: a send waits for it as
# long as echo_round waits for a reply.
BOARD_WRITE_TIMEOUT = 60.0


# What the echo firmware prints at boot; it reaches a link only when the
# link has the line open before the board writes it (QEMU drops it else).
BANNER = b"\r\nframelink echo firmware, lm3s6965evb, 115200 8N1\r\necho: ready, messages up to 8192 bytes\r\n"


@pytest.fixture
def board_link(board):
    with framelink.Link(board, frame_interval=0, write_timeout=BOARD_WRITE_TIMEOUT) as link:
        yield link


def sweep_sizes():
    """1..8192: every size within 3 of a multiple of 232, the first and last
    few, and a spread between (a step of 61, prime to 232)."""
    sizes = set(range(1, 9)) | set(range(8185, 8193)) | set(range(5, 8192, 61))
    for k in range(1, 8192 // PAYLOAD + 1):
        sizes |= {k * PAYLOAD + d for d in range(-3, 4)}
    return sorted(n for n in sizes if 1 <= n <= 8192)


@needs_board
def test_board_echoes_every_size_band_up_to_8192(board_link):
    sizes = sweep_sizes()
    messages = [fh.pattern(n, n) for n in sizes]
    # In rounds of 20, so a fault names its neighbourhood.
    for i in range(0, len(messages), 20):
        assert_echoed(messages[i:i + 20], echo_round(board_link, messages[i:i + 20]))
    stats = board_link.stats
    assert stats.messages_received == len(sizes)
    assert (stats.crc_errors, stats.sequence_breaks, stats.messages_dropped) == (0, 0, 0)
    # Nothing but the boot banner (what of it came after the line was open)
    # was outside a frame.  (The console can't tell it here: a board that
    # QEMU pauses inside a frame for longer than the quiet time shows that
    # frame's first bytes as console too, and the frame is still taken.)
    assert stats.bytes_discarded <= len(BANNER)


@needs_board
def test_board_echo_carries_a_links_message_crc(board):
    """The echo firmware sends back what came, the trailer included, so a
    Link with message_crc gets its own messages, checked."""
    with framelink.Link(board, frame_interval=0, message_crc=True, write_timeout=BOARD_WRITE_TIMEOUT) as link:
        messages = [fh.pattern(n, n) for n in (1, 228, 229, 8192)]
        assert_echoed(messages, echo_round(link, messages))
        assert link.stats.message_crc_errors == 0


@needs_board
def test_board_burst_of_60_comes_back_in_order(board_link):
    messages = [fh.pattern(1 + (i * 397) % 3000, i) for i in range(60)]
    assert_echoed(messages, echo_round(board_link, messages))


@needs_board
@pytest.mark.parametrize("n", [232, 464, 8120])
def test_board_closes_a_multiple_of_232(board, n):
    """On the raw line: the echo of a multiple of 232 ends with its len 0
    frame, so the message after it stays a message of its own."""
    line = RawLine(board)
    try:
        m, after = fh.pattern(n, 3), fh.pattern(10, 4)
        want = fh.stream(m) + fh.stream(after)
        line.write(want)
        got = line.read_exact(len(want), 30)
        assert got == want
        closing = got[n // PAYLOAD * fh.FRAME:(n // PAYLOAD + 1) * fh.FRAME]
        assert closing[2:4] == bytes([n // PAYLOAD, 0])
    finally:
        line.close()


def damaged_streams():
    victim = fh.message_frames(fh.pattern(900, 5))  # seq 0..3, the last short
    flipped = bytearray(victim[2])
    flipped[77] ^= 0x20
    false_headers = bytes(x for i in range(60) for x in (0x55, 0xAA, i, 0x10))
    return {
        "flipped bit": victim[0] + victim[1] + bytes(flipped) + victim[3],
        "lost frame": victim[0] + victim[2] + victim[3],
        "noise with false headers inside": victim[0] + victim[1] + false_headers + victim[3],
    }


@needs_board
@pytest.mark.parametrize("kind", list(damaged_streams()))
def test_board_echoes_nothing_of_a_damaged_message_and_the_next_comes_back(board, kind):
    line = RawLine(board)
    try:
        nxt = fh.pattern(500, 6)
        line.write(damaged_streams()[kind] + fh.stream(nxt))
        want = fh.stream(nxt)
        got = line.read_exact(len(want), 30)
        assert got == want, f"after {kind}: {len(got)} bytes back"
        assert line.read_exact(1, 0.5) == b"", "more came back than the next message"
    finally:
        line.close()


@needs_board
@pytest.mark.parametrize("stop", ["stdin", "sigterm", "sigkill"])
def test_board_script_leaves_nothing_running(stop):
    """However board.sh ends, QEMU ends with it; killed outright, it has no
    chance to stop QEMU itself, which must not live on holding the pty."""
    proc, path = start_board()
    qemu = []
    try:
        assert path.startswith("/dev/pts/")
        qemu = [p for p in children(proc.pid) if command_name(p).startswith("qemu")]
        assert qemu, "board.sh started no QEMU"
        with framelink.Link(path, frame_interval=0) as link:
            assert echo_round(link, [b"ping"], 30) == [b"ping"]
        if stop == "stdin":
            proc.stdin.close()
        else:
            proc.send_signal({"sigterm": signal.SIGTERM, "sigkill": signal.SIGKILL}[stop])
        assert proc.wait(30) == (-signal.SIGKILL if stop == "sigkill" else 0)
        fh.wait_until(lambda: not any(alive(p) for p in qemu), "QEMU stopped", 10)
    finally:
        if proc.poll() is None:  # a failed check leaves nothing running either
            proc.terminate()
            proc.wait(30)
        for p in qemu:  # and no QEMU outlives a failed check
            if alive(p):
                os.kill(p, signal.SIGKILL)
