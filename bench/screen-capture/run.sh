#!/usr/bin/env bash
# Runs the screen capture benchmark on a private virtual display at 1920x1080 and at 3840x2160.
# Usage: bench/screen-capture/run.sh [build folder] (default build/dev)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/dev}
program="$build/bench/screen-capture/kiv_screen_capture_bench"
for size in 1920x1080 3840x2160; do
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
  xvfb=$!
  read -r -t 20 number <"$fifo" || true
  rm -f "$fifo"
  if [ -z "${number:-}" ]; then
    echo "The virtual display (Xvfb) did not start." >&2
    kill "$xvfb" 2>/dev/null || true
    exit 1
  fi
  echo "== $size, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  DISPLAY=":$number" KIV_TEST_NO_HARDWARE_ENCODER=1 "$program" --server-pid "$xvfb" || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
done
