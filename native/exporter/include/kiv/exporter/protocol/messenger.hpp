#pragma once
// The one writer of standard output: every protocol line, compact JSON with sorted keys and
// unescaped slashes, one line feed after each, handed to the sink whole under one lock.
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kiv/exporter/protocol/line_sink.hpp"
#include "kiv/foundation/json.hpp"

namespace kiv::exporter {

// A result record a success response can carry: its JSON form and the type name that the
// diagnostic for an unencodable result shows.
template <class R>
concept LineResult = requires(const R& result) {
    { result.toJson() } -> std::convertible_to<foundation::JsonValue>;
    { R::kTypeName } -> std::convertible_to<std::string_view>;
};

// The result of audio.cancel, encode.start, encode.cancel and quit: written as {}.
struct EmptyResult {
    static constexpr std::string_view kTypeName = "EmptyResult";
    foundation::JsonValue toJson() const { return foundation::JsonValue::object(); }
};

class Messenger final {
  public:
    explicit Messenger(std::unique_ptr<LineSink> sink);
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;

    // {"event":"ready","version":...}
    void ready(std::string_view version);

    // {"id":...,"ok":true,"result":...}. A result that cannot be encoded (a non-finite number in
    // it) is logged and answered with a failure instead, so the request never goes unanswered.
    template <LineResult R>
    void succeed(std::string_view id, const R& result) {
        succeedWith(id, result.toJson(), R::kTypeName);
    }
    void succeedWith(std::string_view id, foundation::JsonValue result, std::string_view resultTypeName);

    // {"error":...,"id":...,"ok":false}
    void fail(std::string_view id, std::string_view message);

    // {"event":"progress","id":...,"ratio":...}, the ratio bounded to 0...1 and rounded to three
    // decimals; a NaN ratio writes no line.
    void progress(std::string_view id, double ratio);

    // {"event":"encodeProgress","frames":...,"id":...}
    void encodeProgress(std::string_view id, int64_t frames);

  private:
    // Encodes and hands the line over; the encoder's error (after the diagnostic) when the line
    // cannot be encoded. A dead output is not an error of the line.
    foundation::Status send(const foundation::JsonValue& line, std::string_view typeName);

    std::unique_ptr<LineSink> sink_;
    std::mutex lock_;
    bool outputDead_ = false;  // guarded by lock_
};

}  // namespace kiv::exporter
