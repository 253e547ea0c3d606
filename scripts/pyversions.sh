#!/usr/bin/env bash
# The package under every CPython on this machine that pyproject.toml's
# requires-python claims: for each one, `pip install .` into its own venv
# (.venv-pyX.Y, build folder build/pyX.Y, kept between runs), then
# scripts/pysmoke.py with that venv's interpreter sends and receives one
# message over a pseudo-terminal, tests/python/async_cancel.py cancels
# asyncio waits every way that Python has, and the installed tools answer
# --help.
#
# Interpreters come from pyenv ($(pyenv root)/versions/*/bin/python) and
# from /usr/bin and /usr/local/bin; one is tried per X.Y, the first found.
# (pip 22.1 or later in the venv: --config-settings.)  The versions run in parallel, each logging to build/pyversions/X.Y.log.
# It names every interpreter it skipped and why (not claimed, not CPython,
# a second one of the same X.Y), and every claimed version this machine
# lacks (among FRAMELINK_PY_RELEASED).  Exits 1 when a version failed, 0
# otherwise; a missing version is no failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PY:-$ROOT/.venv/bin/python} # has `packaging`, a scikit-build-core dependency
# The CPython releases (X.Y) there are; a claimed one not found is named.
RELEASED=${FRAMELINK_PY_RELEASED:-"3.8 3.9 3.10 3.11 3.12 3.13 3.14"}
LOGS=$ROOT/build/pyversions
mkdir -p "$LOGS"

requires=$(sed -n 's/^requires-python *= *"\(.*\)"/\1/p' pyproject.toml)
[ -n "$requires" ] || { echo "pyversions: no requires-python in pyproject.toml" >&2; exit 1; }
claimed() { "$PY" -c 'import sys; from packaging.specifiers import SpecifierSet as S; sys.exit(sys.argv[2] + ".0" not in S(sys.argv[1]))' "$requires" "$1"; }

candidates=()
if command -v pyenv >/dev/null 2>&1; then
  candidates+=("$(pyenv root)"/versions/*/bin/python)
fi
for dir in /usr/local/bin /usr/bin; do
  candidates+=("$dir"/python3 "$dir"/python3.[0-9] "$dir"/python3.[0-9][0-9])
done

declare -A chosen=() # X.Y -> interpreter
declare -A seen=()   # interpreters met, by their real path
order=()
for py in "${candidates[@]}"; do
  [ -x "$py" ] || continue
  real=$(readlink -f "$py")
  [ -z "${seen[$real]:-}" ] || continue
  seen[$real]=1
  # Works on Python 2 as well, so that 2.7 can be named.
  info=$("$py" -c 'import sys, platform; print("%d.%d %s %s" % (sys.version_info[0], sys.version_info[1], platform.python_implementation(), platform.python_version()))' 2>/dev/null) || {
    echo "pyversions: skipped $py: it does not run"
    continue
  }
  read -r xy impl full <<<"$info"
  if [ "$impl" != CPython ]; then
    echo "pyversions: skipped $py ($impl $full): not CPython"
  elif ! claimed "$xy"; then
    echo "pyversions: skipped $py ($full): not claimed by requires-python $requires"
  elif [ -n "${chosen[$xy]:-}" ]; then
    echo "pyversions: skipped $py ($full): $xy is tried with ${chosen[$xy]}"
  else
    chosen[$xy]=$py
    order+=("$xy")
  fi
done
for xy in $RELEASED; do
  if claimed "$xy" && [ -z "${chosen[$xy]:-}" ]; then
    echo "pyversions: skipped $xy: claimed by requires-python $requires, but not on this machine"
  fi
done
[ ${#order[@]} -gt 0 ] || { echo "pyversions: no claimed CPython found" >&2; exit 1; }
mapfile -t order < <(printf '%s\n' "${order[@]}" | sort -V)

# One version, all output to its log: venv, install, smoke run, tools.
try_version() {
  local xy=$1 py=$2 venv=$ROOT/.venv-py$1
  set -e
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --config-settings build-dir="$ROOT/build/py$xy" "$ROOT"
  (cd "$LOGS" && "$venv/bin/python" "$ROOT/scripts/pysmoke.py")
  (cd "$LOGS" && "$venv/bin/python" "$ROOT/tests/python/async_cancel.py")
  for tool in msgprobe hexlog; do
    "$venv/bin/$tool" --help >/dev/null
  done
}

pids=()
for xy in "${order[@]}"; do
  try_version "$xy" "${chosen[$xy]}" >"$LOGS/$xy.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!order[@]}"; do
  xy=${order[$i]}
  if wait "${pids[$i]}"; then
    echo "pyversions: $xy ok (${chosen[$xy]})"
  else
    failed=1
    echo "pyversions: $xy FAILED (${chosen[$xy]}); the end of $LOGS/$xy.log:" >&2
    tail -n 25 "$LOGS/$xy.log" | sed 's/^/    /' >&2
  fi
done
exit "$failed"
