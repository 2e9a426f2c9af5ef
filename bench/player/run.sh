#!/usr/bin/env bash
# Runs the preview player benchmark on a virtual display of its own. Build it first without the
# sanitizers, e.g.:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target kiv_player_bench
# then: bench/player/run.sh [build folder, default build/bench]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/bench}
. "$top/scripts/lib/xvfb.sh"
start_virtual_display
trap stop_virtual_display EXIT
DISPLAY="$VIRTUAL_DISPLAY" "$build/bench/player/kiv_player_bench"
