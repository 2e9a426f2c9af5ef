#pragma once
// Picks the reader for an input file: movies (by extension) go to the movie reader; everything else
// is tried as an audio file first and falls back to the movie reader.
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "kiv/exporter/audio/audio_source.hpp"

namespace kiv::exporter {

struct AudioSourceOpener {
    AudioSourceOpener() = delete;

    // Lower-case extensions that go straight to the movie reader.
    static const std::set<std::string>& movieExtensions();

    // Blocks while the file is opened and probed; call it off threads that must not wait. Errors are
    // the movie reader's (AudioSourceError descriptions). `channels` above 0 delivers that many
    // channels, remixed by speaker position (the input's layout, or the usual one for its count),
    // the same way the movie writer remixes an encode's sound.
    static foundation::Result<std::unique_ptr<AudioSource>> open(const std::filesystem::path& path,
                                                                 int channels = 0);
};

}  // namespace kiv::exporter
