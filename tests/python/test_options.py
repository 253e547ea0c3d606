"""The command-line rules msgprobe, hexlog and framelink share: each rule is
one table, run against every program that takes the option, so the
programs cannot drift apart."""

import os
import subprocess
import termios

import pytest

from framehelp import stream, tool_path, wait_until

TIMEOUT = 20  # seconds before a test gives up waiting; never a speed limit


def argv(program, options, device):
    """The command line of program with options before its DEVICE."""
    if program in ("msgprobe", "hexlog"):
        return [tool_path(program), *options, device]
    command = program.split()[1]
    rest = {"send": ["x"], "request": ["x"], "listen": []}[command]
    return [tool_path("framelink"), command, *options, device, *rest]


def run(cmd, cwd=None, **kw):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT, cwd=cwd, **kw)


@pytest.fixture
def started():
    procs = []
    yield procs
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=TIMEOUT)


PROGRAMS = ["msgprobe", "hexlog", "framelink send", "framelink listen", "framelink request"]


# -b RATE means the same in every program and takes every spelling.
@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("spelling", [["-b9600"], ["-b", "9600"], ["--baud=9600"], ["--baud", "9600"]])
def test_baud_spellings_set_the_line(line, tmp_path, started, program, spelling):
    proc = subprocess.Popen(argv(program, [*spelling, "--interval", "0"] if "send" in program or
                                 "request" in program else spelling, line.path),
                            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    started.append(proc)
    wait_until(lambda: termios.tcgetattr(line.slave)[4] == termios.B9600, f"{program} set 9600", TIMEOUT)


# Each case: the option, a value the program refuses, what the complaint
# starts with.  Numbers are decimal: no hex, no exponent, no sign, no spaces.
NUMBER_CASES = [
    ("msgprobe", "--timeout", "msgprobe: --timeout: bad value '{}'"),
    ("msgprobe", "--count", "msgprobe: --count: bad value '{}'"),
    ("framelink send", "--interval", "framelink send: --interval wants seconds from 0 to 2147, not '{}'"),
    ("framelink send", "--max-message", "framelink send: --max-message wants a byte count"),
    ("framelink listen", "--timeout", "framelink listen: --timeout wants seconds, 0 or more, not '{}'"),
    ("framelink listen", "--count", "framelink listen: --count wants a whole number above 0, not '{}'"),
    ("framelink request", "--timeout", "framelink request: --timeout wants seconds, 0 or more, not '{}'"),
]
BAD_NUMBERS = ["0x10", "1e3", "+5", "-1", " 5", "5 ", "inf", "nan", "", ".", "1.2.3"]


@pytest.mark.parametrize("program, option, complaint", NUMBER_CASES)
@pytest.mark.parametrize("value", BAD_NUMBERS)
def test_numbers_are_decimal_only(tmp_path, program, option, complaint, value):
    result = run(argv(program, [option, value], str(tmp_path / "nope")), cwd=tmp_path)
    err = result.stderr.decode()
    assert (result.returncode, result.stdout) == (2, b""), err
    assert err.splitlines()[0].startswith(complaint.format(value)), err


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("value", ["0x2580", "fast", "9600.0", "+9600"])
def test_baud_refuses_what_is_no_rate(tmp_path, program, value):
    result = run(argv(program, ["-b", value], str(tmp_path / "nope")), cwd=tmp_path)
    err = result.stderr.decode()
    assert (result.returncode, result.stdout) == (2, b""), err
    first = err.splitlines()[0]
    assert first.startswith(program.split()[0]) and "rate" in first and f"'{value}'" in first, err


# Decimal values the programs take, in each number's forms.
@pytest.mark.parametrize("cmd", [
    ["framelink", "listen", "--timeout", "0.2", "{dev}"],
    ["framelink", "listen", "--timeout", ".2", "{dev}"],
    ["framelink", "listen", "--timeout", "0", "{dev}"],
    ["framelink", "listen", "-t0.1", "{dev}"],
    ["framelink", "send", "--interval", "0.", "{dev}", "x"],
    ["msgprobe", "--timeout", "0.1", "{dev}"],
])
def test_decimal_values_are_taken(line, cmd):
    result = run([tool_path(cmd[0]), *[a.replace("{dev}", line.path) for a in cmd[1:]]])
    assert result.returncode in (0, 1), result.stderr  # ran; msgprobe times out with 1
    assert b"usage" not in result.stderr


# Bundled short flags: the last may take a value, attached or next.
@pytest.mark.parametrize("options", [["-qf", "{file}"], ["-qf{file}"], ["-q", "-f{file}"]])
def test_send_bundled_flags(line, tmp_path, options):
    (tmp_path / "data").write_bytes(b"from the file")
    cmd = [tool_path("framelink"), "send", line.path, "--interval", "0",
           *[o.replace("{file}", str(tmp_path / "data")) for o in options]]
    result = run(cmd)
    assert (result.returncode, result.stderr) == (0, b"")
    assert line.read_exact(240, 5) == stream(b"from the file")


@pytest.mark.parametrize("program, args, complaint", [
    ("framelink", ["send", "/dev/a", "-qz"], "framelink send: unknown option '-z'"),
    ("framelink", ["listen", "/dev/a", "-nx"], "framelink listen: --count wants a whole number above 0, not 'x'"),
    ("framelink", ["send", "/dev/a", "x", "-qf"], "framelink send: option '--file' needs a value"),
    ("msgprobe", ["-xb", "9600"], "msgprobe: unknown option '-x'"),
    ("hexlog", ["-b"], "hexlog: option '-b' needs a value"),
    ("hexlog", ["--help=yes"], "hexlog: unknown option '--help=yes'"),
    ("framelink", ["listen", "/dev/a", "--help=yes"], "framelink listen: unknown option '--help'"),
    ("framelink", ["send", "/dev/a", "x", "--stats=1"], "framelink send: option '--stats' takes no value"),
    ("framelink", ["ports", "-b", "9600"], "framelink ports: unknown option '-b'"),
])
def test_rule_breaks_are_usage_errors(program, args, complaint):
    result = run([tool_path(program), *args])
    err = result.stderr.decode()
    assert (result.returncode, result.stdout) == (2, b""), err
    assert err.splitlines()[0] == complaint
    assert "usage: " in err


def holds(pid, path):
    """True when process pid has path open."""
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            if os.readlink(f"{folder}/{fd}") == path:
                return True
        except OSError:
            pass
    return False


# "--" ends the options in every program: a device may start with '-'.
@pytest.mark.parametrize("program", PROGRAMS)
def test_double_dash_ends_options(line, tmp_path, started, program):
    (tmp_path / "-port").symlink_to(line.path)
    cmd = argv(program, [], "-port")
    cmd.insert(cmd.index("-port"), "--")
    proc = subprocess.Popen(cmd, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    started.append(proc)
    wait_until(lambda: proc.poll() is not None or holds(proc.pid, line.path), f"{program} opened -port", TIMEOUT)
    assert proc.poll() in (None, 0), proc.stderr.read()


# --help comes from the same table as the parser: every option is offered
# with its value, -b/--baud everywhere, and --timeout says what it counts.
@pytest.mark.parametrize("program, offered, absent", [
    ("msgprobe", ["-b, --baud RATE", "--timeout SECONDS", "each message", "--count N"], ["--interval"]),
    ("hexlog", ["-b, --baud RATE", "-o, --output FILE", "--timestamps"], ["--timeout"]),
    ("framelink send", ["-b, --baud RATE", "-f, --file FILE", "-q, --quiet", "--lines", "--interval SECONDS",
                        "--max-message N", "--connect-timeout SECONDS", "--stats"], ["--timeout", "--count"]),
    ("framelink listen", ["-b, --baud RATE", "-t, --timeout SECONDS", "all messages", "-n, --count N",
                          "--format FORMAT", "--separator SEP", "--connect-timeout SECONDS", "--reconnect"],
     ["--lines", "--file", "--keep-input"]),
    ("framelink request", ["-b, --baud RATE", "-t, --timeout SECONDS", "the replies", "-n, --count N",
                           "--format FORMAT", "-f, --file FILE", "--connect-timeout SECONDS", "--reconnect",
                           "--keep-input"], ["--lines"]),
    ("framelink ports", ["--json"], ["--baud"]),
])
@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_lists_the_table(program, offered, absent, flag):
    words = program.split()
    result = run([tool_path(words[0]), *words[1:], flag])
    out = result.stdout.decode()
    assert (result.returncode, result.stderr) == (0, b"")
    assert out.startswith("usage: " + program)
    assert "-h, --help" in out
    for text in offered:
        assert text in " ".join(out.split()) or text in out, text
    for text in absent:
        assert text not in out, text
