#!/usr/bin/env bash
# The network benchmarks in one run, one report. Builds nothing: it runs the programs of a
# Release build configured with -DNUV_BENCH=ON (ninja net_load net_server socket_bulk_bench,
# and accept_close_bench where it exists):
#
#   bench/run_net_bench.sh [--build=DIR] [--cpus=8-13] [--no-perf]
#                          [--accept-close-args="--rounds=3"] [net_load options]
#
# DIR defaults to ./build; the first of --cpus takes each server, the others the load
# threads (see the top of net_load.cpp for its options, such as --rounds=5 --window-ms=1000).
# --accept-close-args: the arguments of accept_close_bench, split at spaces.
# Phases, in order:
#   1. bulk transfer (socket_bulk_bench on the first processor): our socket's MB/s against a
#      plain send/recv loop;
#   2. accept and close (accept_close_bench), when that program is built;
#   3. request-reply (net_load): ours in line mode and raw, Boost.Asio and libuv as server
#      processes of their own at 1, 100, 1,000 and 10,000 connections, in interleaved
#      rounds; then each server's resident set per connection.
# perf stat counts software events on each server when `perf stat` works here (--no-perf
# leaves it out). About four minutes with the defaults.
set -euo pipefail

build=build
cpus=8-13
perf=auto
accept_args="--rounds=3"
load_args=()
for arg in "$@"; do
  case "$arg" in
    --build=*) build=${arg#--build=} ;;
    --cpus=*) cpus=${arg#--cpus=} ;;
    --no-perf) perf=no ;;
    --accept-close-args=*) accept_args=${arg#--accept-close-args=} ;;
    *) load_args+=("$arg") ;;
  esac
done
dir=$build/bench
for prog in net_load net_server socket_bulk_bench; do
  if [[ ! -x $dir/$prog ]]; then
    echo "run_net_bench: $dir/$prog is missing: build it first (cmake -DNUV_BENCH=ON" \
      "-DCMAKE_BUILD_TYPE=Release, then ninja net_load net_server socket_bulk_bench)" >&2
    exit 2
  fi
done
if [[ $perf == auto ]] && perf stat -e task-clock -o /dev/null true >/dev/null 2>&1; then
  load_args+=(--perf)
fi
first_cpu=${cpus%%[-,]*}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== bulk transfer (socket_bulk_bench, cpu $first_cpu)" >&2
taskset -c "$first_cpu" "$dir/socket_bulk_bench" >"$out/bulk" 2>/dev/null
if [[ -x $dir/accept_close_bench ]]; then
  echo "== accept and close (accept_close_bench, cpus $cpus)" >&2
  # shellcheck disable=SC2086  # the arguments are split at spaces on purpose
  if ! taskset -c "$cpus" "$dir/accept_close_bench" $accept_args >"$out/accept" 2>"$out/accept.err"; then
    { echo "(accept_close_bench $accept_args failed:"; cat "$out/accept.err"; echo ")"; } >>"$out/accept"
  fi
fi
echo "== request-reply and memory (net_load, cpus $cpus)" >&2
"$dir/net_load" --cpus="$cpus" "${load_args[@]}" >"$out/load"

echo
echo "Network benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$out/load"
echo
echo "Bulk transfer, 1 GiB on loopback, one thread (socket_bulk_bench):"
sed -n '/^1 GiB on loopback/,$p' "$out/bulk" | tail -n +2
if [[ -s $out/accept ]]; then
  echo
  echo "Accept and close (accept_close_bench):"
  sed 's/^/  /' "$out/accept"
fi
