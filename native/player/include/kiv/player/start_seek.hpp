#pragma once
// Where FFmpeg starts reading a file so that the first picture it gives is the one at the start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::player {

// Seconds as FFmpeg is given them: six digits after the point, 0.000000 for -0.
std::string secondsText(double value);

// FFmpeg's options before "-i", and how far into what it then decodes the pictures shown begin (the
// pictures before are dropped ahead of the scaling).
struct StartSeek {
    std::vector<std::string> inputOptions;
    std::optional<double> dropBefore;
};

// The seek for `start` seconds into `input`. A movie's seek counts on its own timeline; Matroska and
// WebM files are sought by their index, which FFmpeg's seek reads exactly. In other files FFmpeg's
// seek may land after the key picture the start needs (MPEG-TS and MPEG-PS have no index; FLV and
// AVI near their start): there `ffmpeg` is asked first where its seek lands and which key pictures
// follow, and the seek goes back only as far as the key picture at or before the start.
StartSeek startSeek(const std::filesystem::path& ffmpeg, const std::filesystem::path& input, double start);

// Whether the file begins with the header of a Matroska or WebM file, by its bytes, never its name.
bool beginsWithMatroskaHeader(const std::filesystem::path& path);

// One packet of FFmpeg's "framecrc" listing, its times in seconds from where the listing's seek
// asked to start.
struct ListedPacket {
    double decodeTime = 0;
    double presentationTime = 0;
    bool key = false;
};

// Reads FFmpeg's "framecrc" lines of its first stream as they come.
class PacketListing {
  public:
    // Takes more of the listing; returns the packets whose lines it completed.
    std::vector<ListedPacket> add(std::string_view text);

  private:
    std::optional<ListedPacket> parseLine(std::string_view line);

    std::string partial_;
    double timeBase_ = 0;  // unknown until the "#tb 0:" line
};

// Where the pictures of a seek begin, from its listing of packets in decode order from where it
// landed: whether the first picture at or after `start` can be decoded, because a key picture comes
// first in decode order and none of the pictures skipped before it is shown at or after the start.
enum class Landing { inTime, late, unknown };
Landing landingFor(const std::vector<ListedPacket>& packets, double start);

}  // namespace kiv::player
