#!/usr/bin/env bash
# The system at work on a virtual null-modem cable: socat links two
# pseudo-terminals, $CABLE/a and $CABLE/b, and the programs talk across it.
#   1. examples/sender.py -> examples/receiver.py (framelink at both ends)
#   2. examples/sender.py -> msgprobe
#   3. examples/sender.py -> hexlog, then the start of serial_data.txt
#   4. framelink send -> framelink listen (the shell command at both ends)
# Run it with `make demo`, which installs the project into .venv first.
# Exits non-zero when a step fails; leaves no process behind.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PY:-$ROOT/.venv/bin/python}
BIN=$(dirname "$PY")
export PATH="$BIN:$PATH"

for tool in socat msgprobe hexlog framelink; do
  command -v "$tool" >/dev/null || { echo "demo: $tool not found (run: make demo)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/framelink-demo.XXXXXX")
CABLE=$WORK/cable
mkdir "$CABLE"
pids=()

cleanup() {
  local status=$? pid
  exec 3>&-
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

heading() { printf '\n== %s ==\n' "$*"; }
fail() { echo "demo: FAILED: $*" >&2; exit 1; }

# wait_for SECONDS COMMAND...: retry COMMAND every 50 ms until it succeeds.
wait_for() {
  local tries=$(( $1 * 20 )); shift
  until "$@"; do
    (( tries-- > 0 )) || return 1
    sleep 0.05
  done
}

# has_open PID DEVICE: the process has DEVICE open (so it is listening).
has_open() {
  local dev fd
  dev=$(readlink -f "$2")
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$dev" ] && return 0
  done
  return 1
}

# wait_open PID DEVICE: wait until the process has DEVICE open; fails at
# once if the process ends first.
wait_open() {
  local tries=200
  until has_open "$1" "$2"; do
    kill -0 "$1" 2>/dev/null && (( tries-- > 0 )) || return 1
    sleep 0.05
  done
}

# finish PID SECONDS: wait for PID to end; its exit status, or 124 if it
# had to be stopped.
finish() {
  if ! wait_for "$2" eval '! kill -0 '"$1"' 2>/dev/null'; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    return 124
  fi
  local status=0
  wait "$1" || status=$?
  return "$status"
}

heading "The cable: socat links two pseudo-terminals"
socat -d -d pty,raw,echo=0,link="$CABLE/a" pty,raw,echo=0,link="$CABLE/b" 2>"$WORK/socat.log" &
pids+=($!)
wait_for 5 test -e "$CABLE/a" -a -e "$CABLE/b" || fail "socat did not create both ends"
echo "end a: $CABLE/a -> $(readlink "$CABLE/a")"
echo "end b: $CABLE/b -> $(readlink "$CABLE/b")"

heading "1. framelink to framelink: examples/sender.py on a, examples/receiver.py on b"
"$PY" examples/receiver.py "$CABLE/b" --trace "$WORK/receiver-trace.txt" --timeout 20 &
receiver=$!
pids+=("$receiver")
wait_open "$receiver" "$CABLE/b" || fail "the receiver did not open $CABLE/b"
"$PY" examples/sender.py "$CABLE/a" || fail "the sender failed"
finish "$receiver" 20 || fail "not every message arrived intact"
echo "(framelink's trace on the receiving side: $(wc -l <"$WORK/receiver-trace.txt") lines, the last three:)"
tail -n 3 "$WORK/receiver-trace.txt" | tr -d '\r' | sed 's/^/    /'

heading "2. msgprobe on b receives one message of 500 bytes sent from a"
msgprobe "$CABLE/b" >"$WORK/msgprobe.out" 2>&1 &
probe=$!
pids+=("$probe")
wait_open "$probe" "$CABLE/b" || fail "msgprobe did not open $CABLE/b"
"$PY" examples/sender.py "$CABLE/a" --size 500 || fail "the sender failed"
status=0
finish "$probe" 10 || status=$?
sed 's/^/    /' "$WORK/msgprobe.out"
[ "$status" = 0 ] || fail "msgprobe ended with status $status"
grep -qx 'Parsed data length: 500' "$WORK/msgprobe.out" || fail "msgprobe did not report 500 bytes"

heading "3. hexlog on a records the frame of a short message sent from b"
mkdir "$WORK/capture"
mkfifo "$WORK/enter"
(cd "$WORK/capture" && exec hexlog "$CABLE/a" <"$WORK/enter" >"$WORK/hexlog.out" 2>"$WORK/hexlog.err") &
hexlog_pid=$!
pids+=("$hexlog_pid")
exec 3<>"$WORK/enter"           # hexlog's standard input: ENTER is `echo >&3`
wait_for 10 test -e "$WORK/capture/serial_data.txt" || fail "hexlog did not start"
"$PY" examples/sender.py "$CABLE/b" --text "Hi, hexlog!" || fail "the sender failed"
bytes_logged() { awk '/^Wrote [0-9]+ bytes to file$/ { n += $2 } END { print n + 0 }' "$WORK/hexlog.err"; }
wait_for 10 eval '[ "$(bytes_logged)" -ge 240 ]' || fail "hexlog did not read the frame"
echo >&3                         # ENTER
status=0
finish "$hexlog_pid" 10 || status=$?
exec 3>&-
sed 's/^/    /' "$WORK/hexlog.out"
sed 's/^/    (stderr) /' "$WORK/hexlog.err"
[ "$status" = 0 ] || fail "hexlog ended with status $status"
capture=$WORK/capture/serial_data.txt
echo "serial_data.txt holds $(wc -c <"$capture") characters, 3 per byte; the first 24 bytes:"
echo "    $(head -c 72 "$capture")"
[ "$(head -c 9 "$capture")" = "55 AA 00 " ] || fail "serial_data.txt does not start with a frame header"
[ "$(wc -c <"$capture")" -eq 720 ] || fail "serial_data.txt does not hold exactly one frame"

heading "4. framelink send on a, framelink listen on b"
echo '$ framelink listen $CABLE/b --count 2 --timeout 15 &'
framelink listen "$CABLE/b" --count 2 --timeout 15 >"$WORK/listen.out" 2>&1 &
listener=$!
pids+=("$listener")
wait_open "$listener" "$CABLE/b" || fail "framelink listen did not open $CABLE/b"
echo '$ framelink send $CABLE/a "Hello from the shell" "$(printf '"'tab\\there'"')"'
framelink send "$CABLE/a" "Hello from the shell" "$(printf 'tab\there')" || fail "framelink send failed"
status=0
finish "$listener" 15 || status=$?
sed 's/^/    /' "$WORK/listen.out"
[ "$status" = 0 ] || fail "framelink listen ended with status $status"
grep -q ' 20 Hello from the shell$' "$WORK/listen.out" || fail "framelink listen did not print the first message"
grep -qF ' 8 tab\there' "$WORK/listen.out" || fail "framelink listen did not print the second message"

heading "All steps passed"
