#pragma once
// The wire format of the media helper: request lines read from standard input, the params record of
// every method, and the reply and progress lines written to standard output.
//
// Replies are compact JSON objects, one a line, keys in the order the records list them (readers
// match keys by name), "/" escaped as "\/", absent optional values left out with their key, and the
// empty result of "cancel" and "shutdown" written as null. Times called ticks are microseconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/json_record.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::media_helper {

using foundation::jsonField;

// ---- Requests -------------------------------------------------------------------------------

// The first reading of every line: both keys required, both strings; other keys are not looked at.
struct RequestEnvelope {
    std::string id;
    std::string method;

    bool operator==(const RequestEnvelope&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("id", &RequestEnvelope::id),
                          jsonField("method", &RequestEnvelope::method)};
    }
};

struct ProbeParams {
    std::string path;

    bool operator==(const ProbeParams&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("path", &ProbeParams::path, foundation::JsonText::path)};
    }
};

struct ThumbnailParams {
    std::string path;
    std::vector<int64_t> ticks;
    int64_t width = 0;   // never negative once decoded
    int64_t height = 0;  // never negative once decoded
    bool exact = false;

    bool operator==(const ThumbnailParams&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            jsonField("path", &ThumbnailParams::path, foundation::JsonText::path),
            jsonField("ticks", &ThumbnailParams::ticks), jsonField("width", &ThumbnailParams::width),
            jsonField("height", &ThumbnailParams::height), jsonField("exact", &ThumbnailParams::exact)};
    }
};

struct PhotoPickParams {
    std::string directory;

    bool operator==(const PhotoPickParams&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("directory", &PhotoPickParams::directory, foundation::JsonText::path)};
    }
};

struct EnvelopeParams {
    std::string path;
    std::optional<double> fromSeconds;  // missing or null reads as absent
    std::optional<double> toSeconds;
    std::string cachePath;

    bool operator==(const EnvelopeParams&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("path", &EnvelopeParams::path, foundation::JsonText::path),
                          jsonField("fromSeconds", &EnvelopeParams::fromSeconds),
                          jsonField("toSeconds", &EnvelopeParams::toSeconds),
                          jsonField("cachePath", &EnvelopeParams::cachePath, foundation::JsonText::path)};
    }
};

struct CancelParams {
    std::string jobId;

    bool operator==(const CancelParams&) const = default;

    static constexpr auto jsonFields() { return std::tuple{jsonField("jobId", &CancelParams::jobId)}; }
};

// The second reading of a line for a method with params: `id` and `params` required.
template <class Params>
struct Request {
    std::string id;
    Params params;

    bool operator==(const Request&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("id", &Request::id), jsonField("params", &Request::params)};
    }
};

// Nothing when the line is not a JSON object with a string `id` and a string `method`.
std::optional<RequestEnvelope> decodeRequestEnvelope(std::string_view line);

// Nothing when `id` or `params` is missing, or a field of the params is missing, null or of
// another JSON type. Integer fields take JSON numbers with whole values that fit in 64 bits;
// boolean fields only true and false. Defined for the five params records above.
template <class Params>
std::optional<Request<Params>> decodeRequest(std::string_view line);

// ---- Replies --------------------------------------------------------------------------------

// The failure codes of error replies.
namespace code {
inline constexpr std::string_view kBadRequest = "bad-request";
inline constexpr std::string_view kUnknownMethod = "unknown-method";
inline constexpr std::string_view kProbeFailed = "probe-failed";
inline constexpr std::string_view kThumbnailsFailed = "thumbnails-failed";
inline constexpr std::string_view kPhotosPickFailed = "photos-pick-failed";
inline constexpr std::string_view kEnvelopeFailed = "envelope-failed";
}  // namespace code

struct Capabilities {
    bool probe = true;
    bool thumbnails = true;
    bool exactFrames = true;
    bool hevc = false;
    bool prores = false;
    bool photos = true;
    bool loudness = true;

    bool operator==(const Capabilities&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("probe", &Capabilities::probe),
                          jsonField("thumbnails", &Capabilities::thumbnails),
                          jsonField("exactFrames", &Capabilities::exactFrames),
                          jsonField("hevc", &Capabilities::hevc),
                          jsonField("prores", &Capabilities::prores),
                          jsonField("photos", &Capabilities::photos),
                          jsonField("loudness", &Capabilities::loudness)};
    }
};

// The host reads these values as they are; "avfoundation" names the backend family it expects.
struct Handshake {
    int64_t protocolVersion = 1;
    std::string backend = "avfoundation";
    Capabilities capabilities;

    bool operator==(const Handshake&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("protocolVersion", &Handshake::protocolVersion),
                          jsonField("backend", &Handshake::backend),
                          jsonField("capabilities", &Handshake::capabilities)};
    }
};

struct VideoStream {
    int64_t width = 0;
    int64_t height = 0;
    int64_t frameRateNumerator = 0;
    int64_t frameRateDenominator = 0;
    double nominalFrameRate = 0;
    std::string codec;
    int64_t rotationDegrees = 0;
    bool hasNonIdentityTransform = false;

