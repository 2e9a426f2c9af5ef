# libKIVVideoFrames as the player addon uses it: the demo clip opened through the library's C
# interface (dlopen), frames taken at a few times, including a step backwards, and each written as
# a PNG into demo-output/video-frames/.
set -euo pipefail
out="$KIV_OUT/video-frames"
mkdir -p "$out"
tool="$KIV_BUILD_DIR/native/matte/kiv-video-frames-demo"
library="$KIV_BUILD_DIR/native/matte/libKIVVideoFrames.so"
KIV_DECODER_TRACE= "$tool" "$library" "$KIV_OUT/media/clip.mp4" "$out" 0 1.5 1.51 3.2 3.1 4.99 10 \
  2> "$out/decoder-sessions.log" > "$out/frames.txt"
while read -r raw width height timestamp; do
  png="${raw%.bgra}.png"
  ffmpeg -hide_banner -loglevel error -nostdin -y -f rawvideo -pix_fmt bgra -s "${width}x${height}" -i "$raw" \
    -frames:v 1 "$png"
  rm -f "$raw"
  echo "$(basename "$png"): ${width}x${height}, shown at ${timestamp} us"
done < "$out/frames.txt"
cat "$out/decoder-sessions.log"
