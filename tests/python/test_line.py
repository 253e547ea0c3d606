"""The whole serial line of a Link: any rate, the character format, flow
control, the modem lines and break, at open and on the open link, read back
from another holder of the same pseudo-terminal with TCGETS2 (which tells any
rate).  A pseudo-terminal keeps the rate, the stop bits and flow control; it
holds 8 data bits without parity whatever is asked, so those are refused."""

import errno
import os
import shutil
import socket
import subprocess
import termios
import threading
import time

import pytest

import framelink
from framehelp import Ser2net, frame, line_settings, tool_path, wait_until

WAIT = 10.0
SOFT = termios.IXON | termios.IXOFF
CMSPAR = 0o10000000000


def receives(link, pty, tag):
    """The link still takes a message from the line."""
    payload = b"still here " + tag
    pty.write(frame(0, payload))
    assert link.receive(timeout=WAIT) == payload


@pytest.mark.parametrize("rate", [74880, 250000, 31250, 115200, 1, 4000000, 12345678])
def test_any_rate_at_open_is_what_the_line_runs_at(line, links, rate):
    link = links(line.path, baudrate=rate)
    assert link.baudrate == rate
    assert line_settings(line.slave)[:2] == (rate, rate)
    receives(link, line, b"at %d" % rate)


def test_defaults_are_8n1_without_flow_control(line, links):
    link = links(line.path)
    _, _, cflag, iflag = line_settings(line.slave)
    assert (link.bytesize, link.parity, link.stopbits, link.rtscts, link.xonxoff) == (8, "N", 1, False, False)
    assert (link.dtr, link.rts, link.break_condition) == (None, None, False)
    assert cflag & (termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS) == termios.CS8
    assert iflag & (SOFT | termios.IXANY) == 0


@pytest.mark.parametrize("options, cflag_on, iflag_on", [
    (dict(rtscts=True), termios.CRTSCTS, 0),
    (dict(xonxoff=True), 0, SOFT),
    (dict(rtscts=True, xonxoff=True), termios.CRTSCTS, SOFT),
    (dict(stopbits=2), termios.CSTOPB, 0),
    (dict(stopbits=2, rtscts=True, baudrate=74880), termios.CSTOPB | termios.CRTSCTS, 0),
])
def test_format_and_flow_control_at_open(line, links, options, cflag_on, iflag_on):
    link = links(line.path, **options)
    ispeed, ospeed, cflag, iflag = line_settings(line.slave)
    assert cflag & (termios.CSTOPB | termios.CRTSCTS) == cflag_on
    assert iflag & SOFT == iflag_on
    assert (ispeed, ospeed) == (options.get("baudrate", 115200),) * 2
    for name, value in options.items():
        assert getattr(link, name) == value


def test_each_setting_changed_while_open_takes_effect_and_the_link_goes_on(line, links):
    link = links(line.path)
    steps = [
        ("baudrate", 74880, lambda s: s[:2] == (74880, 74880)),
        ("stopbits", 2, lambda s: s[2] & termios.CSTOPB),
        ("rtscts", True, lambda s: s[2] & termios.CRTSCTS),
        ("baudrate", 250000, lambda s: s[:2] == (250000, 250000) and s[2] & termios.CSTOPB),
        ("xonxoff", True, lambda s: s[3] & SOFT == SOFT),
        ("rtscts", False, lambda s: not s[2] & termios.CRTSCTS and s[3] & SOFT == SOFT),
        ("xonxoff", False, lambda s: not s[3] & SOFT),
        ("stopbits", 1, lambda s: not s[2] & termios.CSTOPB),
        ("baudrate", 9600, lambda s: s[:2] == (9600, 9600)),
    ]
    for i, (name, value, seen) in enumerate(steps):
        setattr(link, name, value)
        assert getattr(link, name) == value
        assert seen(line_settings(line.slave)), (name, value)
        receives(link, line, b"after %s=%r" % (name.encode(), value))
        link.send(b"and out")
        assert len(line.read_exact(240)) == 240


