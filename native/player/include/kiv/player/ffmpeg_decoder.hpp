#pragma once
// FFmpeg as the player's decoder: the child process, the thread that cuts its raw RGBA output into
// frames, and the three-frame queue between that thread and the event loop.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/player/arguments.hpp"
#include "kiv/player/frame_queue.hpp"
#include "kiv/player/player_error.hpp"
#include "kiv/player/player_event.hpp"

namespace kiv::player {

inline constexpr size_t kFrameQueueCapacity = 3;

// Refusals that real systems rarely produce, forced for tests.
struct DecoderTestHooks {
    bool dropOutputPipe = false;   // as if FFmpeg had no standard output pipe
    bool dropErrorPipe = false;    // as if FFmpeg had no standard error pipe
    bool failThreadStart = false;  // as if the decoder thread could not be created
};

class FfmpegDecoder {
  public:
    // The program and its arguments; the input path is made absolute so that no file name can be
    // taken for one of FFmpeg's protocols ("concat:a|b", "pipe:0"). Where FFmpeg's seek in the file
    // may land after the start's key picture, FFmpeg is first run to list where it lands.
    static std::vector<std::string> commandLine(const Arguments& options);

    // Launches FFmpeg and the decoder thread, which posts one FrameReady per queued frame and then
    // Ended or Error through `proxy`.
    static PlayerResult<std::unique_ptr<FfmpegDecoder>> spawn(const Arguments& options, EventProxy proxy,
                                                              const DecoderTestHooks& hooks = {});

    // Kills and reaps FFmpeg, discards the queued frames, then joins the thread; never blocks for long.
    ~FfmpegDecoder();
    FfmpegDecoder(const FfmpegDecoder&) = delete;
    FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

    // The oldest queued frame, without waiting.
    std::optional<DecodedVideoFrame> takeFrame();
    // Frames waiting in the queue (for tests).
    size_t queuedFrames() const { return frameReceiver_.size(); }
    pid_t pid() const { return child_.pid(); }

  private:
    FfmpegDecoder(FrameReceiver receiver, foundation::ChildProcess child, foundation::UniqueFd stopWriter,
                  std::thread thread, std::thread errorDrainer);

    FrameReceiver frameReceiver_;
    foundation::ChildProcess child_;
    std::thread thread_;
    foundation::UniqueFd stopWriter_;  // closing it wakes both threads out of any wait on FFmpeg
    std::thread errorDrainer_;
};

// FFmpeg's error output as a message: empty unless valid UTF-8, without the lines of its hardware
// decoder probe, white space trimmed at both ends.
std::string errorOutputText(std::string_view bytes);

}  // namespace kiv::player
