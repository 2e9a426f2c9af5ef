# The media helper as the host drives it: JSON request lines on its standard input (handshake, probe
# and thumbnails of the generated clip, shutdown), its replies on standard output and its log on
# standard error. The thumbnails' data URLs are decoded into demo-output/thumbnails/*.jpg.
set -euo pipefail
out="$KIV_OUT/media-helper"
thumbs="$KIV_OUT/thumbnails"
mkdir -p "$out" "$thumbs"
helper="$KIV_BUILD_DIR/native/media_helper/kiv-media-macos"
clip="$KIV_OUT/media/clip.mp4"
[ -f "$clip" ] || { clip="$out/clip.mp4"; ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=640x360:rate=30:duration=5 -c:v libx264 -pix_fmt yuv420p "$clip"; }
# Paths inside JSON strings: escape backslashes and quotes.
path=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$clip")

echo "-- requests"
tee "$out/requests.jsonl" <<EOF_REQUESTS
{"id":"1","method":"handshake"}
{"id":"2","method":"probe","params":{"path":$path}}
{"id":"3","method":"thumbnails","params":{"path":$path,"ticks":[0,1000000,2500000,4000000],"width":160,"height":90,"exact":true}}
{"id":"4","method":"shutdown"}
EOF_REQUESTS

echo "-- kiv-media-macos (replies, data URLs shortened)"
status=0
# Started without a display, as on a machine without one: the helper's user interface runs offscreen.
env -u DISPLAY "$helper" < "$out/requests.jsonl" > "$out/replies.jsonl" 2> "$out/stderr.txt" || status=$?
python3 - "$out/replies.jsonl" "$thumbs" <<'EOF_PY'
import base64, json, os, re, sys
replies, thumbs = sys.argv[1], sys.argv[2]
prefix = "data:image/jpeg;base64,"
for line in open(replies, encoding="utf-8"):
    print(re.sub(r'(data:image\\/jpeg;base64,)[A-Za-z0-9+\\/=]+', r'\1…', line.rstrip("\n")))
    result = json.loads(line).get("result")
    for thumb in result.get("thumbnails", []) if isinstance(result, dict) else []:
        assert thumb["dataUrl"].startswith(prefix)
        name = os.path.join(thumbs, f"thumbnail-{thumb['requestedTicks']:08d}.jpg")
        with open(name, "wb") as jpeg:
            jpeg.write(base64.b64decode(thumb["dataUrl"][len(prefix):]))
        print(f"   wrote demo-output/{os.path.relpath(name, os.environ['KIV_OUT'])}"
              f" (frame at {thumb['actualTicks']} µs)")
EOF_PY
echo "-- standard error"
cat "$out/stderr.txt"
echo "exit status $status"
for jpeg in "$thumbs"/*.jpg; do
  ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$jpeg" \
    | sed "s|^|$(basename "$jpeg"): |"
done
