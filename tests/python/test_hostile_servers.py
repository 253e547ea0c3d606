"""A Link and the framelink command against servers on 127.0.0.1 that
misbehave on purpose: one that accepts and never answers, one that floods
data, one that asks for Telnet options and never reads the answers."""

import errno
import os
import signal
import socket
import subprocess
import sys
import threading

import pytest

import framelink
from framehelp import tool_path, wait_until

FRAMELINK = tool_path("framelink")
WAIT = 20.0  # seconds before a test gives up waiting; never a speed limit

IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
COM, BINARY, ECHO = 44, 0, 1


def telnet_answers(rate=115200):
    """What a server answers to our five COM-PORT-OPTION settings: the rate
    asked, 8 data bits, no parity, one stop bit, no flow control."""
    out = bytes([IAC, SB, COM, 101]) + rate.to_bytes(4, "big") + bytes([IAC, SE])
    for command, value in ((2, 8), (3, 1), (4, 1), (5, 1)):
        out += bytes([IAC, SB, COM, 100 + command, value, IAC, SE])
    return out


class Server:
    """One connection on 127.0.0.1, served on a thread by play(conn); with
    telnet, the negotiation is answered first."""

    def __init__(self, play, telnet=True):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.accepted = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(play, telnet), daemon=True)
        self.thread.start()

    def _serve(self, play, telnet):
        conn, _ = self.listener.accept()
        self.accepted.set()
        try:
            if telnet:
                conn.sendall(bytes([IAC, DO, COM, IAC, DO, BINARY, IAC, WILL, BINARY]))
                got = b""
                while got.count(bytes([IAC, SE])) < 5:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    got += chunk
                conn.sendall(telnet_answers())
            play(conn, self.stop)
        except OSError:
            pass  # the client went: the script is over
        finally:
            self.stop.wait(WAIT)
            conn.close()

    def url(self, scheme="rfc2217"):
        return f"{scheme}://127.0.0.1:{self.port}"

    def close(self):
        self.stop.set()
        self.thread.join(WAIT)
        self.listener.close()


@pytest.fixture
def servers():
    made = []

    def make(play, telnet=True):
        made.append(Server(play, telnet))
        return made[-1]

    yield make
    for s in made:
        s.close()


def silent(conn, stop):
    stop.wait(WAIT)


def flood_data(conn, stop):
    chunk = b"x" * 65536
    while not stop.is_set():
        conn.sendall(chunk)


def ask_for_echo_forever(conn, stop):
    request = bytes([IAC, DO, ECHO]) * 20000
    while not stop.is_set():
        conn.sendall(request)


# ------------------------------------------------- a connection being made

@pytest.mark.parametrize("scheme", ["socket", "rfc2217"])
def test_ctrl_c_ends_a_link_being_connected_at_once(servers, scheme):
    """The server accepts and never answers (rfc2217), or the connect never
    completes (socket://): Ctrl-C raises KeyboardInterrupt at once, not
    ConnectionError after connect_timeout."""
    held = []
    if scheme == "rfc2217":
        url = servers(silent, telnet=False).url()
    else:  # a listener that never accepts, its queue full: the kernel drops the next SYN
        hung = socket.socket()
        hung.bind(("127.0.0.1", 0))
        hung.listen(0)
        held.append(hung)
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(hung.getsockname())
            held.append(filler)
        url = f"socket://127.0.0.1:{hung.getsockname()[1]}"
    script = (
        "import os, signal, sys, threading, time, framelink\n"
        # Ctrl-C's handler even where SIGINT is ignored (a background job).
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "try:\n"
        f"    framelink.Link({url!r}, connect_timeout=60)\n"
        "    print('opened')\n"
        "except KeyboardInterrupt:\n"
        "    print('KeyboardInterrupt')\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e)\n")
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=WAIT)
    finally:
        for s in held:
            s.close()
    out = done.stdout.decode().strip()
    assert out == "KeyboardInterrupt", (out, done.stderr.decode()[-500:])


@pytest.mark.parametrize("command", [["listen"], ["send", "{url}", "x"], ["request", "{url}", "x"]],
                         ids=lambda c: c[0])
@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_ends_a_command_whose_connection_is_being_made(servers, command, sig, status):
    server = servers(silent, telnet=False)
    args = [a.format(url=server.url()) for a in command]
    if len(args) == 1:
        args.append(server.url())
    proc = subprocess.Popen([FRAMELINK, *args, "--connect-timeout", "60"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert server.accepted.wait(WAIT), "the command never connected"
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out, err) == (status, b"", b"")


@pytest.mark.parametrize("command", ["listen", "send", "request"])
def test_connect_timeout_bounds_the_negotiation(servers, command):
    server = servers(silent, telnet=False)
    args = [command, "--connect-timeout", "0.2", server.url()] + ([] if command == "listen" else ["x"])
    done = subprocess.run([FRAMELINK, *args], capture_output=True, timeout=WAIT)
    assert done.returncode == 1
    assert "did not answer the RFC 2217 negotiation" in done.stderr.decode(), done.stderr.decode()


@pytest.mark.parametrize("value", ["-1", "x", "inf", ""])
def test_connect_timeout_takes_seconds(value):
    done = subprocess.run([FRAMELINK, "listen", "--connect-timeout", value, "/dev/null"], capture_output=True,
                          timeout=WAIT)
    assert done.returncode == 2
    assert f"--connect-timeout wants seconds from 0 to 2147483, not '{value}'" in done.stderr.decode()


# ------------------------------------------------------- floods

@pytest.mark.parametrize("scheme", ["socket", "rfc2217"])
def test_reset_input_against_a_flood_returns_and_the_line_goes_on(servers, scheme):
    """The server never stops sending: reset_input drops what had come and
    returns, and a send beside it is not held back."""
    server = servers(flood_data, telnet=scheme == "rfc2217")
    link = framelink.Link(server.url(scheme), frame_interval=0)
    try:
        wait_until(lambda: link.stats.bytes_discarded > 0, "the flood arriving", WAIT)
        reset = threading.Thread(target=link.reset_input, daemon=True)
        reset.start()
        link.send(b"beside the reset")
        reset.join(WAIT)
        assert not reset.is_alive(), "reset_input read on for as long as the flood lasted"
        assert link.stats.messages_sent == 1
    finally:
        server.stop.set()
        link.close()


def test_a_telnet_server_that_asks_and_never_reads_loses_the_line_saying_why(servers):
    server = servers(ask_for_echo_forever)
    link = framelink.Link(server.url(), frame_interval=0)
    try:
        with pytest.raises(ConnectionError) as lost:
            link.receive(WAIT)
        assert lost.value.errno == errno.EPROTO
        assert "asks for options faster than it reads the answers" in str(lost.value)
    finally:
        server.stop.set()
        link.close()


def test_framelink_listen_says_why_a_flooding_telnet_server_lost_the_line(servers):
    server = servers(ask_for_echo_forever)
    done = subprocess.run([FRAMELINK, "listen", server.url()], capture_output=True, timeout=WAIT)
    server.stop.set()
    assert done.returncode == 1
    assert done.stderr.decode() == (f"framelink: {server.url()}: line lost: {os.strerror(errno.EPROTO)}: "
                                    "the Telnet server asks for options faster than it reads the answers\n")
