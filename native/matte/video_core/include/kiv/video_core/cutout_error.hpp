#pragma once
// The error of the video core and of the cut-out programs, and the result type that carries it.
// Code that inspects an error looks at its kind and status code, never at its text.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "kiv/foundation/result.hpp"
#include "kiv/media/decoder_status.hpp"

namespace kiv::video_core {

class CutoutError {
  public:
    enum class Kind : uint8_t { usage, failed, status };

    // A command-line usage error; the video core never raises it.
    static CutoutError usage(std::string message) { return CutoutError(Kind::usage, std::move(message), 0); }
    static CutoutError failed(std::string message) {
        return CutoutError(Kind::failed, std::move(message), 0);
    }
    // A platform call at the named stage answered with a non-zero status.
    static CutoutError status(std::string stage, int32_t code) {
        return CutoutError(Kind::status, std::move(stage), code);
    }
    static CutoutError status(std::string stage, media::DecoderStatus status) {
        return CutoutError(Kind::status, std::move(stage), media::statusNumber(status));
    }
    // An error of the platform layer, passed on with its own sentence.
    static CutoutError from(const foundation::Error& error) { return failed(error.message); }

    Kind kind() const { return kind_; }
    // The message of `usage` and `failed`; the stage of `status`.
    const std::string& message() const { return text_; }
    const std::string& stage() const { return text_; }
    int32_t statusCode() const { return code_; }
    // Whether this is a status error with the decoder's `status`.
    bool hasStatus(media::DecoderStatus status) const {
        return kind_ == Kind::status && code_ == media::statusNumber(status);
    }

    // "<message>", or "<stage> failed with OSStatus <code>." for a status.
    std::string errorDescription() const;
    foundation::Error toError() const { return foundation::Error{errorDescription()}; }

    bool operator==(const CutoutError&) const = default;

  private:
    CutoutError(Kind kind, std::string text, int32_t code)
        : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    int32_t code_;
};

// A value or a CutoutError.
template <class T>
using CutoutResult = foundation::Expected<T, CutoutError>;

}  // namespace kiv::video_core
