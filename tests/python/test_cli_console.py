"""framelink listen --console: the line's bytes outside frames on standard
error, appended to a file, or as jsonl records of their own, beside the
messages on standard output."""

import datetime
import json
import time

import pytest

from framehelp import pattern, stream
from test_cli import TIMEOUT, listen, second_line, start, wait_open  # noqa: F401 (fixtures)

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
    # A second operand is a second DEVICE, but the one right after --console
    # is its FILE when a DEVICE is beside it, wherever --console stands.
    for args in (["--console", "a", line.path, "extra"], [line.path, "--console", "a", "extra"]):
        for name in ("a", "extra"):
            (tmp_path / name).unlink(missing_ok=True)
        proc = start("listen", *args, cwd=tmp_path)
        err = proc.communicate(timeout=TIMEOUT)[1]
        assert proc.returncode == 1 and err == b"framelink: extra: No such file or directory\n", args
        assert (tmp_path / "a").exists() and not (tmp_path / "extra").exists(), args
    _, err = run_listen(start, line, "--console", str(tmp_path / "log"), "--stats")
    stats = dict(row.split() for row in err.decode().splitlines())
    assert (stats["console_bytes"], stats["console_overflows"]) == (str(len(CONSOLE)), "0")
    _, err = run_listen(start, line, "--stats")
    assert "console_bytes" not in err.decode() and len(err.splitlines()) == 17


def wait_for_file(path, ending):
    """Waits until the file at path ends with ending (the listener has
    written that far)."""
    deadline = time.monotonic() + TIMEOUT
    while not path.read_bytes().endswith(ending):
        assert time.monotonic() < deadline, path.read_bytes()
        time.sleep(0.01)


def tag_lines(device, text):
    return b"".join(device.encode() + b" " + row for row in text.splitlines(keepends=True))


def test_console_of_two_lines_names_each_line_of_it(start, line, second_line, tmp_path):
    log = tmp_path / "console.log"
    proc = start("listen", "--timeout", "3", line.path, "--console", str(log), second_line.path)
    wait_open(proc)
    # Whole lines from each, one after the other; then a line of the first
    # left open when the second speaks, ended before the second's.
    line.write(LINE)
    wait_for_file(log, tag_lines(line.path, CONSOLE))
    second_line.write(LINE)
    wait_for_file(log, tag_lines(second_line.path, CONSOLE))
    line.write(b"partial")
    wait_for_file(log, b"partial")
    second_line.write(b"whole\n")
    out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, err) == (0, b"")
    assert log.read_bytes() == (tag_lines(line.path, CONSOLE) + tag_lines(second_line.path, CONSOLE)
                                + line.path.encode() + b" partial\n" + second_line.path.encode() + b" whole\n")
    devices = [row.split(b" ", 2)[1] for row in out.splitlines()]
    assert sorted(devices) == sorted([line.path.encode()] * 2 + [second_line.path.encode()] * 2)


def test_console_of_two_lines_in_jsonl_has_the_device(start, line, second_line):
    proc = start("listen", "--format", "jsonl", "--timeout", "1", line.path, second_line.path, "--console")
    wait_open(proc)
    line.write(LINE)
    second_line.write(BANNER)
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, err
    records = [json.loads(row) for row in err.splitlines()]
    assert all(r["console"] is True and list(r)[:3] == ["time", "device", "console"] for r in records)
    by_device = {}
    for r in records:
        by_device[r["device"]] = by_device.get(r["device"], b"") + bytes.fromhex(r["data_hex"])
    assert by_device == {line.path: CONSOLE, second_line.path: BANNER}
    assert sorted(json.loads(row)["device"] for row in out.splitlines()) == [line.path] * 2
