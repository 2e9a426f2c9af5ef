#pragma once
// FFmpeg's own diagnostics through the helper's prefixed log.
namespace kiv::mediahelper {

// From now on FFmpeg reports only errors, each line through log() with the "[kiv-media] " prefix,
// so every line on standard error carries it. Call once, before any FFmpeg work.
void routeFfmpegLogs();

}  // namespace kiv::mediahelper
