#!/usr/bin/env bash
# The main job: installs what is missing, builds the programs (Release, in build/run),
# starts the simulated sensor Ombrix on a free port and lets the client Kelvo2 read it with
# auto-read every second: in a window when there is a display, otherwise in console mode,
# where the decoded readings are printed. Both programs then stop by themselves.
#
#   scripts/run.sh [--console] [--seconds N]
#
# --console reads in console mode even when there is a display; --seconds N lets Kelvo2
# read for N seconds (3 in console mode, 10 in a window).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mode=auto
seconds=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --console) mode=console ;;
    --seconds)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || { echo "run.sh: --seconds needs a number" >&2; exit 2; }
      seconds=$2
      shift
      ;;
    --help | -h) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift
done
if [[ $mode == auto ]]; then
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then mode=window; else mode=console; fi
fi

say() { echo "run.sh: $*"; }

"$root/scripts/install-deps.sh"
# The programs' settings go to a scratch folder, not to the user's own ini files.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build="$root/build/run"
say "building the programs in $build"
quiet() { "$@" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }; }
quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUV_TESTS=OFF
quiet cmake --build "$build" --target Ombrix Kelvo2 Kelvo1 -j "$(nproc)"
ombrix="$build/apps/Ombrix/Ombrix"
kelvo2="$build/apps/Kelvo2/Kelvo2"

ombrix_pid=""
stop_ombrix() {
  if [[ -n $ombrix_pid ]]; then
    kill -TERM "$ombrix_pid" 2>/dev/null || true
    wait "$ombrix_pid" 2>/dev/null || true
    ombrix_pid=""
  fi
}
trap 'stop_ombrix; rm -rf "$work"' EXIT

# Ombrix ends at once with status 1 when its port is taken: then the next port is tried.
# Sets port and ombrix_pid.
port=""
start_ombrix() {
  local p
  for p in 5200 $(shuf -i 20000-32767 -n 10); do
    "$ombrix" --console --ini "$work/Ombrix.ini" --port "$p" >"$work/ombrix.log" 2>&1 &
    ombrix_pid=$!
    for _ in $(seq 200); do
      if grep -qx 'Waiting for clients...' "$work/ombrix.log"; then
        port=$p
        return 0
      fi
      kill -0 "$ombrix_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_ombrix
  done
  return 1
}

if ! start_ombrix; then
  say "Ombrix could not listen on any port tried:" >&2
  cat "$work/ombrix.log" >&2
  exit 1
fi
say "Ombrix listens on port $port"

read_args=(--ini "$work/Kelvo2.ini" --server 127.0.0.1 --port "$port" --set eAutoReadInterval=1
  --click SendButton --wait 1000 --click buReadAgain)
status=0
if [[ $mode == window ]]; then
  say "Kelvo2 reads in its window for ${seconds:-10} s"
  "$kelvo2" "${read_args[@]}" --quit-after "$(( ${seconds:-10} * 1000 ))" || status=$?
  if [[ $status -ne 0 ]]; then
    say "Kelvo2 could not open its window (status $status); reading in console mode instead"
    mode=console
    status=0
  fi
fi
if [[ $mode == console ]]; then
  say "Kelvo2 reads in console mode for ${seconds:-3} s:"
  "$kelvo2" --console "${read_args[@]}" --quit-after "$(( ${seconds:-3} * 1000 ))" |
    tee "$work/kelvo2.log" || status=$?
fi
stop_ombrix

say "Ombrix's log:"
sed 's/^/  /' "$work/ombrix.log"
if [[ $mode == console ]]; then
  readings=$(grep -c '^G:' "$work/kelvo2.log" || true)
  say "$readings decoded readings"
  [[ $readings -ge 3 && $status -eq 0 ]] || { say "FAILED: fewer than 3 readings" >&2; exit 1; }
fi
exit "$status"
