# The player addon: a small Node host opens the demo clip through NativeVideoDecoder, awaits a few
# frames and prints their sizes and times.
set -euo pipefail
out="$KIV_OUT/player-addon"
mkdir -p "$out"
addon="$KIV_BUILD_DIR/native/player_addon/libkiv_native_player_addon.node"
library="$KIV_BUILD_DIR/native/matte/libKIVVideoFrames.so"
if [ ! -f "$addon" ]; then
  echo "player addon: skipped (the addon was not built)." | tee "$out/frames.txt"
  exit 0
fi
if [ ! -f "$library" ] || ! nm -D --defined-only "$library" | grep -q ' kiv_video_open$'; then
  echo "player addon: skipped (libKIVVideoFrames with its C interface was not built)." | tee "$out/frames.txt"
  exit 0
fi
# A sanitizer build of the addon needs the sanitizer runtime first in node's process.
preload=
if ldd "$addon" | grep -q libasan; then
  preload=$(c++ -print-file-name=libasan.so)
fi
LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 \
  node "$KIV_TOP/native/player_addon/examples/print-frames.mjs" "$addon" "$library" "$KIV_OUT/media/clip.mp4" \
  0 1.5 2.5 4 | tee "$out/frames.txt"
