"""Tests of how make test runs: scripts/test-stages.sh, which runs the stages
side by side and sums them up, and scripts/pytest-phases.sh, which runs the
Python tests in their two phases.  Both run here against stand-ins: a
Makefile of tiny stages, and an interpreter that records what it was asked."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Two stages that each wait for the other to have started: they pass only
# when they run side by side (each gives up after 20 s rather than hang).
STAGES_MAKEFILE = """\
meet:
\t@touch started-meet; for i in $$(seq 200); do [ -e started-greet ] && exit 0; sleep 0.1; done; exit 1
greet:
\t@touch started-greet; for i in $$(seq 200); do [ -e started-meet ] && exit 0; sleep 0.1; done; exit 1
broken:
\t@echo the broken stage says why; exit 3
python:
\t@echo "phases: $$FRAMELINK_PYTEST_PHASES"
"""


def project_with(tmp_path, makefile):
    project = tmp_path / "project"
    (project / "scripts").mkdir(parents=True)
    for script in ("test-stages.sh", "pytest-phases.sh"):
        shutil.copy(ROOT / "scripts" / script, project / "scripts")
    (project / "Makefile").write_text(makefile)
    return project


@pytest.mark.skipif(shutil.which("make") is None, reason="no make")
def test_stages_run_side_by_side_and_end_with_the_summary(tmp_path):
    project = project_with(tmp_path, STAGES_MAKEFILE)
    env = dict(os.environ, TIMING_STAGES="python")
    env.pop("MAKEFLAGS", None)
    run = subprocess.run(["bash", "scripts/test-stages.sh", "meet", "greet", "broken", "python"], cwd=project,
                         env=env, capture_output=True, text=True, timeout=60)
    out = run.stdout
    assert run.returncode == 1, out + run.stderr
    # Each stage's own output under its name, whole.
    assert "==== broken\nthe broken stage says why\n" in out
    assert "==== python\nphases: spread\n" in out
    assert "==== python (timing tests)\nphases: timing\n" in out
    assert out.index("==== python (timing tests)") > max(out.index(f"==== {s}\n") for s in ("meet", "greet", "broken"))
    summary = out[out.index("==== summary\n"):].splitlines()[1:]
    for line, (name, result) in zip(summary, [("meet", "passed"), ("greet", "passed"), ("broken", "FAILED"),
                                              ("python", "passed")]):
        assert re.fullmatch(rf"{name} +{result} +\d+\.\d s", line), line
    assert re.fullmatch(r"total: 3 of 4 stages passed in \d+\.\d s", summary[4])
    assert summary[5:] == ["stages: 3 passed, 1 failed"]
    assert (project / "build" / "stages" / "broken.log").read_text().startswith("the broken stage says why\n")


FAKE_PYTHON = """#!/bin/sh
echo "$* | ${{FRAMELINK_DEPS_CHECKED:-unset}}" >> {log}
case "$*" in *"$FAIL_PHASE"*) exit 1 ;; esac
exit 0
"""


@pytest.mark.parametrize("phases, fail, expected_runs, status", [
    (None, "no such phase", ["-n 3 -m not timing", "-m timing"], 0),
    (None, "not timing", ["-n 3 -m not timing", "-m timing"], 1),  # the timing phase runs all the same
    ("spread", "no such phase", ["-n 3 -m not timing"], 0),
    ("timing", "-m timing", ["-m timing"], 1),
], ids=["both", "spread fails", "spread only", "timing fails"])
def test_python_tests_run_in_their_two_phases(tmp_path, phases, fail, expected_runs, status):
    project = project_with(tmp_path, "")
    log = tmp_path / "runs"
    python = tmp_path / "python"
    python.write_text(FAKE_PYTHON.format(log=log))
    python.chmod(0o755)
    env = dict(os.environ, PYTEST_WORKERS="3", FAIL_PHASE=fail, FRAMELINK_DEPS_CHECKED="1")
    env.pop("FRAMELINK_PYTEST_PHASES", None)
    if phases is not None:
        env["FRAMELINK_PYTEST_PHASES"] = phases
    run = subprocess.run(["bash", "scripts/pytest-phases.sh", str(python), "-x"], cwd=project, env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == status, run.stdout + run.stderr
    runs = log.read_text().splitlines()
    # make test's note that the deps were checked stays out of the tests' way.
    assert runs == [f"-m pytest -q {r} tests/python -x | unset" for r in expected_runs]
