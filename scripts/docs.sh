#!/usr/bin/env bash
# Builds the HTML API reference of the library's installed headers with doxygen
# (docs/Doxyfile), into build/docs/html, or into DIR/html with --out DIR. Adds
# docs/guide.md as a page when it exists. Any doxygen warning fails the run: the
# warnings are printed and the exit status is 1. Otherwise it prints one line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: $0 [--out DIR]" >&2; exit 2; }
out="$root/build/docs"
while [[ $# -gt 0 ]]; do
  case $1 in
    -o|--out) [[ $# -ge 2 && -n $2 ]] || usage; out=$2; shift 2 ;;
    -h|--help) usage ;;
    *) usage ;;
  esac
done

command -v doxygen >/dev/null || {
  echo "docs.sh: doxygen is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
}

mkdir -p -- "$out"
out=$(cd -- "$out" && pwd)
# The folder goes into doxygen's settings between double quotes.
[[ $out != *[\"$'\n']* ]] || { echo "docs.sh: unusable folder name: $out" >&2; exit 2; }
# Only the folder doxygen writes is replaced, so that no page of an earlier run is left.
rm -rf -- "$out/html"

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

# Settings after docs/Doxyfile override it; doxygen reads them all from standard input.
# Paths in docs/Doxyfile are relative to the top of the tree.
cd "$root"
{
  cat docs/Doxyfile
  printf 'OUTPUT_DIRECTORY = "%s"\n' "$out"
  printf 'WARN_LOGFILE = "%s"\n' "$tmp/warnings"
  if [[ -f docs/guide.md ]]; then
    echo 'INPUT += docs/guide.md'
  fi
} | doxygen - >"$tmp/output" 2>&1 || status=$?

if [[ ${status:-0} -ne 0 || -s $tmp/warnings || -s $tmp/output ]]; then
  echo "docs.sh: doxygen warned (exit status ${status:-0}); fix these:" >&2
  cat -- "$tmp/output" "$tmp/warnings" >&2
  exit 1
fi
echo "API reference: $out/html/index.html"