@pytest.mark.parametrize("name, value, says", [
    ("bytesize", 7, "the line refused 7 data bits"),
    ("bytesize", 5, "the line refused 5 data bits"),
    ("parity", "E", "the line refused even parity"),
    ("parity", "O", "the line refused odd parity"),
    ("parity", "M", "the line refused mark parity"),
    ("parity", "S", "the line refused space parity"),
])
def test_a_value_the_device_refuses_names_it_and_keeps_the_old_settings(line, links, name, value, says):
    link = links(line.path, baudrate=74880, stopbits=2)
    before = line_settings(line.slave)
    with pytest.raises(OSError) as caught:
        setattr(link, name, value)
    assert caught.value.errno == errno.EINVAL
    assert caught.value.strerror == says
    assert caught.value.filename == line.path
    assert line_settings(line.slave) == before
    assert (link.bytesize, link.parity, link.stopbits, link.baudrate) == (8, "N", 2, 74880)
    receives(link, line, b"kept")


@pytest.mark.parametrize("options, says", [
    (dict(bytesize=7, parity="E", stopbits=2), "the line refused 7 data bits"),
    (dict(bytesize=5, stopbits=1.5), "the line refused 5 data bits"),
    (dict(parity="E"), "the line refused even parity"),
])
def test_a_format_the_device_refuses_at_open_says_which(line, options, says):
    with pytest.raises(OSError) as caught:
        framelink.Link(line.path, **options)
    assert (caught.value.errno, caught.value.strerror) == (errno.EINVAL, says)


def test_a_pty_has_no_modem_lines_and_the_link_stays_usable(line, links):
    link = links(line.path)
    attempts = [lambda: setattr(link, "dtr", True), lambda: setattr(link, "rts", False),
                lambda: link.cts, lambda: link.dsr, lambda: link.ri, lambda: link.cd]
    for attempt in attempts:
        with pytest.raises(OSError) as caught:
            attempt()
        assert caught.value.errno == errno.ENOTTY
        assert "has no modem lines" in str(caught.value)
        receives(link, line, b"after the modem lines")
    assert (link.dtr, link.rts) == (None, None)
    with pytest.raises(OSError) as caught:
        framelink.Link(line.path, dtr=False)
    assert caught.value.errno == errno.ENOTTY
    # A break passes on a pty (which sends nothing for it).
    link.send_break(0.01)
    link.break_condition = True
    assert link.break_condition
    link.break_condition = False
    receives(link, line, b"after the break")


# Every value a line setting refuses before it reaches the line, and what it says.
REFUSED = [
    ("baudrate", 0, ValueError, "unsupported baud rate: 0"),
    ("baudrate", -9600, ValueError, "unsupported baud rate: -9600"),
    ("baudrate", 2 ** 40, ValueError, "baudrate out of range: 1099511627776"),
    ("baudrate", "fast", TypeError, "baudrate must be an int, not str"),
    ("bytesize", 4, ValueError, "bytesize must be 5, 6, 7 or 8, not 4"),
    ("bytesize", 9, ValueError, "bytesize must be 5, 6, 7 or 8, not 9"),
    ("bytesize", 8.0, TypeError, "bytesize must be an int, not float"),
    ("parity", "X", ValueError, "parity must be 'N', 'E', 'O', 'M' or 'S', not 'X'"),
    ("parity", "n", ValueError, "parity must be 'N', 'E', 'O', 'M' or 'S', not 'n'"),
    ("parity", "NE", ValueError, "parity must be 'N', 'E', 'O', 'M' or 'S', not 'NE'"),
    ("parity", "", ValueError, "parity must be 'N', 'E', 'O', 'M' or 'S', not ''"),
    ("parity", 0, TypeError, "parity must be a str, not int"),
    ("stopbits", 3, ValueError, "stopbits must be 1, 1.5 or 2, not 3"),
    ("stopbits", 0, ValueError, "stopbits must be 1, 1.5 or 2, not 0"),
    ("stopbits", 1.25, ValueError, "stopbits must be 1, 1.5 or 2, not 1.25"),
    ("stopbits", "1", TypeError, "stopbits must be a number, not str"),
    ("stopbits", 1.5, ValueError, "stopbits 1.5 needs bytesize 5, not 8"),
]


