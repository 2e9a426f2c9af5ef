#!/usr/bin/env bash
# Runs the take benchmark on a private virtual display at 1920x1080 and at 3840x2160, the display,
# the benchmark and the ffmpeg program pinned to the same cores (default two: 0,1); at 1920x1080 also
# a take of the recorder program paused and resumed 20 times.
# Usage: bench/take/run.sh [build folder] [cores] (default build/release, 0,1)
# KIV_TAKE_BENCH_TURNS=<n> runs only the screen-only takes, n times in turn, with their medians.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
cores=${2:-0,1}
program="$build/bench/take/kiv_take_bench"
if [ ! -x "$program" ]; then
  echo "$program is not built: KIV_BENCH=1 KIV_BUILD_DIR=$build scripts/build" >&2
  exit 1
fi
for size in 1920x1080 3840x2160; do
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  taskset -c "$cores" Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
  xvfb=$!
  read -r -t 20 number <"$fifo" || true
  rm -f "$fifo"
  if [ -z "${number:-}" ]; then
    echo "The virtual display (Xvfb) did not start." >&2
    kill "$xvfb" 2>/dev/null || true
    exit 1
  fi
  echo "== $size on cores $cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  # A bench that fails fails the run, once its display is gone.
  status=0
  DISPLAY=":$number" KIV_TEST_NO_HARDWARE_ENCODER=1 taskset -c "$cores" "$program" --server-pid "$xvfb" || status=$?
  if [ "$status" = 0 ] && [ "$size" = 1920x1080 ] && [ -z "${KIV_TAKE_BENCH_TURNS:-}" ]; then
    DISPLAY=":$number" taskset -c "$cores" "$program" --pause-resume "$build/native/recorder/KIVRecorder" || status=$?
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  if [ "$status" != 0 ]; then
    echo "The take benchmark failed at $size (status $status)." >&2
    exit "$status"
  fi
done
