#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages of the lists in scripts/packages.d/ that are
# missing. Needs root (or sudo) only when something is missing.
#
#   scripts/install-deps.sh [--for run|test] [--log FILE]
#
# --for run      what building and running the programs needs (scripts/run.sh): the lists
#                whose names start with "run-"
# --for test     everything (the default; scripts/test.sh): the run- lists and all others,
#                for the tests, benchmarks, fuzzing, proxies, the browser test and the docs
# --log FILE     apt-get's output goes to FILE (appended); only what is installed is shown
#
# A list is a .txt file with package names, any number a line; "#" starts a comment. A new
# list without the "run-" prefix is for the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

for_what=test
log=""
while (($#)); do
  case $1 in
    --for)
      [[ ${2:-} == run || ${2:-} == test ]] || { echo "install-deps.sh: --for run or --for test" >&2; exit 2; }
      for_what=$2
      shift
      ;;
    --log) log=${2:?--log needs a file}; shift ;;
    -h | --help) sed -n '2,15s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "install-deps.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift
done

if [[ $for_what == run ]]; then
  lists=("$here"/packages.d/run-*.txt)
else
  lists=("$here"/packages.d/*.txt)
fi
packages=()
for list in "${lists[@]}"; do
  [[ -f $list ]] || continue
  while read -r line || [[ -n $line ]]; do
    read -ra names <<<"${line%%#*}"
    packages+=("${names[@]}")
  done <"$list"
done

say() {
  echo "$*"
  if [[ -n $log ]]; then echo "$*" >>"$log"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  say "packages: all present"
  exit 0
fi

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
say "installing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_install() {
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}
if [[ -z $log ]]; then
  apt_install
else
  from=$(($(wc -l <"$log") + 1))
  apt_install >>"$log" 2>&1 || {
    status=$?
    echo "installing packages: FAILED, status $status; apt-get's last lines:" >&2
    tail -n "+$from" "$log" | tail -n 40 >&2
    exit $status
  }
fi
