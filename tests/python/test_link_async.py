"""A Link under asyncio (asend, async for) and framelink.ports(), each run
with asyncio.run as a program would."""

import asyncio
import errno
import os
import time

import pytest

import async_cancel
import framelink
from framehelp import FRAME, make_tree, stream

TIMEOUT = 20  # seconds before a test gives up waiting; never a speed limit


@pytest.fixture
def link(line):
    opened = framelink.Link(line.path, frame_interval=0.05)
    yield opened
    opened.close()


@pytest.mark.parametrize("case", async_cancel.CASES, ids=lambda c: c.__name__[len("case_"):])
def test_a_cancelled_wait_takes_nothing(case):
    """Every way a wait can be cancelled (async_cancel.py, which
    scripts/pyversions.sh also runs under every CPython claimed)."""
    try:
        async_cancel.run(case)
    except async_cancel.Skip as why:
        pytest.skip(str(why))


@pytest.mark.timing
def test_asend_goes_on_while_the_frames_go_out(line, link):
    """Three frames at 50 ms each: the loop keeps ticking meanwhile, and the
    message arrives whole."""
    message = bytes(range(256)) * 2 + b"tail"  # 516 bytes: three frames
    ticks = []

    async def main():
        async def tick():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        ticker = asyncio.ensure_future(tick())
        await link.asend(bytearray(message))  # a buffer is copied before it goes
        ticker.cancel()

    asyncio.run(main())
    assert line.read_exact(3 * FRAME, TIMEOUT) == stream(message)
    assert len(ticks) >= 5  # 150 ms of frames and pauses: the loop was not blocked


def test_asend_raises_what_send_raises(line, link):
    async def main():
        link.close()
        await link.asend(b"x")

    with pytest.raises(ValueError):
        asyncio.run(main())


def test_async_for_yields_each_message_and_ends_with_close(line, link):
    """Messages come as they arrive, in order; a close while the loop waits
    ends the iteration."""

    async def main():
        got = []
        line.write(stream(b"one"))
        async for message in link:
            got.append(message)
            if len(got) == 1:
                line.write(stream(bytes(500), b"three"))
            if len(got) == 3:
                asyncio.get_running_loop().call_later(0.1, link.close)
        return got

    got = asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    assert got == [b"one", bytes(500), b"three"]


def test_async_for_on_a_closed_link_is_an_error(link):
    link.close()

    async def main():
        async for _ in link:
            pass

    with pytest.raises(ValueError):
        asyncio.run(main())


def test_ports_lists_the_made_up_tree(tmp_path, monkeypatch):
    make_tree(tmp_path, {
        "ttyUSB0": {"usb": ("1a86", "7523", "USB Serial")},
        "ttyS1": {"type": "4"},
        "ttyS0": {"type": "0"},
    })
    usb = tmp_path / "sys/devices/pci0000:00/usb1/1-ttyUSB0"
    (usb / "serial").write_text("A50285BI\n")
    (usb / "manufacturer").write_text("QinHeng\n")
    by_id = tmp_path / "dev/serial/by-id"
    by_id.mkdir(parents=True)
    (by_id / "usb-1a86").symlink_to("../../ttyUSB0")
    monkeypatch.setenv("FRAMELINK_PORTS_ROOT", str(tmp_path))
    ports = framelink.ports()
    dev = f"{tmp_path}/dev"
    assert [tuple(p) for p in ports] == [
        (f"{dev}/ttyS1", "ttyS1", "ttyS1", "serial", None, None, None, None, None, None, None),
        (f"{dev}/ttyUSB0", "ttyUSB0", "USB Serial", "usb", f"{by_id}/usb-1a86", 0x1a86, 0x7523, "A50285BI",
         "QinHeng", "USB Serial", None),
    ]
    usb0 = ports[1]
    assert isinstance(usb0, framelink.PortInfo)
    assert (usb0.device, usb0.vid, usb0.serial_number) == (f"{dev}/ttyUSB0", 0x1a86, "A50285BI")


def test_ports_with_pty_paths(tmp_path, monkeypatch, line):
    """Paths given to ports() come after the machine's own, as the command
    lists them: a pty as kind "pty", a link to one with its target."""
    make_tree(tmp_path, {"ttyS1": {"type": "4"}})
    monkeypatch.setenv("FRAMELINK_PORTS_ROOT", str(tmp_path))
    cable_end = tmp_path / "cable-end"
    cable_end.symlink_to(line.path)
    ports = framelink.ports(line.path, cable_end)
    pts = os.path.basename(line.path)
    assert [(p.device, p.name, p.kind, p.description, p.target) for p in ports] == [
        (f"{tmp_path}/dev/ttyS1", "ttyS1", "serial", "ttyS1", None),
        (line.path, pts, "pty", pts, None),
        (str(cable_end), "cable-end", "pty", "cable-end", line.path),
    ]
    assert len(ports[2]) == 11  # the tuple is as it was; target is an attribute


@pytest.mark.parametrize("make, errno_, strerror", [
    (lambda d: d / "nope", errno.ENOENT, os.strerror(errno.ENOENT)),
    (lambda d: (d / "plain").write_text("x") and d / "plain", errno.ENOTTY, "not a terminal"),
    (lambda d: "/dev/null", errno.ENOTTY, "not a terminal"),
])
def test_ports_with_a_path_that_is_no_terminal(tmp_path, make, errno_, strerror):
    path = make(tmp_path)
    with pytest.raises(OSError) as e:
        framelink.ports(path)
    assert (e.value.errno, e.value.strerror, e.value.filename) == (errno_, strerror, str(path))


def test_ports_takes_only_paths():
    with pytest.raises(TypeError):
        framelink.ports(3)


def test_ports_on_this_machine():
    for port in framelink.ports():
        assert os.path.exists(port.device) and port.kind in ("usb", "serial")
