# make test: install what is missing, build, run every test.
# make demo: the system at work on a virtual serial line.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: test demo board-demo deps install wheel wheel-test cpp-test asan-test tsan-test py-test asan-py-test py-versions fuzz-smoke bench fuzz clean

# deps.sh installs everything unless told otherwise (see demo).  make test
# checks once and sets FRAMELINK_DEPS_CHECKED=1 for its stages.
DEPS_ENV :=
deps:
	@[ "$${FRAMELINK_DEPS_CHECKED:-0}" = 1 ] || $(DEPS_ENV) bash scripts/deps.sh

# The project into the local virtual environment, as a user gets it: again
# only when a file the package is built from is newer than the last install,
# and then incrementally, in the build folder build/pyinstall.
# (Outside a git checkout, every file of the folders the package is built from.)
INSTALL_SOURCES := $(wildcard $(shell git ls-files -- . ':!tests' ':!docs' ':!bench' ':!examples' ':!.ci' 2>/dev/null || \
  find CMakeLists.txt pyproject.toml README.md LICENSE framelink tools common serial board -type f 2>/dev/null))
INSTALL_STAMP := $(VENV)/.framelink-installed
install: deps $(INSTALL_STAMP)
$(INSTALL_STAMP): $(INSTALL_SOURCES) | deps
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation -C build-dir=build/pyinstall .
	@touch $@

# A manylinux wheel in dist/ for machines with no compiler: libstdc++, libgcc
# and zlib linked in, repaired and tagged by auditwheel.  libqo-serial.so
# travels in the wheel's data and is found by run path, as after pip install .
wheel: DEPS_ENV := FRAMELINK_WHEEL=1
wheel: deps
	rm -rf build/wheel
	$(PY) -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation -w build/wheel \
	    -C cmake.define.FRAMELINK_STATIC_RUNTIME=ON .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair --exclude libqo-serial.so \
	    -w dist build/wheel/*.whl
	@ls -t dist/*manylinux*.whl | head -1

# That wheel installed into a fresh environment in another folder with no
# compiler (CC and CXX set to false): the module, the commands and the stub.
# Nothing of .venv's own framelink is imported (--noconftest), so the stage
# runs beside the others' installs.
wheel-test: wheel
	FRAMELINK_WHEEL_FILE="$$(ls -t dist/*manylinux*.whl | head -1)" \
	    $(PY) -m pytest -q --noconftest -p no:cacheprovider tests/python/test_wheel.py

cpp-test: deps
	cmake -S . -B build/test -DFRAMELINK_TESTS=ON -DFRAMELINK_PYTHON=OFF >/dev/null
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

asan-test: deps
	cmake -S . -B build/asan -DFRAMELINK_TESTS=ON -DFRAMELINK_PYTHON=OFF -DFRAMELINK_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The tests not marked timing spread over workers, then the timing ones alone
# (scripts/pytest-phases.sh).
py-test: install
	bash scripts/pytest-phases.sh $(PY)

# Every case of the link's, the transport's and the cable's C++ tests under ThreadSanitizer,
# chosen by each executable's label so parameterised cases are not missed.
tsan-test: deps
	cmake -S . -B build/tsan -DFRAMELINK_TESTS=ON -DFRAMELINK_PYTHON=OFF -DFRAMELINK_TSAN=ON >/dev/null
	cmake --build build/tsan -j $(JOBS) --target test_link test_transport test_cable
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L '^test_(link|transport|cable)$$'

# The Python tests against an AddressSanitizer + UBSan build of the module.
asan-py-test: deps
	bash scripts/asan-pytest.sh

# Each fuzz target for a while (FUZZ_SECONDS each, FUZZ_WORKERS at once), the
# decoder in sessions of FUZZ_SECONDS until its stream mode has run 10^8
# inputs; fuzz-smoke is the short run make test does.
FUZZ_SECONDS ?= 600
FUZZ_WORKERS ?= 4
fuzz: deps
	FUZZ_WORKERS=$(FUZZ_WORKERS) FUZZ_STREAM_TARGET=100000000 bash tests/fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke: deps
	bash tests/fuzz/run.sh 30

# Benchmarks: the link side by side with pyserial (installed into .venv for
# them), a select loop and a C receiver, every figure the median of 5 runs.
bench: DEPS_ENV := FRAMELINK_BENCH=1
bench: install
	bash bench/run.sh

# The receive step's deliveries against a perfect receiver's, at 1 % and 5 %
# damage, with and without the message CRC (10^6 messages each).
.PHONY: efficiency
efficiency: deps
	cmake -S bench -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/bench -j $(JOBS) --target bench_efficiency >/dev/null
	build/bench/bench_efficiency

# The Link soak at length (10^6 messages through the noisy line); make test
# runs it with 10^5.
.PHONY: soak
soak: install
	FRAMELINK_SOAK=long $(PY) -m pytest -q -s tests/python/test_soak_link.py

# The package built, installed and run under every CPython here that
# requires-python claims, each in its own .venv-pyX.Y.
py-versions: deps
	bash scripts/pyversions.sh

# Two programs on the two ends of a virtual null-modem cable.  The demo needs
# neither the fuzzing toolchain nor the test frameworks; the value reaches
# deps through install.
demo: DEPS_ENV := FRAMELINK_FUZZ=0 FRAMELINK_TESTS=0 FRAMELINK_BOARD=0
demo: install
	bash scripts/demo.sh

# A Link exchanging messages with the echo firmware on an emulated board
# (QEMU's lm3s6965evb; scripts/board.sh).
board-demo: install
	$(PY) examples/board_echo.py

# Every stage side by side, each with its own output, then one line per stage
# and a total (scripts/test-stages.sh).  The dependencies are checked once,
# here, for all of them.
TEST_STAGES := cpp-test asan-test tsan-test fuzz-smoke py-test asan-py-test py-versions wheel-test
test: deps
	@FRAMELINK_DEPS_CHECKED=1 JOBS="$(JOBS)" bash scripts/test-stages.sh $(TEST_STAGES)

clean:
	rm -rf build $(VENV) $(VENV)-asan $(VENV)-py[0-9]* _skbuild dist
