"""A framelink Link talking to the emulated board (scripts/board.sh: the echo
firmware on QEMU's lm3s6965evb): the board boots and prints its banner on the
same line as its frames, the Link keeps that text apart as its console, then
messages of the boundary sizes go out, each comes back, and the link's
counters are printed.  Run it with `make board-demo`."""

import os
import subprocess
import sys
from pathlib import Path

import framelink

ROOT = Path(__file__).resolve().parents[1]
SIZES = [1, 2, 231, 232, 233, 463, 464, 465, 1000, 4096, 8191, 8192]


def main() -> int:
    # Held in reset until the Link is open, so the banner is seen from the start.
    board = subprocess.Popen(["bash", str(ROOT / "scripts" / "board.sh")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, FRAMELINK_BOARD_HOLD="1"))
    assert board.stdin is not None and board.stdout is not None  # both are pipes
    try:
        path = board.stdout.readline().strip()
        if not path:
            print("board-demo: the board did not start", file=sys.stderr)
            return 1
        print(f"board's serial line: {path}")
        failed = 0
        with framelink.Link(path, frame_interval=0, console=True) as link:
            board.stdin.write("go\n")  # the board boots
            board.stdin.flush()
            banner = b""
            while b"ready" not in banner or not banner.endswith(b"\n"):
                more = link.read_console(timeout=10)
                if not more:
                    break
                banner += more
            for line in banner.decode(errors="replace").splitlines():
                if line:
                    print(f"board says: {line}")
            for n in SIZES:
                message = bytes((i * 7 + n) & 0xFF for i in range(n))
                link.send(message)
                back = link.receive(30)
                same = back == message
                failed += not same
                frames = n // 232 + 1
                got = "nothing" if back is None else f"{len(back)} bytes"
                print(f"sent {n:5} bytes in {frames:2} frames, got back {got}: {'same' if same else 'DIFFERENT'}")
            stats = link.stats
            print("counters:", ", ".join(f"{k}={getattr(stats, k)}" for k in (
                "messages_sent", "frames_sent", "messages_received", "frames_received", "crc_errors",
                "sequence_breaks", "messages_dropped", "bytes_discarded", "console_bytes")))
            failed += b"ready" not in banner
        return 1 if failed else 0
    finally:
        board.stdin.close()
        board.wait(30)


if __name__ == "__main__":
    sys.exit(main())
