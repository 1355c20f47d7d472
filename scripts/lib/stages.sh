# Stages for scripts/run.sh, test.sh, fuzz.sh and screenshots.sh (sourced, not run): each
# stage shows one line, on a terminal one line updated in place, and writes its whole
# output to one log file; a stage that fails shows the part that says why.
#
#   log_open NAME        the log: $NUV_STAGE_LOG when a calling script set it, otherwise
#                        build/logs/NAME-YYYYmmdd-HHMMSS.log (the newest 20 of NAME kept);
#                        exported as NUV_STAGE_LOG, so scripts run from here add to it
#   log_say TEXT         a line on stdout and in the log
#   stage_run TITLE CMD...          CMD, its output in the log; on failure its tail shown
#   stage_configure LABEL DIR ARGS  cmake -S <root> -B DIR -G Ninja ARGS
#   stage_build LABEL DIR ARGS      cmake --build DIR ARGS, the percentage from ninja's [n/N]
#   stage_test LABEL DIR ARGS       ctest ARGS in DIR; the failing tests' output shown
#
# $stage_prefix (empty by default) starts every line shown. Every stage returns the status
# of what it ran.

stage_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
stage_prefix=${stage_prefix:-}
# Lines of a failure shown at most; the rest is in the log.
stage_show_max=400
if [[ -t 1 ]]; then stage_tty=1; else stage_tty=0; fi

log_open() {
  if [[ -z ${NUV_STAGE_LOG:-} ]]; then
    local dir=$stage_root/build/logs
    mkdir -p "$dir" || return 1
    NUV_STAGE_LOG=$dir/$1-$(date +%Y%m%d-%H%M%S).log
    : >"$NUV_STAGE_LOG" || return 1
    ls -t "$dir/$1"-*.log 2>/dev/null | tail -n +21 | while read -r old; do rm -f "$old"; done
  fi
  export NUV_STAGE_LOG
}

log_say() {
  printf '%s%s\n' "$stage_prefix" "$*"
  printf '%s\n' "$*" >>"$NUV_STAGE_LOG"
}