@pytest.mark.parametrize("name, value, error, says", REFUSED)
def test_refused_values_say_why_at_open_and_on_the_open_link(line, links, name, value, error, says):
    with pytest.raises(error) as caught:
        framelink.Link(line.path, **{name: value})
    assert str(caught.value) == says
    link = links(line.path, baudrate=74880)
    before = line_settings(line.slave)
    with pytest.raises(error) as caught:
        setattr(link, name, value)
    assert str(caught.value) == says
    assert line_settings(line.slave) == before
    assert link.baudrate == 74880


def test_a_closed_link_takes_no_setting(line):
    link = framelink.Link(line.path)
    link.close()
    for name, value in [("baudrate", 9600), ("parity", "E"), ("dtr", True), ("break_condition", True)]:
        with pytest.raises(ValueError, match="closed link"):
            setattr(link, name, value)
    with pytest.raises(ValueError, match="closed link"):
        link.send_break()
    with pytest.raises(ValueError, match="closed link"):
        link.cts


@pytest.mark.parametrize("duration, error", [(-1, ValueError), (61, ValueError), ("x", TypeError)])
def test_send_break_refuses_a_duration_out_of_range(line, links, duration, error):
    with pytest.raises(error):
        links(line.path).send_break(duration)


def test_a_reconnect_reapplies_the_settings_made_while_open(cable, links):
    link = links(cable.a, reconnect=True)
    link.baudrate = 74880
    link.stopbits = 2
    link.rtscts = True
    cable.stop()
    wait_until(lambda: not link.connected, "the line lost", WAIT)
    cable.start()
    wait_until(lambda: link.connected, "the line back", WAIT)
    fd = os.open(cable.a, os.O_RDWR | os.O_NOCTTY)
    try:
        ispeed, ospeed, cflag, _ = line_settings(fd)
    finally:
        os.close(fd)
    assert (ispeed, ospeed) == (74880, 74880)
    assert cflag & (termios.CSTOPB | termios.CRTSCTS) == termios.CSTOPB | termios.CRTSCTS


@pytest.mark.parametrize("options, says", [
    (dict(bytesize=7), "bytesize doesn't apply to socket://"),
    (dict(parity="E"), "parity doesn't apply to socket://"),
    (dict(stopbits=2), "stopbits doesn't apply to socket://"),
    (dict(rtscts=True), "rtscts doesn't apply to socket://"),
    (dict(xonxoff=True), "xonxoff doesn't apply to socket://"),
    (dict(dtr=True), "dtr doesn't apply to socket://"),
    (dict(rts=False), "rts doesn't apply to socket://"),
])
def test_socket_urls_refuse_every_line_setting(options, says):
    with pytest.raises(ValueError, match=says):
        framelink.Link("socket://127.0.0.1:9", **options)


def test_rfc2217_has_one_flow_control():
    with pytest.raises(ValueError, match="rtscts and xonxoff can't both be on over rfc2217://"):
        framelink.Link("rfc2217://127.0.0.1:9", rtscts=True, xonxoff=True)


needs_ser2net = pytest.mark.skipif(shutil.which("ser2net") is None or shutil.which("socat") is None,
                                   reason="ser2net and socat are needed (scripts/deps.sh installs them)")


def served_line(cable):
    """The served end's rate and c_cflag, as another holder sees them."""
    fd = os.open(cable.a, os.O_RDWR | os.O_NOCTTY)
    try:
        ispeed, ospeed, cflag, _ = line_settings(fd)
    finally:
        os.close(fd)
    assert ispeed == ospeed
    return ospeed, cflag


