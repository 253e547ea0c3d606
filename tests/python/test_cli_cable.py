"""framelink cable: the shell's cable, started and stopped as a test in any
language would, with messages across it."""

import os
import signal
import subprocess

import pytest

import framelink
from framehelp import tool_path

FRAMELINK = tool_path("framelink")
TIMEOUT = 20  # seconds before a test gives up waiting; never a speed limit


@pytest.fixture
def start_cable():
    """Starts framelink cable with the options given; returns the process
    and its two paths.  What is still running at the end is killed."""
    started = []

    def go(*args, stdin=subprocess.PIPE):
        proc = subprocess.Popen([FRAMELINK, "cable", *args], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        started.append(proc)
        first = proc.stdout.readline().decode()
        a, b = first.split()
        return proc, a, b

    yield go
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=TIMEOUT)


def counters(stderr):
    return {name: int(value) for name, value in (line.split() for line in stderr.decode().splitlines())}


def end_input(proc):
    proc.stdin.close()
    proc.stdin = None  # communicate() leaves it be


@pytest.mark.parametrize("stop, status", [
    (lambda p: p.send_signal(signal.SIGTERM), 143),
    (lambda p: p.send_signal(signal.SIGINT), 130),
    (end_input, 0),
])
def test_messages_cross_and_the_cable_stops_as_told(start_cable, stop, status):
    proc, a, b = start_cable("--seed", "12")
    messages = [b"ping", bytes(range(256)) * 3, b"x" * 232]
    with framelink.Link(a, frame_interval=0) as x, framelink.Link(b, frame_interval=0) as y:
        for m in messages:
            x.send(m)
            assert y.receive(timeout=10) == m
        y.send(b"pong")
        assert x.receive(timeout=10) == b"pong"
    stop(proc)
    _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == status, err
    said = counters(err)
    assert said["seed"] == 12
    assert said["frames_a_to_b"] == 1 + 4 + 2 and said["frames_b_to_a"] == 1
    assert said["bytes_a_to_b"] == 240 * 7 and said["flipped"] == said["lost"] == 0
    assert not os.path.lexists(a) and not os.path.lexists(b)
    assert not os.path.lexists(os.path.dirname(a))


def test_damage_one_way_into_a_folder_given(start_cable, tmp_path):
    proc, a, b = start_cable("--lose", "1", "--one-way", "--dir", str(tmp_path), "--seed", "1",
                             stdin=subprocess.DEVNULL)  # not watched: only a signal stops it
    assert (a, b) == (str(tmp_path / "a"), str(tmp_path / "b"))
    with framelink.Link(a, frame_interval=0) as x, framelink.Link(b, frame_interval=0) as y:
        x.send(b"lost on the way")
        y.send(b"comes back")
        assert x.receive(timeout=10) == b"comes back"
        assert y.receive(timeout=0.5) is None
    assert proc.poll() is None
    proc.terminate()
    _, err = proc.communicate(timeout=TIMEOUT)
    assert counters(err)["lost"] == 1
    assert tmp_path.exists() and not list(tmp_path.iterdir())


@pytest.mark.parametrize("args, complaint", [
    (["--flip", "1.5"], "--flip wants a share from 0 to 1, not '1.5'"),
    (["--lose", "-0.1"], "--lose wants a share from 0 to 1"),
    (["--cut", "0.6", "--repeat", "0.6"], "the shares add up to more than 1"),
    (["--seed", "x"], "--seed wants a whole number"),
    (["extra"], "unexpected argument 'extra'"),
])
def test_usage_errors(args, complaint):
    result = subprocess.run([FRAMELINK, "cable", *args], capture_output=True, timeout=TIMEOUT)
    assert (result.returncode, result.stdout) == (2, b"")
    assert complaint in result.stderr.decode().splitlines()[0]


def test_a_folder_that_is_not_there_is_a_failure(tmp_path):
    result = subprocess.run([FRAMELINK, "cable", "--dir", str(tmp_path / "nope")], capture_output=True,
                            timeout=TIMEOUT)
    assert (result.returncode, result.stdout) == (1, b"")
    assert "No such file or directory" in result.stderr.decode()
