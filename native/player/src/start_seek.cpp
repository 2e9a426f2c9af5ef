#include "kiv/player/start_seek.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/movie_file.hpp"
#include "kiv/foundation/process.hpp"

namespace kiv::player {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    text = trimmed(text);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A time FFmpeg writes for a packet without one.
constexpr int64_t kNoTime = INT64_MIN;

// The packets that follow a seek to `at` seconds, in decode order, their times in seconds of the
// file's timeline, as FFmpeg lists them copying the first video stream from where its seek lands.
// The listing stops once a key picture after `start` and every picture decoded before it are seen,
// and, with `keysAfterStart` 2 where the first key picture listed comes after the start, the key
// picture after that as well; or at the end of the file.
std::vector<ListedPacket> packetsAfterSeek(const std::filesystem::path& ffmpeg,
                                           const std::filesystem::path& input, double at, double start,
                                           int keysAfterStart) {
    foundation::SpawnOptions options;
    options.argv = {ffmpeg.string(), "-hide_banner", "-nostdin", "-loglevel", "error", "-ss", secondsText(at),
                    "-i", input.string(),
                    // Only the stream the player decodes: the other streams left out, as there, so that
                    // the seek reads the file as the player's own run does.
                    "-map", "0:v:0", "-c", "copy",
                    // Every packet from where the seek lands, the pictures before the first key
                    // picture and before the time asked for included.
                    "-copyinkf", "-copypriorss", "1",
                    // Each line as soon as its packet is read, so that the listing stops where it can.
                    "-flush_packets", "1", "-f", "framecrc", "pipe:1"};
    options.stdinMode = foundation::StdioMode::null;
    options.stdoutMode = foundation::StdioMode::pipe;
    options.stderrMode = foundation::StdioMode::null;
    options.endWithParent = true;
    auto spawned = foundation::spawnProcess(options);
    if (!spawned.ok()) return {};
    foundation::ChildProcess child = std::move(spawned).value();

    std::vector<ListedPacket> packets;
    PacketListing listing;
    int keysSeen = 0;
    double lastKeyTime = 0;
    std::optional<bool> firstKeyInTime;
    char buffer[16384];
    const int output = child.stdoutPipe().get();
    for (bool settled = false; !settled;) {
        const ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ListedPacket packet : listing.add(std::string_view(buffer, static_cast<size_t>(got)))) {
            packet.decodeTime += at;
            packet.presentationTime += at;
            packets.push_back(packet);
            if (packet.key && !firstKeyInTime) firstKeyInTime = packet.presentationTime <= start;
            if (packet.key && packet.presentationTime > start) {
                ++keysSeen;
                lastKeyTime = packet.presentationTime;
            }
            // No picture decoded after a key picture is shown before it, once the packets' decode
            // times have passed its time.
            const int keysWanted = firstKeyInTime.value_or(false) ? 1 : keysAfterStart;
            if (keysSeen >= keysWanted && packet.decodeTime >= lastKeyTime) settled = true;
        }
    }
    child.kill(SIGKILL);
    child.wait();
    return packets;
}

// The first key picture's time after `start` and the time from it to the next key picture, where
// the listing holds them.
std::optional<double> keySpacingAfter(const std::vector<ListedPacket>& packets, double start,
                                      double& firstKey) {
    std::optional<double> first;
    for (const ListedPacket& packet : packets) {
        if (!packet.key || packet.presentationTime <= start) continue;
        if (!first) {
            first = packet.presentationTime;
            firstKey = *first;
        } else if (packet.presentationTime > *first) {
            return packet.presentationTime - *first;
        }
    }
    return std::nullopt;
}

// The time from one picture to the next in decode order, as the listing shows it.
double pictureStep(const std::vector<ListedPacket>& packets) {
    double step = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
        const double apart = packets[i].decodeTime - packets[i - 1].decodeTime;
        if (apart > 1e-6 && (step == 0 || apart < step)) step = apart;
    }
    return step > 0 ? step : 0.04;
}

}  // namespace

std::string secondsText(double value) {
    char text[400];  // a finite double has at most 309 integral digits
    // Adding +0.0 turns -0.0 into 0.0, so the default start never reads "-0.000000".
    std::snprintf(text, sizeof text, "%.6f", value + 0.0);
    return text;
}

