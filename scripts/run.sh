#!/usr/bin/env bash
# The main job: installs what is missing, builds the programs (Release, in build/run),
# starts the simulated sensor Ombrix on a free port and lets the client Kelvo2 read it with
# auto-read every second: in a window when there is a display, otherwise in console mode,
# where the decoded readings are printed. Then the monitoring service Kelvod watches two
# simulated sensors, one of them rebooting every few seconds, and prints what it sees.
# Every program stops by itself.
#
#   scripts/run.sh [--console] [--seconds N] [--watch N]
#
# --console reads in console mode even when there is a display; --seconds N lets Kelvo2
# read for N seconds (3 in console mode, 10 in a window); --watch N lets Kelvod watch for
# N seconds (10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mode=auto
seconds=""
watch=10
while [[ $# -gt 0 ]]; do
  case $1 in
    --console) mode=console ;;
    --seconds)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || { echo "run.sh: --seconds needs a number" >&2; exit 2; }
      seconds=$2
      shift
      ;;
    --watch)
      [[ $# -ge 2 && $2 =~ ^[0-9]+$ && $2 -ge 1 ]] || { echo "run.sh: --watch needs a number" >&2; exit 2; }
      watch=$2
      shift
      ;;
    --help | -h) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift
done
if [[ $mode == auto ]]; then
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then mode=window; else mode=console; fi
fi

say() { echo "run.sh: $*"; }

# The installation's and the build's output goes to the log, a line per stage is shown.
stage_prefix="run.sh: "
source "$root/scripts/lib/stages.sh"
log_open run
# The programs' settings go to a scratch folder, not to the user's own ini files.
work=$(mktemp -d)
# At the end the programs' logs join the log, and its name is shown.
finish() {
  local f
  for f in "$work"/*.log; do
    [[ -f $f ]] && { printf '\n===== %s\n' "$(basename "$f")"; cat "$f"; } >>"$NUV_STAGE_LOG"
  done
  rm -rf "$work"
  say "log: $NUV_STAGE_LOG"
}
trap finish EXIT
"$root/scripts/install-deps.sh" --for run --log "$NUV_STAGE_LOG" | sed "s/^/$stage_prefix/"
build="$root/build/run"
stage_configure "the programs" "$build" -DCMAKE_BUILD_TYPE=Release -DNUV_TESTS=OFF || exit 1
stage_build "the programs" "$build" --target Ombrix Kelvo2 Kelvo1 Kelvod -j "$(nproc)" || exit 1
ombrix="$build/apps/Ombrix/Ombrix"
kelvo2="$build/apps/Kelvo2/Kelvo2"
kelvod="$build/apps/Kelvod/Kelvod"

# The processes started here, stopped at the end whatever happens.
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; finish' EXIT

# start_ombrix NAME [OPTION...]: Ombrix in console mode, its log in $work/NAME.log. It
# ends at once with status 1 when its port is taken: then the next port is tried. Sets
# port to the port it listens on.
port=""
start_ombrix() {
  local name=$1 p pid
  shift
  for p in 5200 $(shuf -i 20000-32767 -n 10); do
    "$ombrix" --console --ini "$work/$name.ini" --port "$p" "$@" >"$work/$name.log" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
      if grep -qx 'Waiting for clients...' "$work/$name.log"; then
        port=$p
        pids+=("$pid")
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  say "Ombrix could not listen on any port tried:" >&2
  cat "$work/$name.log" >&2
  return 1
}

start_ombrix ombrix || exit 1
lab_port=$port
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
say "Ombrix's log:"
sed 's/^/  /' "$work/ombrix.log"
if [[ $mode == console ]]; then
  readings=$(grep -c '^G:' "$work/kelvo2.log" || true)
  say "$readings decoded readings"
  [[ $readings -ge 3 && $status -eq 0 ]] || { say "FAILED: fewer than 3 readings" >&2; exit 1; }
fi
[[ $status -eq 0 ]] || exit "$status"

# Kelvod: the same sensor as "lab", and a second one as "attic" that reboots: it listens
# for 4 s, then refuses connections for 2 s, again and again.
start_ombrix attic --fault refuse:2000:4000 || exit 1
say "a second Ombrix listens on port $port and reboots every 4 s"
cat >"$work/Kelvod.ini" <<INI
[Kelvod]
History=$work/history
Listen=
[lab]
Server=127.0.0.1
Port=$lab_port
Interval=1
Timeout=1
Name1=inlet
Name2=outlet
[attic]
Server=127.0.0.1
Port=$port
Interval=1
Timeout=1
INI
say "Kelvod watches both for $watch s:"
"$kelvod" --config "$work/Kelvod.ini" >"$work/kelvod.log" 2>&1 &
kelvod_pid=$!
pids+=("$kelvod_pid")
tail -f --pid="$kelvod_pid" "$work/kelvod.log" 2>/dev/null &
sleep "$watch"
kill -TERM "$kelvod_pid" 2>/dev/null || true
kelvod_status=0
wait "$kelvod_pid" || kelvod_status=$?
sleep 0.2
stop_all
lab_readings=$(grep -c ' lab inlet=' "$work/kelvod.log" || true)
say "Kelvod: $lab_readings readings of lab"
[[ $kelvod_status -eq 0 && $lab_readings -ge 3 ]] || { say "FAILED: Kelvod (status $kelvod_status)" >&2; exit 1; }
if [[ $watch -ge 10 ]]; then
  grep -q ' attic down: ' "$work/kelvod.log" && grep -q ' attic up after ' "$work/kelvod.log" ||
    { say "FAILED: the rebooting sensor did not go down and come back" >&2; exit 1; }
fi
exit 0
