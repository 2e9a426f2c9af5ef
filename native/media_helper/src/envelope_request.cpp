// "audio.envelope": analyses the range, streams throttled progress lines, lets "cancel" stop it, and
// writes the envelope cache file only once the analysis has succeeded, atomically. A cache path
// that names something other than a regular file is refused before the analysis and never replaced.
#include <exception>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

#include "kiv/audio/loudness_analyzer.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/media_helper/envelope_request.hpp"
#include "kiv/media_helper/loudness.hpp"
#include "kiv/media_helper/source_file.hpp"

namespace kiv::media_helper {

bool ProgressThrottle::admit(double fraction) {
    std::lock_guard guard(lock_);
    const bool send = fraction - last_ >= 0.02 || (fraction >= 1 && last_ < 1);
    if (send) last_ = fraction;
    return send;
}

namespace {

constexpr std::string_view kCacheFileDescription = "envelope cache file";

foundation::Result<EnvelopeResult> analyse(const EnvelopeParams& params, const std::string& jobId,
                                           ResponseWriter& writer, const JobRegistry& registry) {
    const std::filesystem::path cachePath(params.cachePath);
    if (auto checked = foundation::checkDestination(cachePath, kCacheFileDescription); !checked)
        return checked.error();
    if (auto checked = checkSourceFile(params.path); !checked) return checked.error();
    ProgressThrottle throttle;
    audio::LoudnessCallbacks callbacks;
    // The line is written after the throttle's lock is released, under the writer's own.
    callbacks.progress = [&](double fraction) {
        if (throttle.admit(fraction)) writer.progress(jobId, fraction);
    };
    callbacks.isCancelled = [&] { return registry.isCancelled(jobId); };
    auto envelope = audio::LoudnessAnalyzer().envelope(
        std::filesystem::path(params.path), params.fromSeconds.value_or(0), params.toSeconds, callbacks);
    if (!envelope) return envelope.error();

    if (const auto folder = cachePath.parent_path(); !folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return foundation::Error{
                "The folder for the envelope cache file could not be created: " + error.message() + "."};
    }
    const std::vector<uint8_t> bytes = envelope->encoded();
    if (auto written = foundation::atomicWriteFile(cachePath, bytes, kCacheFileDescription); !written)
        return written.error();

    EnvelopeResult result;
    result.window = envelope->window;
    result.windows = int64_t(envelope->rms.size());
    result.durationSeconds = envelope->duration();
    result.meanDb = envelope->meanDB();
    result.suggestedThresholdDb = envelope->suggestedThreshold();
    return result;
}

}  // namespace

foundation::Result<EnvelopeResult> Loudness::run(const EnvelopeParams& params, const std::string& jobId,
                                                 ResponseWriter& writer, const JobRegistry& registry) {
    // Running out of memory, and a thread the system has no room for, go on to the dispatcher,
    // which answers them as such; anything else is this request's failure.
    try {
        return analyse(params, jobId, writer, registry);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::resource_unavailable_try_again ||
            error.code() == std::errc::not_enough_memory)
            throw;
        return foundation::Error{std::string("The audio envelope could not be made: ") + error.what() + "."};
    } catch (const std::exception& error) {
        return foundation::Error{std::string("The audio envelope could not be made: ") + error.what() + "."};
    }
}

}  // namespace kiv::media_helper
