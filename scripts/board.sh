#!/usr/bin/env bash
# The emulated board: QEMU's lm3s6965evb running the echo firmware
# (board/firmware), its UART0 on a pseudo-terminal.
#   scripts/board.sh        builds the firmware when needed, starts the board,
#                           prints the board's serial line (a /dev/pts path)
#                           as the first line of standard output, and runs
#                           until standard input closes or SIGTERM/SIGINT;
#                           then QEMU is stopped and nothing is left running.
#                           Killed outright (SIGKILL), it takes QEMU with it.
# FRAMELINK_FIRMWARE=path runs another firmware image instead.
# FRAMELINK_BOARD_HOLD=1 holds the board in reset until a first line comes on
# standard input, so whoever opens the serial line first sees the board boot
# (its banner) from the start.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/firmware
firmware=${FRAMELINK_FIRMWARE:-$out/echo.elf}
if [ -z "${FRAMELINK_FIRMWARE:-}" ]; then
  make -s -C board/firmware OUT="$PWD/$out" >&2
fi

log=$(mktemp "${TMPDIR:-/tmp}/board.XXXXXX")
qemu=
watch=
cleanup() {
  trap - EXIT INT TERM
  for pid in $watch $qemu; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $watch $qemu; do
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$log" "$log.monitor"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# What this script starts dies with it, however it ends (SIGKILL too): the
# kernel sends each SIGKILL when its parent, this shell, goes.
die_with_us=()
if setpriv --help 2>/dev/null | grep -q -- --pdeathsig; then
  die_with_us=(setpriv --pdeathsig KILL --)
fi

# -monitor none: QEMU reads nothing from our standard input.  Held, it
# starts stopped (-S) with its monitor on a socket, told to go on later.
hold=(-monitor none)
monitor=
if [ "${FRAMELINK_BOARD_HOLD:-0}" = 1 ]; then
  monitor=$log.monitor
  hold=(-S -monitor "unix:$monitor,server=on,wait=off")
fi
"${die_with_us[@]}" qemu-system-arm -M lm3s6965evb -nographic -serial pty "${hold[@]}" \
  -kernel "$firmware" </dev/null >"$log" 2>&1 &
qemu=$!

# QEMU says "char device redirected to /dev/pts/N (label serial0)".
pty=
for _ in $(seq 1 200); do
  pty=$(grep -o '/dev/pts/[0-9]*' "$log" | head -1 || true)
  [ -n "$pty" ] && break
  if ! kill -0 "$qemu" 2>/dev/null; then
    cat "$log" >&2
    echo "board: QEMU did not start" >&2
    exit 1
  fi
  sleep 0.05
done
if [ -z "$pty" ]; then
  cat "$log" >&2
  echo "board: QEMU named no serial line" >&2
  exit 1
fi
echo "$pty"

if [ -n "$monitor" ]; then
  read -r _ || true
  for _ in $(seq 1 100); do
    [ -S "$monitor" ] && break
    sleep 0.05
  done
  printf 'cont\n' | socat - "UNIX-CONNECT:$monitor" >/dev/null
fi

exec 3<&0
# Until standard input closes, QEMU ends, or a signal comes.
# (a background job's standard input would be /dev/null: hand it ours)
"${die_with_us[@]}" cat <&3 >/dev/null &
watch=$!
wait -n "$watch" "$qemu" || true