std::optional<ListedPacket> PacketListing::parseLine(std::string_view line) {
    if (line.starts_with("#tb 0:")) {
        int64_t numerator = 0, denominator = 0;
        const std::string_view fraction = line.substr(6);
        const size_t slash = fraction.find('/');
        if (slash != std::string_view::npos && parseNumber(fraction.substr(0, slash), numerator) &&
            parseNumber(fraction.substr(slash + 1), denominator) && numerator > 0 && denominator > 0) {
            timeBase_ = double(numerator) / double(denominator);
        }
        return std::nullopt;
    }
    if (line.empty() || line.front() == '#' || timeBase_ <= 0) return std::nullopt;
    // "stream, dts, pts, duration, size, hash[, F=0x<flags>][, S=<side data>...]"; the flags are
    // written only where they are not the key flag alone.
    std::vector<std::string_view> fields;
    for (size_t from = 0;;) {
        const size_t comma = line.find(',', from);
        fields.push_back(trimmed(line.substr(from, comma == std::string_view::npos ? comma : comma - from)));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    int stream = -1;
    int64_t dts = 0, pts = 0;
    if (fields.size() < 6 || !parseNumber(fields[0], stream) || stream != 0 || !parseNumber(fields[1], dts) ||
        !parseNumber(fields[2], pts)) {
        return std::nullopt;
    }
    ListedPacket packet;
    packet.key = true;
    for (size_t i = 6; i < fields.size(); ++i) {
        if (!fields[i].starts_with("F=0x")) continue;
        unsigned flags = 0;
        const std::string_view hex = fields[i].substr(4);
        std::from_chars(hex.data(), hex.data() + hex.size(), flags, 16);
        packet.key = (flags & 1) != 0;
    }
    if (dts == kNoTime && pts == kNoTime) return std::nullopt;
    packet.decodeTime = double(dts == kNoTime ? pts : dts) * timeBase_;
    // A packet without a presentation time (AVI's) is shown at its decode time.
    packet.presentationTime = double(pts == kNoTime ? dts : pts) * timeBase_;
    return packet;
}

std::vector<ListedPacket> PacketListing::add(std::string_view text) {
    std::vector<ListedPacket> packets;
    partial_.append(text);
    size_t from = 0;
    for (size_t end; (end = partial_.find('\n', from)) != std::string::npos; from = end + 1) {
        if (auto packet = parseLine(std::string_view(partial_).substr(from, end - from)))
            packets.push_back(*packet);
    }
    partial_.erase(0, from);
    return packets;
}

Landing landingFor(const std::vector<ListedPacket>& packets, double start) {
    if (packets.empty()) return Landing::unknown;
    const auto firstKey =
        std::find_if(packets.begin(), packets.end(), [](const ListedPacket& p) { return p.key; });
    // Landed where no key picture follows: nothing after it can be decoded.
    if (firstKey == packets.end()) return Landing::late;
    // The picture the start shows: the first at or after it.
    std::optional<double> shown;
    for (const ListedPacket& packet : packets) {
        if (packet.presentationTime >= start && (!shown || packet.presentationTime < *shown)) {
            shown = packet.presentationTime;
        }
    }
    if (!shown || firstKey->presentationTime <= *shown) return Landing::inTime;
    return Landing::late;
}

bool beginsWithMatroskaHeader(const std::filesystem::path& path) {
    // The EBML header comes first and names its document type, "matroska" or "webm", within it.
    uint8_t head[64];
    const size_t got = foundation::readFileStart(path, head);
    const std::string_view bytes(reinterpret_cast<const char*>(head), got);
    if (!bytes.starts_with("\x1A\x45\xDF\xA3")) return false;
    return bytes.find("matroska") != std::string_view::npos || bytes.find("webm") != std::string_view::npos;
}

StartSeek startSeek(const std::filesystem::path& ffmpeg, const std::filesystem::path& input, double start) {
    // The start counts on the timeline every reader of the file shares. FFmpeg counts it from the
    // file's start, which is that timeline's 0 for every file but a movie: a movie's timeline is the
    // one its edit lists give, from 0, where FFmpeg's start is its first stream's (the pictures behind
    // an empty first edit, say), so a movie's start is a time on its timeline as it stands.
    if (foundation::beginsWithMovieBox(input))
        return {{"-ss", secondsText(start), "-seek_timestamp", "1"}, {}};
    if (!(start > 0)) return {};
    // Matroska's index (or, without one, its clusters read on from the last indexed one) gives the
    // key picture at or before the start, and FFmpeg decodes on from there.
    if (beginsWithMatroskaHeader(input)) return {{"-ss", secondsText(start)}, {}};

    // Unsought, FFmpeg counts an MPEG-TS file from its first picture rather than from its first
    // packet when its other streams are left out; any shift of its times keeps the file's start.
    const StartSeek fromFileStart{{"-itsoffset", "0.000001"}, start};

    std::vector<ListedPacket> landed = packetsAfterSeek(ffmpeg, input, start, start, 2);
    const Landing landing = landingFor(landed, start);
    // Where FFmpeg cannot list the file, its own run says why.
    if (landing != Landing::late) return {{"-ss", secondsText(start)}, {}};

    // The seek landed after the key picture at or before the start. Where key pictures come at a
    // steady spacing, that one lies the spacing before the first one after the start: the seek aims a
    // picture before it, so that it lands among the last pictures before the key picture, which are
    // dropped, and not in the middle of the group before, whose dropped pictures leave FFmpeg's
    // count of the times of the next ones wrong in MPEG-PS. Where that is not yet far enough, it
    // goes back twice as far each time.
    double firstKeyAfter = start;
    const std::optional<double> spacing = keySpacingAfter(landed, start, firstKeyAfter);
    // Without a second key picture after the start (near the file's end) the spacing is not known;
    // but the group of pictures the seek landed in reaches from before where it landed to the key
    // picture after the start, so going back that far passes no key picture before the one the
    // start needs where they come at a steady spacing: nothing more is decoded for it.
    const double landedAt = landed.front().decodeTime;
    double back = spacing
                      ? start - (firstKeyAfter - *spacing - pictureStep(landed))
                      : std::max({firstKeyAfter - landedAt, 2 * (start - landedAt), 2 * pictureStep(landed)});
    for (int attempt = 0; attempt < 8; ++attempt, back *= 2) {
        const double at = start - back;
        if (at <= 0) break;
        if (landingFor(packetsAfterSeek(ffmpeg, input, at, start, 1), start) == Landing::inTime) {
            return {{"-ss", secondsText(at)}, start - at};
        }
    }
    return fromFileStart;
}

}  // namespace kiv::player
