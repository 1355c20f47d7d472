#!/usr/bin/env bash
# Builds the fuzz targets (build/fuzz: clang, Ninja, NUV_FUZZ=ON) and runs each of them,
# or the ones named, for a fixed time on its seed corpus (fuzz/corpus/<target>, only read)
# plus a working corpus in a scratch folder outside the tree. Prints one line per target
# and exits non-zero when a target found a crash, a leak or a time-out; the input that
# did it is kept and its path printed, with the end of the fuzzer's report. The build's
# output goes to build/logs/fuzz-<date>-<time>.log (or to the log of test.sh).
#
#   scripts/fuzz.sh [--seconds N] [--jobs N] [--work DIR] [--max-len N] [target ...]
#
#   --seconds N   fuzzing time per target (default 60); CI runs use --seconds 10
#   --jobs N      targets run at the same time, and build jobs (default: the CPUs this
#                 process may use, at most 8)
#   --work DIR    scratch folder for working corpora and findings
#                 (default ${TMPDIR:-/tmp}/nuv-fuzz)
#   --max-len N   largest input in bytes (default 4096)
#   target        ini_file, stream_reader, sensor_record, line_mode, socks_reply, tls_record,
#                 kelvod_config, kelvod_http
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
jobs=$(nproc)
((jobs > 8)) && jobs=8
work=${TMPDIR:-/tmp}/nuv-fuzz
max_len=4096
targets=()
usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while (($#)); do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    --max-len) max_len=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; usage ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi
for t in "${targets[@]}"; do
  if [[ ! -f $root/fuzz/${t}_fuzz.cpp ]]; then echo "fuzz.sh: no target $t" >&2; exit 2; fi
done
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (Debian: clang and libclang-rt-14-dev)" >&2
  exit 1
fi

build=$root/build/fuzz
mkdir -p "$work" || exit 1
source "$root/scripts/lib/stages.sh"
log_open fuzz || exit 1
start=$(date +%s)
stage_configure fuzz "$build" -DCMAKE_CXX_COMPILER=clang++ -DNUV_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
stage_build fuzz "$build" -j "$jobs" || exit 1
log_say "fuzzing ${#targets[@]} targets for $seconds s each, $jobs at a time"

# One target: its working corpus first (new inputs go there), then the seeds.
run_one() {
  local t=$1 dir=$work/$t
  mkdir -p "$dir/corpus" "$dir/findings"
  rm -f "$dir/findings"/{crash,leak,timeout,oom}-*
  # The ini target's files go to the scratch folder too.
  TMPDIR=$dir UBSAN_OPTIONS=print_stacktrace=1 \
    timeout -k 10 $((seconds + 60)) "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" \
    -max_len="$max_len" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" "$root/fuzz/corpus/$t" >"$dir/log" 2>&1
  local rc=$?
  local runs rate found result
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  found=$(ls -t "$dir/findings"/{crash,leak,timeout,oom}-* 2>/dev/null | head -1)
  if [[ -n $found ]]; then
    result="$(basename "$found" | cut -d- -f1) $found (log: $dir/log)"
  elif ((rc != 0)); then
    result="failed, exit $rc (log: $dir/log)"
  else
    result=ok
  fi
  printf '%-14s runs %-9s exec/s %-6s %s\n' "$t" "${runs:-?}" "${rate:-?}" "$result" >"$dir/result"
}

for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  rm -f "$work/$t/result"
  run_one "$t" &
done
wait
status=0
for t in "${targets[@]}"; do
  log_say "$(cat "$work/$t/result" 2>/dev/null || echo "$t: no result")"
  if [[ $(awk '{print $NF}' "$work/$t/result" 2>/dev/null) != ok ]]; then
    status=1
    # What the fuzzer said about it: the input's report and stack.
    if [[ -f $work/$t/log ]]; then
      tail -n 40 "$work/$t/log" | sed 's/^/  /'
      { echo "===== $t: $work/$t/log"; cat "$work/$t/log"; } >>"$NUV_STAGE_LOG"
    fi
  fi
done
log_say "fuzzing: $(stage_time "$start") in all"
exit $status
