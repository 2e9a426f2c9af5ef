#include "kiv/exporter/audio/audio_process_job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace kiv::exporter {

namespace {

// Two names of one file: a folder reached through a link, or a second hard link. The written file
// is renamed over the output's name, which then would be the input's own entry, so they count as
// the same file as much as two equal paths do.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Validated<AudioProcessJob> AudioProcessJob::fromWire(const WireAudioProcess& wire) {
    auto input = Validate::absolutePath(wire.input, "input");
    if (!input) return input.error();
    auto output = Validate::absolutePath(wire.output, "output");
    if (!output) return output.error();

    std::string extension = output->extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != "wav") return ValidationError{"output must be a .wav file."};
    if (*output == *input || sameFile(*output, *input)) {
        return ValidationError{"output must not be the input file."};
    }

    const std::vector<WireEffect> empty;
    const std::vector<WireEffect>& wireChain = wire.chain ? *wire.chain : empty;
    if (wireChain.size() > kMaxChainLength) {
        return ValidationError{"chain can hold at most " + std::to_string(kMaxChainLength) + " effects."};
    }
    std::vector<EffectReference> chain;
    chain.reserve(wireChain.size());
    for (size_t i = 0; i < wireChain.size(); ++i) {
        auto reference = EffectReference::fromWire(wireChain[i], "chain[" + std::to_string(i) + "]");
        if (!reference) return reference.error();
        chain.push_back(std::move(reference.value()));
    }

    std::optional<int64_t> channels;
    if (wire.channels) {
        auto count = Validate::integer(*wire.channels, "channels", kChannelRange);
        if (!count) return count.error();
        channels = count.value();
    }
    return AudioProcessJob{std::move(*input), std::move(*output), std::move(chain), channels};
}

}  // namespace kiv::exporter
