#pragma once
// Fixtures of the movie reader tests: clips made with ffmpeg, their stored sample tables as
// ffprobe reports them (edit list ignored, so times are the stored ones), and box patching.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media::testing {

using testsupport::appendU32;
using testsupport::findBoxPayload;
using testsupport::getU32;
using testsupport::putU32;
using testsupport::readFileBytes;
using testsupport::replaceBoxPayload;
using testsupport::writeFileBytes;

// A clip's first video track: its first sample description and its samples in decode order.
struct VideoSamples {
    std::shared_ptr<const FormatDescription> format;
    std::vector<CompressedSample> samples;
};

inline VideoSamples readVideoSamples(const std::filesystem::path& path) {
    VideoSamples clip;
    auto movie = MovieReader::open(path);
    EXPECT_TRUE(movie.ok()) << (movie.ok() ? "" : movie.error().message);
    if (!movie.ok()) return clip;
    auto tracks = movie->tracks(MediaType::video);
    EXPECT_FALSE(tracks.empty());
    if (tracks.empty()) return clip;
    clip.format = tracks.front().formatDescriptions().front();
    SampleIterator samples(tracks.front());
    for (;;) {
        auto next = samples.next();
        EXPECT_TRUE(next.ok());
        if (!next.ok() || !*next) break;
        clip.samples.push_back(std::move(**next));
    }
    return clip;
}

struct ProbedPacket {
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool key = false;
    uint64_t size = 0;
    uint64_t position = 0;
};

// The packets of one stream in stored (decode) order.
inline std::vector<ProbedPacket> probePackets(const std::filesystem::path& file,
                                              const std::string& stream = "v:0") {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams",
                                       stream, "-show_entries", "packet=pts,dts,duration,flags,size,pos",
                                       "-of", "csv=print_section=0", file.string()});
    std::vector<ProbedPacket> packets;
    if (!run.ok() || !run->status.success()) {
        ADD_FAILURE() << "ffprobe failed for " << file;
        return packets;
    }
    std::istringstream lines(run->standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) f.push_back(field);
        if (f.size() < 6) continue;
        // ffprobe prints the fields in its own order: pts, dts, duration, size, pos, flags.
        packets.push_back(ProbedPacket{std::stoll(f[0]), std::stoll(f[1]), std::stoll(f[2]),
                                       f[5].find('K') != std::string::npos, std::stoull(f[3]),
                                       std::stoull(f[4])});
    }
    return packets;
}

inline testsupport::ClipOptions clipOptions(double seconds, const std::string& codec,
                                            std::vector<std::string> videoOptions = {}, bool audio = false) {
    testsupport::ClipOptions o;
    o.seconds = seconds;
    o.videoCodec = codec;
    o.videoOptions = std::move(videoOptions);
    o.audio = audio;
    return o;
}

}  // namespace kiv::media::testing