@needs_ser2net
def test_rfc2217_sets_any_rate_and_the_format_on_the_served_pty(tmp_path, cable, links):
    s = Ser2net(tmp_path, cable.a, telnet=True)
    s.start()
    try:
        link = links(s.url, baudrate=74880, stopbits=2)
        rate, cflag = served_line(cable)
        assert rate == 74880 and cflag & termios.CSTOPB
        link.baudrate = 250000
        link.stopbits = 1
        rate, cflag = served_line(cable)
        assert rate == 250000 and not cflag & termios.CSTOPB
        # Parity goes to ser2net, which sets it on the pty.  A pty clears
        # PARENB but keeps the bits that say which parity: odd shows as
        # PARODD, space as CMSPAR alone, mark as both.
        for parity, kept in [("O", termios.PARODD), ("S", CMSPAR), ("M", CMSPAR | termios.PARODD)]:
            link.parity = parity
            assert link.parity == parity
            rate, cflag = served_line(cable)
            assert rate == 250000 and cflag & (CMSPAR | termios.PARODD) == kept, parity
        link.parity = "N"
        board = links(cable.b)
        link.send(b"through")
        assert board.receive(timeout=WAIT) == b"through"
    finally:
        s.stop()


# ---- the shell command ----

FRAMELINK = tool_path("framelink")


def framelink_run(*args, timeout=WAIT):
    return subprocess.run([FRAMELINK, *args], capture_output=True, text=True, timeout=timeout)


class ComPortServer:
    """A Telnet server with RFC 2217 on 127.0.0.1 that records every
    COM-PORT-OPTION command (its number, value bytes and the time it came)
    and answers each with the value it was sent."""

    IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
    COM, BINARY = 44, 0

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.commands = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"rfc2217://127.0.0.1:{self.port}"

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.sendall(bytes([self.IAC, self.DO, self.COM, self.IAC, self.DO, self.BINARY,
                                self.IAC, self.WILL, self.BINARY]))
            data = b""
            while chunk := conn.recv(4096):
                data += chunk
                while (start := data.find(bytes([self.IAC, self.SB, self.COM]))) >= 0:
                    end = data.find(bytes([self.IAC, self.SE]), start)
                    if end < 0:
                        break
                    body = data[start + 3:end].replace(b"\xff\xff", b"\xff")
                    data = data[end + 2:]
                    self.commands.append((body[0], body[1:], time.monotonic()))
                    value = body[1:].replace(b"\xff", b"\xff\xff")
                    conn.sendall(bytes([self.IAC, self.SB, self.COM, body[0] + 100]) + value
                                 + bytes([self.IAC, self.SE]))

    def close(self):
        self.listener.close()
        self.thread.join(WAIT)


@pytest.mark.parametrize("args, line_on, line_off, hold", [
    ([], 8, 9, 0.1),
    (["--line", "rts", "--hold", "0.3"], 11, 12, 0.3),
    (["--line=dtr", "--hold=0"], 8, 9, 0),
])
def test_reset_pulses_the_line_for_its_hold(args, line_on, line_off, hold):
    server = ComPortServer()
    try:
        result = framelink_run("reset", *args, server.url)
        assert (result.returncode, result.stderr) == (0, "")
        server.thread.join(WAIT)
        controls = [(value, at) for cmd, value, at in server.commands if cmd == 5]
        # The open's flow control, then the line raised and dropped.
        assert [value for value, _ in controls] == [b"\x01", bytes([line_on]), bytes([line_off])]
        assert controls[2][1] - controls[1][1] >= hold
    finally:
        server.close()


