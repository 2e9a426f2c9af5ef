# The recorder as the host uses it. First the one-shot camera mode on the synthetic cameras: the
# pattern camera stored as the preferred one, and the cameras printed as one JSON line
# (demo-output/recorder/cameras.json). Then one take on the virtual display: a Node script plays the
# host over the recorder's standard input and output while xdotool plays the user (the record
# button, the pointer on a test window), and prints the take's manifest (demo-output/recorder/take/).
set -euo pipefail
recorder="$KIV_BUILD_DIR/native/recorder/KIVRecorder"
mkdir -p "$KIV_OUT/recorder" && env -u DISPLAY KIV_TEST_CAMERA=pattern,black KIV_TEST_SETTINGS_DIR="$KIV_OUT/recorder" "$recorder" --set-camera kiv-test-camera-1-pattern | tee "$KIV_OUT/recorder/cameras.json"

echo "-- KIVRecorder: one take, the host on its standard input and output, the user with xdotool"
DISPLAY="$KIV_DEMO_DISPLAY" node "$KIV_TOP/scripts/demo.d/recorder_host.mjs" "$recorder" "$KIV_OUT/recorder/take" \
  | tee "$KIV_OUT/recorder/take.log"
