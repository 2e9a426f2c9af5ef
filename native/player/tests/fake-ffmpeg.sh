#!/bin/sh
# A stand-in for FFmpeg in the player's tests. It writes its arguments, one a line, to
# $FAKE_FFMPEG_ARGS (when set) and what its standard input is to $FAKE_FFMPEG_ARGS.stdin, then
# behaves as $FAKE_FFMPEG_MODE says, writing frames of $FAKE_FFMPEG_FRAME_BYTES bytes; frame i is
# filled with the byte value i.
#   frames:N            N frames, then a clean exit
#   partial:N           N frames and half of another
#   error-text:N        N frames, then "  Invalid data found\n\n" on standard error and exit 1
#   warning-text:N      N frames and a hardware probe line on standard error, then a clean exit
#   hardware-probe:N    N frames and the hardware probe's lines as FFmpeg writes them, clean exit
#   decode-errors:N     N frames among hardware probe lines and decode errors, then a clean exit
#   invalid-utf8:S      an error text that is not UTF-8, then exit status S
#   blank-error:S       only blank lines on standard error, then exit status S
#   exit:N              no output, exit status N
#   signal              killed by SIGKILL
#   endless             frames of zeros until killed
#   big-error:N         N frames with 1 MiB of error text written before them, then exit 1
#   close-and-wait      closes both outputs, then exits 1 a little later
if [ -n "$FAKE_FFMPEG_ARGS" ]; then
  : > "$FAKE_FFMPEG_ARGS"
  for argument in "$@"; do printf '%s\n' "$argument" >> "$FAKE_FFMPEG_ARGS"; done
  readlink /proc/$$/fd/0 > "$FAKE_FFMPEG_ARGS.stdin"
fi
bytes=${FAKE_FFMPEG_FRAME_BYTES:-32}

frame() {
  head -c "$2" /dev/zero | tr '\000' "\\$(printf '%03o' "$1")"
}
frames() {
  i=0
  while [ "$i" -lt "$1" ]; do frame "$i" "$bytes"; i=$((i + 1)); done
}

mode=${FAKE_FFMPEG_MODE:-frames:3}
case "$mode" in
  frames:*) frames "${mode#frames:}" ;;
  partial:*) frames "${mode#partial:}"; frame 9 $((bytes / 2)) ;;
  error-text:*) frames "${mode#error-text:}"; printf '  Invalid data found\n\n' >&2; exit 1 ;;
  warning-text:*) frames "${mode#warning-text:}"; printf 'Cannot load libcuda.so.1\n' >&2 ;;
  hardware-probe:*) frames "${mode#hardware-probe:}"
    printf '[AVHWDeviceContext @ 0x55be64456980] Cannot load libcuda.so.1\n[AVHWDeviceContext @ 0x55be64456980] Could not dynamically load CUDA\nDevice creation failed: -1.\nDevice creation failed: -542398533.\n' >&2 ;;
  decode-errors:*) printf '[AVHWDeviceContext @ 0x5608ab2923c0] Cannot load libcuda.so.1\nDevice creation failed: -1.\n' >&2
    frames "${mode#decode-errors:}"
    printf '[h264 @ 0x55be64453e00] corrupted macroblock 3 2 (total_coeff=-1)\n[h264 @ 0x55be64453e00] error while decoding MB 3 2\n' >&2 ;;
  invalid-utf8:*) printf 'caf\351\n' >&2; exit "${mode#invalid-utf8:}" ;;
  blank-error:*) printf '\n \n\t\n' >&2; exit "${mode#blank-error:}" ;;
  exit:*) exit "${mode#exit:}" ;;
  signal) kill -KILL $$ ;;
  endless) exec cat /dev/zero ;;
  big-error:*) head -c 1048576 /dev/zero | tr '\000' 'e' >&2; frames "${mode#big-error:}"; exit 1 ;;
  close-and-wait) exec >&- 2>&-; sleep 0.3; exit 1 ;;
esac
exit 0
