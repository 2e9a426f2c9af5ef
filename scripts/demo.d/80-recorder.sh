# The recorder's one-shot camera mode as the host asks it, on the synthetic cameras: the pattern
# camera stored as the preferred one, and the cameras printed as one JSON line
# (demo-output/recorder/cameras.json).
set -euo pipefail
mkdir -p "$KIV_OUT/recorder" && env -u DISPLAY KIV_TEST_CAMERA=pattern,black KIV_TEST_SETTINGS_DIR="$KIV_OUT/recorder" "$KIV_BUILD_DIR/native/recorder/KIVRecorder" --set-camera kiv-test-camera-1-pattern | tee "$KIV_OUT/recorder/cameras.json"
