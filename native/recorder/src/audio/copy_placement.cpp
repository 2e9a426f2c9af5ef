/*
 * Finds where a sound copy begins on the timeline of another file, in seconds, and says by which
 * method. The likeness of the two sounds is tried first, then the moment each first becomes
 * audible, checked against the clock if there is one, and last the clock alone. A measurement that
 * fails moves on to the next method instead of ending the search.
 */
#include "kiv/recorder/audio/copy_placement.hpp"

#include <cmath>

#include "kiv/recorder/audio/audio_match.hpp"
#include "kiv/recorder/audio/static_signature.hpp"

namespace kiv::recorder {

namespace {

// The file is read 2 s further than the copy, the same as the largest lag, so a copy that begins
// up to 2 s into the file can still overlap it in full.
constexpr double kFileEnvelopeSeconds = 17;
constexpr double kCopyEnvelopeSeconds = 15;
constexpr double kFirstSoundSeconds = 10;
constexpr int kMaxLagMilliseconds = 2000;
constexpr float kMinimumScore = 0.6F;
// First sounds that disagree with the clock by this much or more are not trusted.
constexpr double kClockTolerance = 0.25;

// Measures the two files on request, so the first sounds are looked for only if matching did not
// settle the position. It holds its own paths.
class FileMeasurements final : public CopyPlacement::Measurements {
  public:
    FileMeasurements(std::filesystem::path copy, std::filesystem::path file)
        : copy_(std::move(copy)), file_(std::move(file)) {}

    foundation::Result<std::vector<float>> fileEnvelope() override {
        return AudioMatch::envelope(file_, kFileEnvelopeSeconds);
    }
    foundation::Result<std::vector<float>> copyEnvelope() override {
        return AudioMatch::envelope(copy_, kCopyEnvelopeSeconds);
    }
    foundation::Result<std::optional<double>> fileFirstSound() override {
        return StaticSignature::firstSound(file_, kFirstSoundSeconds);
    }
    foundation::Result<std::optional<double>> copyFirstSound() override {
        return StaticSignature::firstSound(copy_, kFirstSoundSeconds);
    }

  private:
    std::filesystem::path copy_;
    std::filesystem::path file_;
};

}  // namespace

std::string_view CopyPlacement::label(Method method) {
    switch (method) {
        case Method::matchingSound:
            return "matching its sound";
        case Method::soundBegins:
            return "where its sound begins";
        case Method::streamClock:
            return "the stream clock";
        case Method::firstPicture:
            return "the first picture";
    }
    return {};
}

std::optional<CopyPlacement::Position> CopyPlacement::copyPosition(const std::filesystem::path& copy,
                                                                   const std::filesystem::path& file,
                                                                   std::optional<double> byClock) {
    FileMeasurements measurements(copy, file);
    return copyPosition(measurements, byClock);
}

std::optional<CopyPlacement::Position> CopyPlacement::copyPosition(Measurements& measurements,
                                                                   std::optional<double> byClock) {
    if (auto fileEnvelope = measurements.fileEnvelope()) {
        if (auto copyEnvelope = measurements.copyEnvelope()) {
            const auto match = AudioMatch::bestLag(*fileEnvelope, *copyEnvelope, kMaxLagMilliseconds);
            // A lag counts as milliseconds: 300 puts the copy's start at 0.3 s, and a negative lag
            // puts it before the file's start. A score under 0.6 leaves the decision to the first
            // sounds.
            if (match && match->score >= kMinimumScore)
                return Position{double(match->lag) / 1000.0, Method::matchingSound};
        }
    }
    // Two tests in one: the read must succeed, and it must have found a sound.
    if (auto fileStart = measurements.fileFirstSound(); fileStart && *fileStart) {
        if (auto copyStart = measurements.copyFirstSound(); copyStart && *copyStart) {
            // The same sound at 1.20 in the file and 0.95 in the copy puts the copy at 0.25. A
            // clock saying 0.10 is near enough to accept that; one saying 0.60 is 0.35 away, so
            // the clock's 0.60 is used. With no clock the candidate stands unchecked.
            const double candidate = **fileStart - **copyStart;
            if (!byClock || std::abs(candidate - *byClock) < kClockTolerance)
                return Position{candidate, Method::soundBegins};
            return Position{*byClock, Method::streamClock};
        }
    }
    if (byClock) return Position{*byClock, Method::streamClock};
    return std::nullopt;
}

}  // namespace kiv::recorder
