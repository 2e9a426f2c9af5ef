#pragma once
// Picks the reader for an input file: movies (by extension) go to the movie reader; everything else
// is tried as an audio file first and falls back to the movie reader.
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "kiv/exporter/Audio/audio_source.hpp"

namespace kiv::exporter {

struct AudioSourceOpener {
    AudioSourceOpener() = delete;

    // Lower-case extensions that go straight to the movie reader.
    static const std::set<std::string>& movieExtensions();

    // Blocks while the file is opened and probed; call it off threads that must not wait. Errors are
    // the movie reader's (AudioSourceError descriptions).
    static foundation::Result<std::unique_ptr<AudioSource>> open(const std::filesystem::path& path);
};

}  // namespace kiv::exporter
