# Generates the demo's media, as the host's user would bring it: a 5 s 640x360 clip with sound,
# a 3 s tone, and a 1080p clip. Later scenes read them from demo-output/media/.
set -euo pipefail
media="$KIV_OUT/media"
mkdir -p "$media"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
ff -f lavfi -i testsrc2=size=640x360:rate=30:duration=5 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 \
   -c:v libx264 -pix_fmt yuv420p -bf 2 -g 30 -c:a aac -shortest "$media/clip.mp4"
ff -f lavfi -i sine=frequency=330:sample_rate=48000:duration=3 -ac 2 "$media/tone.wav"
ff -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 -c:v libx264 -pix_fmt yuv420p "$media/clip-1080p.mp4"
ls -l "$media"
