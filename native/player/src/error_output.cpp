#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/foundation/json.hpp"
#include "kiv/player/ffmpeg_decoder.hpp"

namespace kiv::player {

namespace {

// Characters with the Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the character starting at `at` of valid UTF-8 text; returns its length.
size_t decodeAt(std::string_view text, size_t at, char32_t& c) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    c = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
    return length;
}

// FFmpeg started with "-hwaccel auto" tries the machine's hardware decoders on every run and logs,
// even at "-loglevel error", each one it could not set up before it decodes in software. Those lines
// say nothing about the movie, so they are the only error output that is not taken as an error.
// Lines of the hardware device context are all the probe's; the others are matched by their start.
constexpr std::string_view kHardwareContext = "[AVHWDeviceContext @ ";
constexpr std::string_view kHardwareProbeLines[] = {
    "Device creation failed: ",
    "Cannot load libcuda.so",
    "Could not dynamically load CUDA",
    "Cannot open the X11 display",
    "Failed to open VDPAU backend",
};

bool isHardwareProbeLine(std::string_view line) {
    if (line.substr(0, kHardwareContext.size()) == kHardwareContext) return true;
    for (const std::string_view known : kHardwareProbeLines) {
        if (line.substr(0, known.size()) == known) return true;
    }
    return false;
}

std::string withoutHardwareProbeLines(std::string_view bytes) {
    std::string kept;
    kept.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
        if (!isHardwareProbeLine(line)) kept.append(line);
        bytes.remove_prefix(line.size());
    }
    return kept;
}

}  // namespace

std::string errorOutputText(std::string_view output) {
    // Repair changes nothing exactly when the bytes already are valid UTF-8.
    if (foundation::repairUtf8(output) != output) return {};
    const std::string filtered = withoutHardwareProbeLines(output);
    const std::string_view bytes = filtered;
    size_t begin = 0, end = bytes.size();
    while (begin < end) {
        char32_t c = 0;
        const size_t length = decodeAt(bytes, begin, c);
        if (!isWhiteSpace(c)) break;
        begin += length;
    }
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(bytes[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        decodeAt(bytes, start, c);
        if (!isWhiteSpace(c)) break;
        end = start;
    }
    return std::string(bytes.substr(begin, end - begin));
}

}  // namespace kiv::player
