# The exporter as the host drives it: a small driver (python3) starts KIVNativeExporter with a pipe
# on descriptor 3, sends JSON request lines, streams 3 s of generated 1280x720 RGBA frames through
# the pipe with the demo's tone as the sound track, and gets demo-output/exporter/export.mp4. It also
# renders the tone through an empty effect chain (audio.process) and ends the service with quit.
set -euo pipefail
out="$KIV_OUT/exporter"
mkdir -p "$out"
exporter="$KIV_BUILD_DIR/native/exporter/KIVNativeExporter"
tone="$KIV_OUT/media/tone.wav"
[ -f "$tone" ] || ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i sine=frequency=330:sample_rate=48000:duration=3 -ac 2 "$tone"

# Started without a display, as on a machine without one: the editor is refused, the rest runs.
env -u DISPLAY python3 - "$exporter" "$out" "$tone" <<'EOF_PY'
import json, os, subprocess, sys, threading

exporter, out, tone = sys.argv[1:4]
width, height, rate, seconds = 1280, 720, 30, 3
frames = rate * seconds

# Descriptor 3 of the child is the read end of a pipe; the write end stays here.
read_end, write_end = os.pipe()
if write_end == 3:
    write_end = os.dup(write_end)
if read_end != 3:
    os.dup2(read_end, 3)
    os.close(read_end)
child = subprocess.Popen([exporter, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=open(os.path.join(out, "stderr.txt"), "w"), pass_fds=(3,))
os.close(3)
log = open(os.path.join(out, "lines.jsonl"), "w")

def send(request):
    line = json.dumps(request)
    print("->", line)
    log.write("-> " + line + "\n")
    child.stdin.write((line + "\n").encode())
    child.stdin.flush()

def receive(until_id=None):
    """Prints lines until the response for until_id (events on the way included)."""
    while True:
        line = child.stdout.readline().decode()
        if not line:
            sys.exit("the exporter ended early")
        log.write("<- " + line)
        message = json.loads(line)
        shown = line.strip()
        if len(shown) > 200:
            shown = shown[:200] + "…"
        print("<-", shown)
        if until_id is None or message.get("id") == until_id and "event" not in message:
            return message

def write_frames():
    # Colour bars that slide one bar a second, with a white bar that sweeps down the picture.
    bar = width // 8
    colours = [(235, 235, 235), (235, 235, 16), (16, 235, 235), (16, 235, 16),
               (235, 16, 235), (235, 16, 16), (16, 16, 235), (16, 16, 16)]
    row = b"".join(bytes(c) + b"\xff" for c in colours for _ in range(bar)) * 2
    white = b"\xff" * (width * 4)
    with os.fdopen(write_end, "wb", buffering=0) as pipe:
        for n in range(frames):
            shift = (n * bar // rate) * 4
            line = row[shift:shift + width * 4]
            sweep = (n * height // frames)
            picture = line * sweep + white * 8 + line * (height - sweep - 8)
            pipe.write(picture[: width * height * 4])

ready = receive()
assert ready == {"event": "ready", "version": "0.0.0-dev"}, ready
send({"id": "1", "command": "effects.list"})
listed = receive("1")
print(f"   {len(listed['result']['effects'])} effects installed")
movie = os.path.join(out, "export.mp4")
send({"id": "2", "command": "encode.start", "output": movie, "container": "mp4",
      "video": {"codec": "h264", "width": width, "height": height,
                "frameRateNumerator": rate, "frameRateDenominator": 1},
      "audio": {"input": tone, "codec": "aac"}})
started = receive("2")
assert started.get("ok"), started
writer = threading.Thread(target=write_frames)
writer.start()
send({"id": "3", "command": "encode.finish", "frames": frames})
finished = receive("3")
writer.join()
assert finished.get("ok"), finished
send({"id": "4", "command": "audio.process", "input": tone,
      "output": os.path.join(out, "tone-rendered.wav"), "chain": []})
rendered = receive("4")
assert rendered.get("ok"), rendered
send({"id": "5", "command": "quit"})
receive("5")
child.stdin.close()
status = child.wait(timeout=10)
print("exit status", status)
assert status == 0
EOF_PY
echo "-- standard error"
cat "$out/stderr.txt"
echo "-- the movie"
ffprobe -v error -show_entries stream=codec_name,width,height,nb_frames,sample_rate,channels \
  -show_entries format=duration -of compact=p=0 "$out/export.mp4"
ls -l "$out"
