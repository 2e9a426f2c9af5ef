#pragma once
// The one error type of an encode, with the sentence the host sees for each case, and the result of
// an encode that finished.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

struct EncodeError {
    enum class Kind {
        tooFewFrames,
        tooManyFrames,
        truncatedFrame,
        pipe,
        unsupported,
        writer,
        busy,
        notRunning,
        noFramePipe,
        cancelled,
        outOfMemory,
    };

    Kind kind = Kind::cancelled;
    // expected (tooFewFrames, tooManyFrames) or index (truncatedFrame)
    int64_t count = 0;
    int64_t received = 0;  // tooFewFrames
    // pipe: the system's text; unsupported: a whole sentence; writer: a fragment or a description.
    std::string text;

    static EncodeError tooFewFrames(int64_t expected, int64_t received) {
        return {Kind::tooFewFrames, expected, received, {}};
    }
    static EncodeError tooManyFrames(int64_t expected) { return {Kind::tooManyFrames, expected, 0, {}}; }
    static EncodeError truncatedFrame(int64_t index) { return {Kind::truncatedFrame, index, 0, {}}; }
    static EncodeError pipe(std::string text) { return {Kind::pipe, 0, 0, std::move(text)}; }
    static EncodeError unsupported(std::string sentence) {
        return {Kind::unsupported, 0, 0, std::move(sentence)};
    }
    static EncodeError writer(std::string text) { return {Kind::writer, 0, 0, std::move(text)}; }
    static EncodeError busy() { return {Kind::busy, 0, 0, {}}; }
    static EncodeError notRunning() { return {Kind::notRunning, 0, 0, {}}; }
    static EncodeError noFramePipe() { return {Kind::noFramePipe, 0, 0, {}}; }
    static EncodeError cancelled() { return {Kind::cancelled, 0, 0, {}}; }
    // The work ran out of memory, or the system refused a thread it needed.
    static EncodeError outOfMemory() { return {Kind::outOfMemory, 0, 0, {}}; }

    // The sentence the host receives.
    std::string description() const;
    foundation::Error error() const { return {description()}; }

    // Same case and equal payloads.
    bool operator==(const EncodeError&) const = default;
};

// A step of an encode that gives nothing back.
using EncodeStatus = foundation::Expected<void, EncodeError>;

// The answer to a successful encode.finish.
struct EncodeResult {
    static constexpr std::string_view kTypeName = "EncodeResult";

    std::string output;  // the finished movie's path
    int64_t frames = 0;
    double durationSeconds = 0;

    // {"durationSeconds":...,"frames":...,"output":...}: all three keys, always.
    foundation::JsonValue toJson() const;

    bool operator==(const EncodeResult&) const = default;
};

}  // namespace kiv::exporter
