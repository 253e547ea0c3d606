# make test: install what is missing, build, run every test.
# make demo: the system at work on a virtual serial line.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: test demo deps install cpp-test asan-test py-test bench fuzz clean

deps:
	@bash scripts/deps.sh

# The project into the local virtual environment, as a user gets it.
install: deps
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation .

cpp-test: deps
	cmake -S . -B build/test -DFRAMELINK_TESTS=ON -DFRAMELINK_PYTHON=OFF >/dev/null
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

asan-test: deps
	cmake -S . -B build/asan -DFRAMELINK_TESTS=ON -DFRAMELINK_PYTHON=OFF -DFRAMELINK_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

py-test: install
	$(PY) -m pytest -q tests/python

test: cpp-test asan-test py-test

clean:
	rm -rf build $(VENV) _skbuild dist
