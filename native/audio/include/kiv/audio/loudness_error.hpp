#pragma once
// The loudness analysis's own failures; their texts are what the host is told.
#include <string>

#include "kiv/foundation/result.hpp"

namespace kiv::audio {

class LoudnessError {
  public:
    enum class Kind { unreadable, noAudio, cancelled };

    // "The audio could not be read. " followed by the reader's own text (possibly empty).
    static LoudnessError unreadable(std::string detail) { return {Kind::unreadable, std::move(detail)}; }
    static LoudnessError noAudio() { return {Kind::noAudio, {}}; }
    static LoudnessError cancelled() { return {Kind::cancelled, {}}; }

    Kind kind() const { return kind_; }
    std::string message() const;
    foundation::Error error() const { return {message()}; }
    operator foundation::Error() const { return error(); }

  private:
    LoudnessError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace kiv::audio