def test_an_open_with_modem_lines_asked_sends_them_and_one_without_sends_none():
    for flags, controls in [([], [b"\x01"]), (["--dtr", "on", "--rts", "off"], [b"\x01", b"\x08", b"\x0c"]),
                            (["--rtscts"], [b"\x03"]), (["--xonxoff", "--dtr", "off"], [b"\x02", b"\x09"])]:
        server = ComPortServer()
        try:
            result = framelink_run("listen", server.url, "-t", "0", "--baud", "74880", *flags)
            assert result.returncode == 0, result.stderr
            server.thread.join(WAIT)
            assert [value for cmd, value, _ in server.commands if cmd == 5] == controls, flags
            assert server.commands[0][:2] == (1, (74880).to_bytes(4, "big"))
        finally:
            server.close()


def test_the_shell_sets_any_rate_the_format_and_flow_control(line):
    proc = subprocess.Popen([FRAMELINK, "listen", line.path, "--baud", "74880", "--stopbits", "2", "--rtscts",
                             "--xonxoff"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def set_up():
            ispeed, ospeed, cflag, iflag = line_settings(line.slave)
            return (ispeed, ospeed) == (74880, 74880) and cflag & termios.CSTOPB and cflag & termios.CRTSCTS \
                and iflag & SOFT == SOFT
        wait_until(set_up, "the line set up by framelink listen", WAIT)
    finally:
        proc.terminate()
        proc.communicate(timeout=WAIT)


@pytest.mark.parametrize("args, status, says", [
    (["reset", "{dev}"], 1, "framelink: {dev}: the device has no modem lines (a pseudo-terminal?)"),
    (["reset", "socket://127.0.0.1:9"], 1,
     "framelink: socket://127.0.0.1:9: socket:// has no modem lines to reset with (rfc2217:// has)"),
    (["reset", "--line", "cts", "{dev}"], 2, "framelink reset: --line wants dtr or rts, not 'cts'"),
    (["reset", "--hold", "61", "{dev}"], 2, "framelink reset: --hold wants seconds from 0 to 60, not '61'"),
    (["reset"], 2, "framelink reset: no DEVICE given"),
    (["send", "{dev}", "x", "--parity", "E"], 1, "framelink: {dev}: the line refused even parity"),
    (["send", "{dev}", "x", "--bytesize", "7"], 1, "framelink: {dev}: the line refused 7 data bits"),
    (["send", "{dev}", "x", "--dtr", "on"], 1, "framelink: {dev}: the device has no modem lines (a pseudo-terminal?)"),
    (["send", "{dev}", "x", "--stopbits", "1.5"], 1, "framelink: {dev}: --stopbits 1.5 needs --bytesize 5"),
    (["send", "{dev}", "x", "--bytesize", "9"], 2, "framelink send: --bytesize wants 5, 6, 7 or 8, not '9'"),
    (["send", "{dev}", "x", "--parity", "e"], 2, "framelink send: --parity wants N, E, O, M or S, not 'e'"),
    (["listen", "{dev}", "--stopbits", "3"], 2, "framelink listen: --stopbits wants 1, 1.5 or 2, not '3'"),
    (["request", "{dev}", "x", "--rts", "yes"], 2, "framelink request: --rts wants on or off, not 'yes'"),
    (["send", "{dev}", "x", "--baud", "0"], 2, "framelink send: unsupported baud rate '0'"),
    (["listen", "socket://127.0.0.1:9", "--parity", "E"], 1,
     "framelink: socket://127.0.0.1:9: --parity doesn't apply to socket://, where the server sets the line "
     "(rfc2217:// sets it)"),
    (["listen", "rfc2217://127.0.0.1:9", "--rtscts", "--xonxoff"], 1,
     "framelink: rfc2217://127.0.0.1:9: --rtscts and --xonxoff can't both be on over rfc2217://, "
     "which has one flow control"),
])
def test_the_shell_says_why_a_line_setting_is_refused(line, args, status, says):
    result = framelink_run(*[a.replace("{dev}", line.path) for a in args])
    assert result.returncode == status
    assert result.stderr.splitlines()[0] == says.replace("{dev}", line.path)
