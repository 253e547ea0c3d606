"""What a Link and the shell command say when something goes wrong, in the
words of what happened: a line nobody reads, a device that has gone, a URL
with its "://" mistyped, a file that is no terminal."""

import errno
import os
import subprocess
import time

import pytest

import framelink
from framehelp import Pty, tool_path, wait_until

WAIT = 10.0


@pytest.fixture
def pty():
    p = Pty()
    yield p
    p.close()


def test_a_send_nobody_reads_says_so(pty, links):
    link = links(pty.path, frame_interval=0, write_timeout=0.1, max_message=59000)
    with pytest.raises(TimeoutError) as info:
        for _ in range(50):  # past whatever the line's buffers hold
            link.send(bytes(59000))
    assert info.value.errno == errno.ETIMEDOUT and info.value.filename == pty.path
    assert "the other end is not reading" in info.value.strerror


def test_a_reconnecting_link_whose_device_has_gone_says_it_is_gone(cable, links):
    link = links(cable.a, frame_interval=0, reconnect=True)
    cable.stop()  # unplugged: socat's link goes with it
    # A reopen has been tried and found nothing at the path (every 0.5 s).
    deadline = time.monotonic() + WAIT
    while True:
        with pytest.raises(ConnectionError) as info:
            link.send(b"while down")
        if info.value.errno == errno.ENOENT or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert info.value.errno == errno.ENOENT, info.value
    assert "the device is gone" in info.value.strerror and info.value.filename == cable.a
    cable.start()
    wait_until(lambda: link.connected, "reconnected", WAIT)
    link.send(b"back")  # and the words go with the loss


@pytest.mark.parametrize("device, scheme", [
    ("socket//127.0.0.1:3001", "socket"),
    ("socket:127.0.0.1:3001", "socket"),
    ("socket:/127.0.0.1:3001", "socket"),
    ("RFC2217//lab-pi:3001", "RFC2217"),
    ("rfc2217:lab-pi:3001", "rfc2217"),
])
def test_a_mistyped_url_names_its_scheme(device, scheme):
    with pytest.raises(ValueError, match=f"mistyped {scheme}:// URL"):
        framelink.Link(device)
    result = subprocess.run([tool_path("framelink"), "listen", "-t", "0", device], capture_output=True,
                            text=True, timeout=WAIT)
    assert (result.returncode, result.stderr) == (
        1, f"framelink: {device}: not a device path but a mistyped {scheme}:// URL ({scheme}://HOST:PORT)\n")


@pytest.mark.parametrize("device", ["socket/ttyUSB0", "sockets:1", "./socket//x"])
def test_a_path_that_only_looks_like_a_scheme_is_a_path(tmp_path, device):
    with pytest.raises(FileNotFoundError):
        framelink.Link(str(tmp_path / "nowhere" / device) if device.startswith(".") else device)


@pytest.mark.parametrize("path", ["/dev/null", "{tmp}/plain"])
def test_a_file_that_is_no_terminal(tmp_path, path):
    (tmp_path / "plain").write_text("x")
    path = path.format(tmp=tmp_path)
    with pytest.raises(OSError) as info:
        framelink.Link(path)
    assert (info.value.errno, info.value.filename) == (errno.ENOTTY, path)
    result = subprocess.run([tool_path("framelink"), "listen", "-t", "0", path], capture_output=True, text=True,
                            timeout=WAIT)
    assert (result.returncode, result.stderr) == (1, f"framelink: {path}: not a terminal\n")
