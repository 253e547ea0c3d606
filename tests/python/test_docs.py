"""The examples in README.md and docs/*.md run as written, and type-check, and the
programs in examples/ run against each other across a cable.

Every ```python and ```sh block of those pages is taken out and run against
virtual serial lines (socat cables), its device paths (/dev/ttyUSB0,
/dev/serial/by-id/..., ...) swapped for the ends of the cables.  By default
each device has a cable of its own, with an echo peer on the far end: a Link
that sends every message straight back, as the board's echo firmware does.
A remote line (socket://HOST:PORT, rfc2217://HOST:PORT) becomes ser2net on
127.0.0.1 serving the near end of such a cable, raw or with RFC 2217.
An HTML comment on the line before a block changes that:

    <!-- not runnable: REASON -->  not run (a Python block is still type-checked)
    <!-- runs until stopped -->    runs until it has printed a line, then is stopped
    <!-- peer: cable -->           the first two devices are the two ends of one
                                   cable, with no peer

Every Python block, and the programs in examples/, must pass mypy --strict
against the module's installed stub.  Every ```c block is compiled as C99
with the board library's header on the include path, warnings as errors
(not run; `not runnable` leaves it out too).  Every relative link of the pages
(and of BENCHMARKS.md and RELIABILITY.md) leads to a file, and to a heading of it when it names one.
"""

import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import framelink
from framehelp import Ser2net, Socat

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
RUN_SECONDS = 30.0        # a block that runs to its end must end within this
FIRST_LINE_SECONDS = 20.0  # a block that runs until stopped must print within this

FENCE = re.compile(r"^(\s*)```(\w*)\s*$")
URL = re.compile(r"\b(socket|rfc2217)://[\w.\-]+:\d+")
DEVICE = re.compile(r"/dev/(?:serial/by-(?:id|path)/[\w.:+-]+|tty[A-Za-z]+\d+)")
DIRECTIVE = re.compile(r"^<!--\s*(not runnable:\s*(?P<reason>.*?)|runs until stopped|peer: cable)\s*-->$")


@dataclass
class Block:
    page: Path
    line: int           # where the fence opens, counted from 1
    lang: str
    code: str
    not_runnable: str = ""
    until_stopped: bool = False
    cable: bool = False

    @property
    def name(self):
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def blocks_of(page):
    """The python and sh blocks of a page, with the directive before each.
    An HTML comment before a block that is no directive is an error, so that
    a misspelt one can't quietly change how the block is run."""
    lines = page.read_text().split("\n")
    out, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, lang = m.group(1), m.group(2)
        end = i + 1
        while not lines[end].strip().startswith("```"):
            end += 1
        if lang in ("python", "sh", "c"):
            code = "\n".join(l[len(indent):] for l in lines[i + 1:end]) + "\n"
            block = Block(page, i + 1, lang, code)
            before = next((lines[k].strip() for k in range(i - 1, -1, -1) if lines[k].strip()), "")
            if before.startswith("<!--"):
                d = DIRECTIVE.match(before)
                assert d, f"{block.name}: unknown directive {before!r}"
                if d.group(1).startswith("not runnable"):
                    assert d.group("reason"), f"{block.name}: say why the block can't run"
                    block.not_runnable = d.group("reason")
                block.until_stopped = d.group(1) == "runs until stopped"
                block.cable = d.group(1) == "peer: cable"
            out.append(block)
        i = end + 1
    return out


BLOCKS = [b for page in PAGES for b in blocks_of(page)]
RUNNABLE = [b for b in BLOCKS if not b.not_runnable and b.lang != "c"]
C_BLOCKS = [b for b in BLOCKS if not b.not_runnable and b.lang == "c"]


class EchoPeer:
    """A Link on one end of a cable that sends every message back."""

    def __init__(self, path):
        self.link = framelink.Link(path, frame_interval=0)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while not self.stopping.is_set():
                message = self.link.receive(timeout=0.1)
                if message is not None:
                    self.link.send(message)
        except (ConnectionError, ValueError):
            pass  # the line or the link closed under it

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.link.close()


@pytest.fixture
def lines(tmp_path):
    """lines(block) -> the block's code with its devices swapped for cable
    ends; the cables and peers are taken down after the test."""
    cables, peers, servers = [], [], []

    def echo_cable(name):
        """A started cable in its own folder, an echo peer on its far end."""
        folder = tmp_path / name
        folder.mkdir()
        cable = Socat(folder)
        cable.start()
        cables.append(cable)
        peers.append(EchoPeer(cable.b))
        return cable

    def setup(block):
        devices = list(dict.fromkeys(DEVICE.findall(block.code)))
        swap = {}
        if block.cable:
            assert len(devices) >= 2, f"{block.name}: a cable needs two devices"
            cable = Socat(tmp_path / "cable")
            (tmp_path / "cable").mkdir()
            cable.start()
            cables.append(cable)
            swap = {devices[0]: cable.a, devices[1]: cable.b}
            devices = devices[2:]
        for k, device in enumerate(devices):
            swap[device] = echo_cable(f"line{k}").a
        for k, url in enumerate(dict.fromkeys(m.group(0) for m in URL.finditer(block.code))):
            cable = echo_cable(f"remote{k}")
            server = Ser2net(tmp_path, cable.a, telnet=url.startswith("rfc2217"))
            server.start()
            servers.append(server)
            swap[url] = server.url
        code = DEVICE.sub(lambda m: swap[m.group(0)], block.code)
        return URL.sub(lambda m: swap[m.group(0)], code)

    yield setup
    for server in servers:
        server.stop()
    for peer in peers:
        peer.stop()
    for cable in cables:
        cable.stop()


