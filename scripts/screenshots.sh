#!/usr/bin/env bash
# Makes the README's pictures of the three windows in use, under Qt's offscreen platform
# (no display needed): Ombrix serving Kelvo2 and Kelvo1, both reading with auto-read on;
# and Kelvod's dashboard in headless Chromium, as its browser test leaves it. Builds like
# scripts/run.sh (build/run) and writes docs/ombrix.png, docs/kelvo2.png, docs/kelvo1.png
# and docs/dashboard.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/scripts/lib/stages.sh"
log_open screenshots
# The dashboard's picture needs the browser test's packages too.
"$root/scripts/install-deps.sh" --for test --log "$NUV_STAGE_LOG"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build="$root/build/run"
stage_configure "the programs" "$build" -DCMAKE_BUILD_TYPE=Release -DNUV_TESTS=OFF || exit 1
stage_build "the programs" "$build" --target Ombrix Kelvo2 Kelvo1 Kelvod -j "$(nproc)" || exit 1
bin="$build/apps"
docs="$root/docs"
mkdir -p "$docs"

# A port Ombrix can listen on: a console run that starts listening and quits at once
# (a taken port makes it end with status 1).
port=""
for p in $(shuf -i 20000-32767 -n 10); do
  if "$bin/Ombrix/Ombrix" --console --ini "$work/probe.ini" --port "$p" --quit-after 0 \
      2>/dev/null | grep -x 'Waiting for clients...' >/dev/null; then
    port=$p
    break
  fi
done
[[ -n $port ]] || { echo "screenshots.sh: no free port found" >&2; exit 1; }

export QT_QPA_PLATFORM=offscreen
# Qt wants a private runtime folder; the scratch folder is one (mode 0700).
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work}
pids=()
"$bin/Ombrix/Ombrix" --ini "$work/Ombrix.ini" --port "$port" \
  --wait 5500 --grab "$docs/ombrix.png" --quit-after 2500 &
pids+=($!)
sleep 1  # Ombrix listens once its window is up
client=(--server 127.0.0.1 --port "$port" --click SendButton --wait 700 --click buReadAgain)
"$bin/Kelvo2/Kelvo2" --ini "$work/Kelvo2.ini" --set eAutoReadInterval=1 "${client[@]}" \
  --wait 2600 --grab "$docs/kelvo2.png" --quit-after 0 &
pids+=($!)
"$bin/Kelvo1/Kelvo1" --ini "$work/Kelvo1.ini" "${client[@]}" \
  --wait 4300 --grab "$docs/kelvo1.png" --quit-after 0 &
pids+=($!)
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
# The dashboard: the browser test against Kelvod and Ombrix, with its screenshot kept.
/usr/bin/python3 "$root/tests/Kelvod/kelvod_dashboard_test.py" "$bin/Kelvod/Kelvod" \
  "$bin/Ombrix/Ombrix" --screenshot "$docs/dashboard.png" >"$work/dashboard.log" 2>&1 ||
  { cat "$work/dashboard.log" >&2; status=1; }
for f in ombrix kelvo2 kelvo1 dashboard; do
  [[ -s "$docs/$f.png" ]] || { echo "screenshots.sh: docs/$f.png was not made" >&2; status=1; }
done
[[ $status -eq 0 ]] && echo "screenshots.sh: docs/ombrix.png docs/kelvo2.png docs/kelvo1.png docs/dashboard.png"
exit $status
