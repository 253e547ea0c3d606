"""framelink listen --console: the line's bytes outside frames on standard
error, appended to a file, or as jsonl records of their own, beside the
messages on standard output."""

import datetime
import json

import pytest

from framehelp import pattern, stream
from test_cli import TIMEOUT, listen, start, wait_open  # noqa: F401 (start is a fixture)

BANNER = b"\r\nBoot ROM v2.1\r\n"
LOG = b"[ 0.120] sensor ok\n"
TAIL = b"halt.\n"
M1, M2 = pattern(300, 1), pattern(40, 2)
LINE = BANNER + stream(M1) + LOG + stream(M2) + TAIL
CONSOLE = BANNER + LOG + TAIL


def run_listen(start, line, *args):
    """listen on line with args for a second, LINE written once it is open."""
    proc = listen(start, line, "--timeout", "1", *args, frames=LINE)
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    return out, err


def message_lines(out):
    return [row.split(b" ", 2)[1:] for row in out.splitlines()]


def test_console_goes_to_standard_error_beside_the_messages(start, line):
    out, err = run_listen(start, line, "--console")
    assert err == CONSOLE
    assert [length for length, _ in message_lines(out)] == [b"300", b"40"]


@pytest.mark.parametrize("order", ["--console FILE DEVICE", "DEVICE --console FILE"])
def test_console_file_is_appended_to(start, line, tmp_path, order):
    log = tmp_path / "console.log"
    log.write_bytes(b"earlier\n")
    words = order.replace("FILE", str(log)).replace("DEVICE", line.path).split()
    proc = start("listen", "--timeout", "1", *words)
    wait_open(proc)
    line.write(LINE)
    out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, err) == (0, b"")
    assert log.read_bytes() == b"earlier\n" + CONSOLE
    assert [length for length, _ in message_lines(out)] == [b"300", b"40"]


def test_console_in_jsonl_is_records_of_its_own_with_arrival_times(start, line):
    before = datetime.datetime.now(datetime.timezone.utc)
    out, err = run_listen(start, line, "--format", "jsonl", "--console")
    after = datetime.datetime.now(datetime.timezone.utc)
    records = [json.loads(row) for row in err.splitlines()]
    assert records and all(r["console"] is True for r in records)
    assert b"".join(bytes.fromhex(r["data_hex"]) for r in records) == CONSOLE
    assert all(r["length"] == len(bytes.fromhex(r["data_hex"])) for r in records)
    times = [datetime.datetime.fromisoformat(r["time"]) for r in records]
    assert before <= times[0] and times == sorted(times) and times[-1] <= after
    messages = [json.loads(row) for row in out.splitlines()]
    assert [bytes.fromhex(m["data_hex"]) for m in messages] == [M1, M2]
    assert not any("console" in m for m in messages)


def test_console_operands_and_counters(start, line, tmp_path):
    proc = start("listen", line.path, "extra")
    assert proc.communicate(timeout=TIMEOUT)[1].startswith(b"framelink listen: unexpected argument 'extra'")
    proc = start("listen", "--console", str(tmp_path / "a"), line.path, "extra")
    assert b"unexpected argument 'extra'" in proc.communicate(timeout=TIMEOUT)[1]
    _, err = run_listen(start, line, "--console", str(tmp_path / "log"), "--stats")
    stats = dict(row.split() for row in err.decode().splitlines())
    assert (stats["console_bytes"], stats["console_overflows"]) == (str(len(CONSOLE)), "0")
    _, err = run_listen(start, line, "--stats")
    assert "console_bytes" not in err.decode() and len(err.splitlines()) == 17
