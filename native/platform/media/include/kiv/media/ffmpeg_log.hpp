#pragma once
// FFmpeg's own diagnostics ("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x…] moov atom not found") behind the
// program's prefix on standard error.
#include "kiv/foundation/library_log.hpp"
#include "kiv/foundation/program_start.hpp"

namespace kiv::media {

// From now on FFmpeg reports only messages at the options' level or more severe, each line behind the
// options' prefix. Called by a program's entry before any FFmpeg work; a later call replaces the route.
void routeFfmpegLog(foundation::LibraryLogOptions options);

// The same onto another descriptor, for tests that read the lines back.
void routeFfmpegLog(foundation::LibraryLogOptions options, int fd);

// From now on FFmpeg reports nothing, until a later routeFfmpegLog(): for a library loaded into a
// host's process, whose standard error belongs to the host.
void silenceFfmpegLog();

// FFmpeg's route for a program's start-up (foundation::startProgram).
inline constexpr foundation::LibraryLogRoute kFfmpegLogRoute{
    static_cast<void (*)(foundation::LibraryLogOptions)>(&routeFfmpegLog)};

}  // namespace kiv::media
