#!/usr/bin/env bash
# Installs what building and testing need, when it is missing: Debian
# packages with apt-get, Python packages with pip into .venv.
#   FRAMELINK_FUZZ=0   leaves out the fuzzing toolchain (clang, its runtime)
#   FRAMELINK_TESTS=0  leaves out the test frameworks (GoogleTest, pytest, mypy)
#                      and the ser2net the remote-line tests serve a cable with
#   FRAMELINK_BOARD=0  leaves out the board's toolchain and emulator
#                      (gcc-arm-none-eabi with newlib's headers, qemu-system-arm)
#   FRAMELINK_BENCH=1  adds perf, which make bench uses to count system calls
#   FRAMELINK_WHEEL=1  adds auditwheel and patchelf, which make wheel uses
# `make demo` sets the first three to 0; everything else installs all but perf.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ make zlib1g-dev socat)
pips=("scikit-build-core>=0.10")
if [ "${FRAMELINK_TESTS:-1}" = 1 ]; then
  debs+=(libgtest-dev ser2net)
  pips+=(pytest mypy)
fi
if [ "${FRAMELINK_FUZZ:-1}" = 1 ]; then
  debs+=(clang libclang-rt-14-dev)
fi
if [ "${FRAMELINK_BOARD:-1}" = 1 ]; then
  debs+=(gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm)
fi
# make bench counts system calls with perf when it can.
if [ "${FRAMELINK_BENCH:-0}" = 1 ]; then
  debs+=(linux-perf)
fi
if [ "${FRAMELINK_WHEEL:-0}" = 1 ]; then
  pips+=(auditwheel patchelf)
fi
# cmake may come from pip rather than Debian; only ask apt for it when absent.
command -v cmake >/dev/null 2>&1 || debs+=(cmake)
python3 -c 'import venv, ensurepip' >/dev/null 2>&1 || debs+=(python3-venv)
python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  || debs+=(python3-dev)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check "${pips[@]}"
