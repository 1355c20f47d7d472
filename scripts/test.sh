#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite three times: in a normal
# build, an address+undefined sanitizer build and a thread sanitizer build, then runs
# each fuzz target briefly. Exits non-zero when any test or fuzz target fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" || exit 1

jobs=$(nproc)
status=0
run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name build ==="
  cmake -S "$root" -B "$dir" -G Ninja -DNUV_WERROR=ON "$@" || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  echo "=== $name tests ==="
  (cd "$dir" && ctest --output-on-failure -j "$((jobs + 1))" --timeout 300)
}

# Optimised, without debug information (a third of the compile time): a failure's test and
# message say where; rebuild with -g to step through it.
run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" ||
  status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DNUV_SANITIZE=ON || status=1

# The thread sanitizer over the tests that use threads: the library's worker threads
# (look-ups, sockets moved between threads, cross-thread posts), the tests' peer threads
# and Kelvod's; the programs with windows are left out (Qt's own threads are not
# instrumented; their suppressions are built into every test program all the same).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
    -DNUV_TSAN=ON -DNUV_FORMS=OFF || status=1

# Every fuzz target for a short fixed time on its seed inputs: a regression of the
# kinds they found once (a crash, a leak, a hang on hostile bytes) fails the run.
echo "=== fuzz ==="
"$root/scripts/fuzz.sh" --seconds 10 || status=1

if [[ $status -eq 0 ]]; then echo "All suites passed."; else echo "Some suite FAILED."; fi
exit $status
