"""The wheel `make wheel` builds, installed as a user without a compiler
installs it: into a fresh virtual environment in a folder of its own, with
CC and CXX set to false, nothing of the source tree on the path.  Then the
module, the three commands and the type stub work from that environment.

`make wheel-test` runs this with FRAMELINK_WHEEL_FILE naming the wheel; the
quick Python run (make py-test) leaves it out, since building the wheel
takes a while."""

import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

WHEEL = os.environ.get("FRAMELINK_WHEEL_FILE")
if WHEEL:
    WHEEL = os.path.abspath(WHEEL)  # the install runs in another folder
pytestmark = pytest.mark.skipif(not WHEEL, reason="make wheel-test names the wheel in FRAMELINK_WHEEL_FILE")
ROOT = Path(__file__).resolve().parents[2]
TIMEOUT = 120

# Run in the fresh environment: a Link on a pseudo-terminal sends a message
# and takes one back, the module functions are there, and the module is the
# installed one.
USE_THE_MODULE = r"""
import os, sys, tty
import framelink
assert framelink.__file__.startswith(sys.prefix), framelink.__file__
master, slave = os.openpty()
tty.setraw(slave)
path = os.ttyname(slave)
with framelink.Link(path, frame_interval=0, trace=False) as link:
    link.send(b"ping")
    frame = b""
    while len(frame) < 240:
        frame += os.read(master, 240 - len(frame))
    os.write(master, frame)  # the same frame back: the line echoes
    assert link.receive(timeout=10) == b"ping"
assert callable(framelink.init) and callable(framelink.receive)
print("ok", framelink.__version__)
"""

TYPED_USE = """
import framelink

def first(path: str) -> bytes | None:
    with framelink.Link(path, frame_interval=0) as link:
        return link.receive(timeout=1.0)

ports: list[framelink.PortInfo] = framelink.ports()
"""


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The wheel installed into a fresh environment; its bin folder."""
    home = tmp_path_factory.mktemp("elsewhere")
    venv = home / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=TIMEOUT)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VIRTUAL_ENV"))}
    env.update(CC="false", CXX="false")
    result = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index",
                             "--disable-pip-version-check", "-q", WHEEL],
                            cwd=home, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    return venv / "bin", home, env


def test_the_wheel_is_manylinux_and_carries_no_compiler_step():
    name = Path(WHEEL).name
    assert "manylinux" in name and name.endswith(".whl")
    with zipfile.ZipFile(WHEEL) as whl:
        names = whl.namelist()
    assert any(n.startswith("framelink.") and n.endswith(".so") for n in names)
    assert "framelink-stubs/__init__.pyi" in names
    for tool in ("framelink", "msgprobe", "hexlog"):
        assert any(n.endswith(f".data/scripts/{tool}") for n in names), tool


def test_the_module_works_from_the_wheel(installed):
    bin_dir, home, env = installed
    result = subprocess.run([str(bin_dir / "python"), "-c", USE_THE_MODULE], cwd=home, env=env,
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok ")


@pytest.mark.parametrize("command, first_line", [
    (["framelink", "--version"], "framelink "),
    (["framelink", "listen", "--help"], "usage: framelink listen"),
    (["msgprobe", "--help"], "usage: msgprobe"),
    (["hexlog", "--help"], "usage: hexlog"),
])
def test_the_commands_work_from_the_wheel(installed, command, first_line):
    bin_dir, home, env = installed
    result = subprocess.run([str(bin_dir / command[0]), *command[1:]], cwd=home, env=env,
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(first_line)


def test_the_stub_types_a_program(installed):
    """mypy, run against the fresh environment, finds the wheel's stub."""
    pytest.importorskip("mypy")
    bin_dir, home, env = installed
    program = home / "typed.py"
    program.write_text(TYPED_USE)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             "--python-executable", str(bin_dir / "python"), str(program)],
                            cwd=home, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stdout + result.stderr
    wrong = home / "wrong.py"
    wrong.write_text("import framelink\nx: int = framelink.receive()\n")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             "--python-executable", str(bin_dir / "python"), str(wrong)],
                            cwd=home, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 1 and "bytes" in result.stdout, result.stdout
