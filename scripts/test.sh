#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite three times: in a normal
# build, an address+undefined sanitizer build and a thread sanitizer build, then runs
# each fuzz target briefly and makes the API reference (scripts/docs.sh, when there).
# Exits non-zero when any test, fuzz target or stage fails.
#
# A line per stage is shown; the whole output goes to build/logs/test-<date>-<time>.log,
# named at the end. A failed build shows the compiler's errors, failed tests their output.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/stages.sh"
log_open test || exit 1
"$root/scripts/install-deps.sh" --for test --log "$NUV_STAGE_LOG" || exit 1

jobs=$(nproc)
status=0
failed=()
run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  stage_configure "$name" "$dir" -DNUV_WERROR=ON "$@" || return 1
  stage_build "$name" "$dir" -j "$jobs" || return 1
  stage_test "$name" "$dir" --output-on-failure -j "$((jobs + 1))" --timeout 300
}

# Optimised, without debug information (a third of the compile time): a failure's test and
# message say where; rebuild with -g to step through it.
run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" ||
  failed+=(normal)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DNUV_SANITIZE=ON || failed+=(asan)

# The thread sanitizer over the tests that use threads: the library's worker threads
# (look-ups, sockets moved between threads, cross-thread posts), the tests' peer threads
# and Kelvod's; the programs with windows are left out (Qt's own threads are not
# instrumented; their suppressions are built into every test program all the same).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
    -DNUV_TSAN=ON -DNUV_FORMS=OFF || failed+=(tsan)

# Every fuzz target for a short fixed time on its seed inputs: a regression of the
# kinds they found once (a crash, a leak, a hang on hostile bytes) fails the run.
"$root/scripts/fuzz.sh" --seconds 10 || failed+=(fuzz)

# The API reference, where this tree has a script for it.
if [[ -x $root/scripts/docs.sh ]]; then
  stage_run "making the API reference" "$root/scripts/docs.sh" || failed+=(docs)
fi

((${#failed[@]} == 0)) || status=1
log_say "log: $NUV_STAGE_LOG"
if [[ $status -eq 0 ]]; then
  log_say "All suites passed."
else
  log_say "failed: ${failed[*]}"
  log_say "Some suite FAILED."
fi
exit $status