def command(block, path):
    if block.lang == "python":
        return [sys.executable, str(path)]
    return ["bash", "-e", "-o", "pipefail", str(path)]


def environment():
    env = dict(os.environ)
    env["PATH"] = str(Path(sys.executable).parent) + os.pathsep + env.get("PATH", "")
    env["PYTHONUNBUFFERED"] = "1"
    return env


def report(block, code, out, err):
    return f"{block.name} ({block.lang}):\n{code}\n--- stdout:\n{out}\n--- stderr:\n{err}"


@pytest.mark.parametrize("block", RUNNABLE, ids=lambda b: b.name)
def test_example_runs(block, lines, tmp_path):
    code = lines(block)
    path = tmp_path / ("example.py" if block.lang == "python" else "example.sh")
    path.write_text(code)
    if not block.until_stopped:
        try:
            r = subprocess.run(command(block, path), cwd=tmp_path, env=environment(),
                               capture_output=True, text=True, timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"still running after {RUN_SECONDS} s: " + report(block, code, e.stdout, e.stderr))
        assert r.returncode == 0, report(block, code, r.stdout, r.stderr)
        return

    proc = subprocess.Popen(command(block, path), cwd=tmp_path, env=environment(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    out = b""
    deadline = time.monotonic() + FIRST_LINE_SECONDS
    try:
        while b"\n" not in out and time.monotonic() < deadline and proc.poll() is None:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                out += os.read(proc.stdout.fileno(), 4096)
        running = proc.poll() is None
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
        rest, err = proc.communicate(timeout=10)
    text = (out + rest).decode(errors="replace"), err.decode(errors="replace")
    assert running, "ended by itself: " + report(block, code, *text)
    assert b"\n" in out, f"printed nothing in {FIRST_LINE_SECONDS} s: " + report(block, code, *text)
    assert "Traceback" not in text[1], report(block, code, *text)


def test_examples_pass_mypy_strict(tmp_path):
    files = []
    for k, block in enumerate(b for b in BLOCKS if b.lang == "python"):
        path = tmp_path / f"doc_{block.page.stem.lower()}_{k}.py"
        path.write_text(block.code)
        files.append((path, block))
    files += [(p, None) for p in sorted((ROOT / "examples").glob("*.py"))]
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(ROOT / "build" / "mypy-docs"), *(str(p) for p, _ in files)],
        cwd=tmp_path, capture_output=True, text=True)
    where = "\n".join(f"{p.name}: {b.name}" for p, b in files if b is not None)
    assert r.returncode == 0, f"{r.stdout}{r.stderr}\nwhere the blocks come from:\n{where}"



@pytest.mark.parametrize("block", C_BLOCKS, ids=lambda b: b.name)
def test_c_example_compiles(block, tmp_path):
    path = tmp_path / "example.c"
    path.write_text(block.code)
    cc = os.environ.get("CC", "cc")
    r = subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-fsyntax-only",
                        "-I", str(ROOT / "board"), str(path)], capture_output=True, text=True)
    assert r.returncode == 0, report(block, block.code, r.stdout, r.stderr)


LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(page):
    """The anchors of a page's headings, as GitHub makes them."""
    out = set()
    in_code = False
    for line in page.read_text().split("\n"):
        if line.lstrip().startswith("```"):
            in_code = not in_code
        elif not in_code and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            out.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return out


@pytest.mark.parametrize("page", PAGES + [ROOT / "BENCHMARKS.md", ROOT / "RELIABILITY.md"],
                         ids=lambda p: str(p.relative_to(ROOT)))
def test_links_lead_to_a_file_and_heading(page):
    broken = []
    for target in LINK.findall(page.read_text()):
        if re.match(r"\w+://", target):
            continue
        path, _, anchor = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        if not dest.exists():
            broken.append(target)
        elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
            broken.append(target)
    assert not broken, f"{page.relative_to(ROOT)}: {broken}"


def run_example(args, **kw):
    return subprocess.run([sys.executable, *args], cwd=ROOT / "examples", env=environment(),
                          capture_output=True, text=True, timeout=RUN_SECONDS, **kw)


def test_examples_run_across_a_cable(tmp_path):
    # The programs of examples/ at both ends of one cable: sender.py to
    # receiver.py (the demo's messages, checked there), and link_echo.py's
    # ping side against its echo side.
    cable = Socat(tmp_path)
    cable.start()
    try:
        receiver = subprocess.Popen([sys.executable, "receiver.py", cable.b, "--timeout", "20"],
                                    cwd=ROOT / "examples", env=environment(),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = receiver.stdout.readline()  # "receiver: listening on ...": its port is open
            sent = run_example(["sender.py", cable.a])
            out, err = receiver.communicate(timeout=RUN_SECONDS)
            out = first + out
        finally:
            if receiver.poll() is None:
                receiver.kill()
        assert sent.returncode == 0, sent.stdout + sent.stderr
        assert receiver.returncode == 0 and "4 of 4 messages arrived intact" in out, out + err

        # The echo side ends on Ctrl-C, so it starts with SIGINT's default
        # even where make test runs with it ignored (a background job).
        echo = subprocess.Popen([sys.executable, "link_echo.py", cable.b, "--interval", "0"],
                                cwd=ROOT / "examples", env=environment(),
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ping = run_example(["link_echo.py", cable.a, "--ping", "hello", "-n", "3", "--interval", "0"])
        finally:
            echo.send_signal(signal.SIGINT)
            echo_out, echo_err = echo.communicate(timeout=RUN_SECONDS)
        assert ping.returncode == 0 and ping.stdout.count("back in") == 3, ping.stdout + ping.stderr
        assert echo_out.count("echo: 7 bytes back") == 3, echo_out + echo_err  # "hello 0" ...
    finally:
        cable.stop()
