# The preview player as the host starts it: a generated 5 s clip played in a window on the virtual
# display at 30 fps, printing its status lines; then a 1080p clip letterboxed in its 1280x800 window,
# with a screenshot of the window taken while it plays (demo-output/preview-player/letterbox.png).
set -euo pipefail
out="$KIV_OUT/preview-player"
mkdir -p "$out"
player="$KIV_BUILD_DIR/native/player/kiv-native-player"
ffmpeg=$(command -v ffmpeg)
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
clip="$KIV_OUT/media/clip.mp4"
[ -f "$clip" ] || { clip="$out/clip.mp4"; ff -f lavfi -i testsrc2=size=640x360:rate=30:duration=5 -pix_fmt yuv420p "$clip"; }
wide="$KIV_OUT/media/clip-1080p.mp4"
[ -f "$wide" ] || { wide="$out/clip-1080p.mp4"; ff -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 -pix_fmt yuv420p "$wide"; }
export DISPLAY="$KIV_DEMO_DISPLAY"

echo "-- kiv-native-player --input ${clip#"$KIV_OUT/"} --title 'KIV preview' --width 320 --height 240 --fps 30"
start=$(date +%s%N)
status=0
"$player" --input "$clip" --ffmpeg "$ffmpeg" --title "KIV preview" --width 320 --height 240 --fps 30 \
  | tee "$out/status-lines.txt" || status=$?
echo "exit status $status after $((($(date +%s%N) - start) / 1000000)) ms"

echo "-- a 1920x1080 clip in its 1280x800 window, with a screenshot after 1 s"
"$player" --input "$wide" --ffmpeg "$ffmpeg" --title "KIV letterbox" --width 1920 --height 1080 --fps 30 \
  > "$out/letterbox-status-lines.txt" &
pid=$!
sleep 1
window=$(xdotool search --name "^KIV letterbox$" | head -n 1)
ff -f x11grab -draw_mouse 0 -window_id "$window" -i "$DISPLAY" -frames:v 1 "$out/letterbox.png"
status=0
wait "$pid" || status=$?
cat "$out/letterbox-status-lines.txt"
echo "exit status $status"
ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$out/letterbox.png" \
  | sed 's/^/screenshot size: /'