    bool operator==(const VideoStream&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("width", &VideoStream::width),
                          jsonField("height", &VideoStream::height),
                          jsonField("frameRateNumerator", &VideoStream::frameRateNumerator),
                          jsonField("frameRateDenominator", &VideoStream::frameRateDenominator),
                          jsonField("nominalFrameRate", &VideoStream::nominalFrameRate),
                          jsonField("codec", &VideoStream::codec),
                          jsonField("rotationDegrees", &VideoStream::rotationDegrees),
                          jsonField("hasNonIdentityTransform", &VideoStream::hasNonIdentityTransform)};
    }
};

struct AudioStream {
    int64_t channels = 0;
    double sampleRate = 0;
    std::string codec;

    bool operator==(const AudioStream&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("channels", &AudioStream::channels),
                          jsonField("sampleRate", &AudioStream::sampleRate),
                          jsonField("codec", &AudioStream::codec)};
    }
};

struct ProbeResult {
    int64_t durationTicks = 0;
    std::optional<VideoStream> video;
    std::optional<AudioStream> audio;
    bool isPlayable = false;

    bool operator==(const ProbeResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("durationTicks", &ProbeResult::durationTicks),
                          jsonField("video", &ProbeResult::video), jsonField("audio", &ProbeResult::audio),
                          jsonField("isPlayable", &ProbeResult::isPlayable)};
    }
};

struct Thumbnail {
    int64_t requestedTicks = 0;
    int64_t actualTicks = 0;
    std::string dataUrl;  // "data:image/jpeg;base64," and the JPEG in standard, padded Base64

    bool operator==(const Thumbnail&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("requestedTicks", &Thumbnail::requestedTicks),
                          jsonField("actualTicks", &Thumbnail::actualTicks),
                          jsonField("dataUrl", &Thumbnail::dataUrl)};
    }
};

struct ThumbnailsResult {
    std::vector<Thumbnail> thumbnails;

    bool operator==(const ThumbnailsResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("thumbnails", &ThumbnailsResult::thumbnails)};
    }
};

struct FinderDragItem {
    std::string name;
    std::string kind;  // "video" or "audio"
    int64_t durationTicks = 0;
    std::optional<std::string> thumbnail;

    bool operator==(const FinderDragItem&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("name", &FinderDragItem::name), jsonField("kind", &FinderDragItem::kind),
                          jsonField("durationTicks", &FinderDragItem::durationTicks),
                          jsonField("thumbnail", &FinderDragItem::thumbnail)};
    }
};

struct FinderDragResult {
    std::vector<FinderDragItem> items;

    bool operator==(const FinderDragResult&) const = default;

    static constexpr auto jsonFields() { return std::tuple{jsonField("items", &FinderDragResult::items)}; }
};

struct PhotoExportedFile {
    std::string id;
    std::string path;
    std::string filename;

    bool operator==(const PhotoExportedFile&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("id", &PhotoExportedFile::id),
                          jsonField("path", &PhotoExportedFile::path),
                          jsonField("filename", &PhotoExportedFile::filename)};
    }
};

struct PhotoExportResult {
    std::vector<PhotoExportedFile> files;

    bool operator==(const PhotoExportResult&) const = default;

    static constexpr auto jsonFields() { return std::tuple{jsonField("files", &PhotoExportResult::files)}; }
};

struct EnvelopeResult {
    double window = 0;
    int64_t windows = 0;
    double durationSeconds = 0;
    double meanDb = 0;
    double suggestedThresholdDb = 0;

    bool operator==(const EnvelopeResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("window", &EnvelopeResult::window),
                          jsonField("windows", &EnvelopeResult::windows),
                          jsonField("durationSeconds", &EnvelopeResult::durationSeconds),
                          jsonField("meanDb", &EnvelopeResult::meanDb),
                          jsonField("suggestedThresholdDb", &EnvelopeResult::suggestedThresholdDb)};
    }
};

// The result of "cancel" and "shutdown", written as null.
struct EmptyResult {};

// Written as its payload's own object, without a tag: the host knows the shape from its method.
using ResponseBody = std::variant<Handshake, FinderDragResult, ProbeResult, ThumbnailsResult,
                                  PhotoExportResult, EnvelopeResult, EmptyResult>;

struct ErrorBody {
    std::string code;
    std::string message;

    bool operator==(const ErrorBody&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("code", &ErrorBody::code), jsonField("message", &ErrorBody::message)};
    }
};

struct Response {
    std::string id;
    bool ok = false;
    std::optional<ResponseBody> result;  // success only
    std::optional<ErrorBody> error;      // failure only

    static Response success(std::string id, ResponseBody result);
    static Response failure(std::string id, std::string_view code, std::string message);
};

// Each record above is written and read through its field list (foundation::writeRecord and
// readRecord); a reply's result is its payload's own object, or null for EmptyResult.
foundation::JsonValue toJson(const ResponseBody& value);
foundation::JsonValue toJson(const Response& value);

// The writer's mode for every line: compact, keys in record order, "/" escaped.
foundation::JsonWriteOptions lineOptions();

// One reply line without its line feed; fails when a number in it is not finite.
foundation::Result<std::string> encodeResponse(const Response& response);

// One progress line without its line feed: {"id":…,"progress":…} with the fraction rounded to three
// decimals (half away from zero, not clamped); fails when the fraction is not finite.
foundation::Result<std::string> encodeProgress(std::string_view id, double fraction);

}  // namespace kiv::media_helper
