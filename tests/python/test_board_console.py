"""The echo firmware's boot banner, on the line that carries its frames, kept
apart by a Link's console on the emulated board (QEMU)."""

import subprocess

import framelink
from framehelp import pattern
from test_board import ROOT, board_env, first_line, needs_board

BANNER = b"\r\nframelink echo firmware, lm3s6965evb, 115200 8N1\r\necho: ready, messages up to 8192 bytes\r\n"


@needs_board
def test_the_boards_banner_is_its_console_and_the_messages_still_come():
    env = dict(board_env(), FRAMELINK_BOARD_HOLD="1")
    proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "board.sh")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)
    try:
        path = first_line(proc, 120)
        with framelink.Link(path, frame_interval=0, console=True) as link:
            proc.stdin.write(b"go\n")  # the board boots now, with the Link listening
            proc.stdin.flush()
            banner = b""
            while len(banner) < len(BANNER):
                more = link.read_console(30)
                assert more, f"the banner stopped at {banner!r}"
                banner += more
            assert banner == BANNER
            messages = [pattern(n, n) for n in (1, 232, 1000)]
            for m in messages:
                link.send(m)
            assert [link.receive(30) for _ in messages] == messages
            stats = link.stats
            # A frame came after the text: the receiver threw it all away, and
            # the console kept every byte of it.
            assert stats.console_bytes == stats.bytes_discarded == len(BANNER)
            assert link.read_console(0) == b""
    finally:
        proc.stdin.close()
        proc.wait(30)
