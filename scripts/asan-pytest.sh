#!/usr/bin/env bash
# The Python tests against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the module and the tools.
#
# Builds the project into its own virtual environment, .venv-asan (build
# folder build/pyasan), with FRAMELINK_SANITIZE=ON, then runs tests/python
# with gcc's ASan and UBSan runtimes preloaded into the interpreter, which
# is not itself built with them.  Leak detection is off: the interpreter
# keeps much of its memory to the end on purpose.  The environment passes to
# every child process, so programs the tests start run sanitized too.
# Extra arguments go to pytest.  Exits non-zero when a test fails or a
# sanitizer reports.  The tests run as make py-test runs them
# (scripts/pytest-phases.sh), FRAMELINK_PYTEST_PHASES included.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-asan
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" pytest pytest-xdist mypy
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C cmake.define.FRAMELINK_SANITIZE=ON -C build-dir=build/pyasan .

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  if [ ! -e "$lib" ]; then
    echo "asan-pytest: $lib not found (gcc's sanitizer runtime)" >&2
    exit 1
  fi
done

# halt_on_error/abort: a report ends the process with a failure the test sees;
# exitcode makes a report at exit fail the run even when all tests passed.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
# The tests run in the two phases of pytest-phases.sh, the interpreter (and
# every program it starts) with the runtimes preloaded.
PYTEST_PRELOAD="$asan:$ubsan" exec bash scripts/pytest-phases.sh "$venv/bin/python" -p no:cacheprovider "$@"
