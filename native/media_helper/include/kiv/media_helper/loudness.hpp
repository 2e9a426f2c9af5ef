#pragma once
// "audio.envelope": the loudness envelope of a file's audio, written as a cache file for the host.
#include <string>

#include "kiv/foundation/result.hpp"
#include "kiv/media_helper/job_registry.hpp"
#include "kiv/media_helper/messages.hpp"
#include "kiv/media_helper/response_writer.hpp"

namespace kiv::media_helper {

struct Loudness {
    // Analyses the range, writes progress lines for `jobId` through `writer`, stops when `registry`
    // marks `jobId`, and writes the envelope to the cache path. Running out of memory (std::bad_alloc)
    // and a thread the system refuses (std::system_error) are thrown on.
    static foundation::Result<EnvelopeResult> run(const EnvelopeParams& params, const std::string& jobId,
                                                  ResponseWriter& writer, const JobRegistry& registry);
};

}  // namespace kiv::media_helper
