#!/usr/bin/env bash
# Installs what building and testing need, when it is missing: Debian
# packages with apt-get, Python packages with pip into .venv.
#   FRAMELINK_FUZZ=0   leaves out the fuzzing toolchain (clang, its runtime)
#   FRAMELINK_TESTS=0  leaves out the test frameworks (GoogleTest, pytest, mypy)
#                      and the ser2net the remote-line tests serve a cable with
#   FRAMELINK_BOARD=0  leaves out the board's toolchain and emulator
#                      (gcc-arm-none-eabi with newlib's headers, qemu-system-arm)
#   FRAMELINK_BENCH=1  adds perf, which make bench uses to count system calls
#   FRAMELINK_WHEEL=1  adds auditwheel and patchelf, which make wheel uses (the
#                      test frameworks bring them too, for make test's wheel stage)
# `make demo` sets the first three to 0; everything else installs all but perf.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ make zlib1g-dev socat)
pips=("scikit-build-core>=0.10")
if [ "${FRAMELINK_TESTS:-1}" = 1 ]; then
  debs+=(libgtest-dev ser2net)
  pips+=(pytest pytest-xdist mypy)
fi
# The fuzzers' runtime comes with the clang that builds them: the
# libclang-rt of its major version, the one installed or the one apt would
# install.
clang_major() {
  if command -v clang >/dev/null 2>&1; then
    clang -dumpversion | cut -d. -f1
  else
    apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -1
  fi
}
if [ "${FRAMELINK_FUZZ:-1}" = 1 ]; then
  debs+=(clang)
  major=$(clang_major)
  [ -z "$major" ] || debs+=("libclang-rt-$major-dev")
fi
if [ "${FRAMELINK_BOARD:-1}" = 1 ]; then
  debs+=(gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm)
fi
# make bench counts system calls with perf when it can.
if [ "${FRAMELINK_BENCH:-0}" = 1 ]; then
  debs+=(linux-perf)
fi
# make wheel, and make test's wheel-test stage.
if [ "${FRAMELINK_WHEEL:-0}" = 1 ] || [ "${FRAMELINK_TESTS:-1}" = 1 ]; then
  pips+=(auditwheel patchelf)
fi
# cmake may come from pip rather than Debian; only ask apt for it when absent.
command -v cmake >/dev/null 2>&1 || debs+=(cmake)
python3 -c 'import venv, ensurepip' >/dev/null 2>&1 || debs+=(python3-venv)
python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  || debs+=(python3-dev)

# Installs those of the packages named that are not installed.
install_missing() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}
install_missing "${debs[@]}"
# apt's lists may not have named clang's version before the update; the
# clang installed now does.
if [ "${FRAMELINK_FUZZ:-1}" = 1 ] && [ -z "$major" ]; then
  major=$(clang_major)
  [ -z "$major" ] || install_missing "libclang-rt-$major-dev"
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check "${pips[@]}"