# 83 s -> 1m23s.
stage_time() {
  local s=$(($(date +%s) - $1))
  if ((s >= 60)); then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# A heading in the log; stage_from is where the stage's output starts.
stage_mark() {
  printf '\n===== %s (%s) =====\n' "$1" "$(date '+%F %T')" >>"$NUV_STAGE_LOG"
  stage_from=$(($(wc -l <"$NUV_STAGE_LOG") + 1))
}

stage_output() { tail -n "+$stage_from" "$NUV_STAGE_LOG"; }

# Shows lines from stdin, at most stage_show_max of them.
stage_show() {
  awk -v max="$stage_show_max" -v logfile="$NUV_STAGE_LOG" \
    'NR <= max { print } END { if (NR > max) printf "... %d more lines in %s\n", NR - max, logfile }'
}

# The line of a running stage, on a terminal only: overwritten by the next one.
stage_line() {
  if ((stage_tty)); then printf '\r\033[K%s%s' "$stage_prefix" "$1"; fi
}
stage_line_end() {
  if ((stage_tty)); then printf '\r\033[K'; fi
  log_say "$1"
}

stage_run() {
  local title=$1 start rc
  shift
  start=$(date +%s)
  stage_mark "$title"
  stage_line "$title"
  "$@" >>"$NUV_STAGE_LOG" 2>&1
  rc=$?
  if ((rc == 0)); then
    stage_line_end "$title: done ($(stage_time "$start"))"
  else
    local out
    out=$(stage_output | tail -n 200)
    stage_line_end "$title: FAILED, status $rc ($(stage_time "$start")); its output:"
    printf '%s\n' "$out"
  fi
  return $rc
}

stage_configure() {
  local label=$1 dir=$2 rc
  shift 2
  stage_mark "configuring $label: $dir"
  stage_line "configuring $label"
  cmake -S "$stage_root" -B "$dir" -G Ninja "$@" >>"$NUV_STAGE_LOG" 2>&1
  rc=$?
  if ((rc == 0)); then
    stage_line_end "configuring $label"
  else
    local out
    out=$(stage_output | tail -n 100)
    stage_line_end "configuring $label: FAILED:"
    printf '%s\n' "$out"
  fi
  return $rc
}

# Reads ninja's or ctest's output on stdin, appends it to the log, and shows how far it
# has got from their "[n/N]" or "n/N Test #" lines: in place on a terminal, otherwise a
# line at every `step` percent (none when 0).
stage_progress() {
  local text=$1 step=$2
  tee -a "$NUV_STAGE_LOG" | awk -v text="$stage_prefix$text" -v tty="$stage_tty" -v step="$step" '
    # Ninja starts counting again after re-running cmake; that step itself is not counted.
    /Re-running CMake|Re-checking globbed directories/ { next }
    match($0, /^\[[0-9]+\/[0-9]+\]/) || match($0, /^ *[0-9]+\/[0-9]+ Test +#/) {
      s = substr($0, RSTART, RLENGTH); gsub(/[^0-9\/]/, "", s); split(s, a, "/")
      if (a[2] + 0 == 0) next
      if (a[2] != total) { total = a[2]; shown = -1; next_line = step }
      pct = int(100 * a[1] / a[2])
      if (tty) {
        if (pct != shown) { printf "\r\033[K%s: %d%%", text, pct; fflush(); shown = pct }
      } else if (step > 0 && pct >= next_line && pct < 100) {
        printf "%s: %d%%\n", text, pct; fflush()
        next_line = (int(pct / step) + 1) * step
      }
    }'
}

stage_build() {
  local label=$1 dir=$2 start rc
  shift 2
  start=$(date +%s)
  stage_mark "building $label: $dir"
  stage_line "building $label"
  NINJA_STATUS='[%f/%t] ' cmake --build "$dir" "$@" 2>&1 | stage_progress "building $label" 20
  rc=${PIPESTATUS[0]}
  if ((rc == 0)); then
    stage_line_end "building $label: done ($(stage_time "$start"))"
    return 0
  fi
  # Ninja prints each failed command with its compiler output under a "FAILED:" line,
  # up to the next command's "[n/N]" line.
  local out
  out=$(stage_output)
  stage_line_end "building $label: FAILED ($(stage_time "$start")):"
  if grep -q '^FAILED: ' <<<"$out"; then
    awk '/^FAILED: / { show = 1 } /^\[[0-9]+\/[0-9]+\] / { show = 0 } show || /^ninja: /' \
      <<<"$out" | stage_show
  else
    tail -n 60 <<<"$out"
  fi
  return $rc
}

stage_test() {
  local label=$1 dir=$2 start rc count out failed skipped passed
  shift 2
  start=$(date +%s)
  count=$(cd "$dir" && ctest -N "$@" 2>/dev/null | sed -n 's/^Total Tests: //p')
  stage_mark "testing $label: ctest $* in $dir"
  if ((stage_tty)); then stage_line "testing $label: ${count:-?} tests"; else log_say "testing $label: ${count:-?} tests"; fi
  (cd "$dir" && ctest "$@") 2>&1 | stage_progress "testing $label: ${count:-?} tests" 0
  rc=${PIPESTATUS[0]}
  out=$(stage_output)
  count=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' <<<"$out" | tail -1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' <<<"$out" | tail -1)
  skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#.*Skipped' <<<"$out" || true)
  passed=$((${count:-0} - ${failed:-0} - skipped))
  local extra=""
  ((skipped > 0)) && extra=", $skipped skipped"
  if ((rc == 0)); then
    stage_line_end "$label: all $passed tests passed$extra ($(stage_time "$start"))"
    return 0
  fi
  stage_line_end "$label: ${failed:-some} of ${count:-?} tests FAILED$extra ($(stage_time "$start")):"
  # Each failed test's line and the output --output-on-failure printed under it (without
  # the "Start" lines of the tests started meanwhile), then the summary with the list of
  # failed tests.
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#/ { show = ($0 !~ / Passed +[0-9.]+ sec|Skipped|Disabled/) }
    /^[0-9]+% tests passed/ { show = 1 }
    /^ +Start +[0-9]+: / { next }
    show' <<<"$out" | stage_show
  [[ -n $failed ]] || tail -n 60 <<<"$out"
  return $rc
}
