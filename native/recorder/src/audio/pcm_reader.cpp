#include "kiv/recorder/audio/pcm_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/recorder/audio/segment_merger.hpp"
#include "kiv/recorder/audio/shared_reads.hpp"

namespace kiv::recorder {

namespace {

// The first sound track of a file through the media module's mixed read, limited to the span, or
// through what the steps of finishing a take keep of it.
template <class Reader>
class FileSource final : public PCMReader::Source {
  public:
    explicit FileSource(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}

    std::optional<media::AudioSampleBuffer> next() override {
        if (!reader_ || error_) return std::nullopt;
        auto buffer = reader_->next();
        if (!buffer) {
            error_ = buffer.error();
            return std::nullopt;
        }
        return std::move(*buffer);
    }
    bool failed() const override { return error_.has_value(); }
    std::optional<foundation::Error> error() const override { return error_; }
    void cancel() override { reader_.reset(); }

  private:
    std::unique_ptr<Reader> reader_;
    std::optional<foundation::Error> error_;
};

// Copies `frames` frames from frame `skip` of the buffer as interleaved floats into `out`. False when
// the buffer's bytes cannot be read that way.
bool copyFrames(const media::AudioSampleBuffer& buffer, int64_t skip, int64_t frames,
                std::vector<float>& out) {
    const auto& format = buffer.format;
    const auto channels = size_t(format.channelsPerFrame);
    if (channels == 0) return false;
    out.resize(size_t(frames) * channels);
    const bool plainFloats = format.isLinearPcm() && format.isFloat && format.bitsPerChannel == 32 &&
                             !format.isBigEndian && !format.isNonInterleaved &&
                             format.bytesPerFrame == channels * sizeof(float);
    if (plainFloats && buffer.valid) {
        const auto& plane = buffer.planes.front();
        const size_t offset = size_t(skip) * format.bytesPerFrame;
        const size_t bytes = size_t(frames) * format.bytesPerFrame;
        if (plane.size() < offset + bytes) return false;
        std::memcpy(out.data(), plane.data() + offset, bytes);
        return true;
    }
    // Any other layout goes through the general conversion.
    const auto all = media::interleavedFloats(buffer);
    if (!all || all->size() < size_t(skip + frames) * channels) return false;
    std::copy_n(all->begin() + std::ptrdiff_t(size_t(skip) * channels), out.size(), out.begin());
    return true;
}

// Beyond any recording; keeps the conversion of a wild time stamp defined.
constexpr double kFarFrames = double(int64_t(1) << 60);

bool hasData(const media::AudioSampleBuffer& buffer) {
    return !buffer.planes.empty() && !buffer.planes.front().empty();
}

}  // namespace

int64_t PCMReader::frameCount(double seconds) {
    const double frames = std::round(seconds * kSampleRate);
    if (!std::isfinite(frames) || frames < 1) return 0;
    // Far beyond any recording; keeps the conversion defined.
    if (frames > double(std::numeric_limits<int64_t>::max() / 2))
        return std::numeric_limits<int64_t>::max() / 2;
    return int64_t(frames);
}

foundation::Status PCMReader::read(const std::filesystem::path& file, double seconds,
                                   const Consumer& consumer) {
    const int64_t total = frameCount(seconds);
    if (SharedReads* shared = SharedReads::current()) {
        if (auto kept = shared->sound(file, 0, total)) {
            if (!kept->ok()) return kept->error();
            if (!kept->value()) return {};  // no sound track: nothing to read
            FileSource source(std::move(kept->value()));
            return read(source, total, consumer);
        }
    }
    media::AudioMixOptions options;
    options.channels = kChannels;
    if (total >= 1)
        options.range = foundation::MediaTimeRange{foundation::MediaTime::zero(),
                                                   foundation::MediaTime::make(total, kSampleRate)};
    auto reader = media::AudioMixReader::open(file, options);
    if (!reader) return reader.error();
    if (!*reader) return {};  // no sound track: nothing to read
    FileSource source(std::move(*reader));
    return read(source, total, consumer);
}

foundation::Status PCMReader::read(Source& source, int64_t totalFrames, const Consumer& consumer) {
    const int64_t total = totalFrames;
    int64_t position = 0;
    std::vector<float> samples;
    if (total >= 1) {
        const std::vector<float> silence(size_t(kSilenceChunkFrames) * kChannels, 0.0F);
        while (position < total) {
            auto buffer = source.next();
            if (!buffer) break;
            if (!hasData(*buffer)) continue;

            const auto& time = buffer->presentationTime;
            int64_t start = position;
            if (time.isNumeric()) {
                const double at = std::round(time.seconds() * kSampleRate);
                if (std::isfinite(at)) start = int64_t(std::clamp(at, -kFarFrames, kFarFrames));
            }

            const int64_t gapEnd = std::min(start, total);
            while (position < gapEnd) {
                const int64_t n = std::min(gapEnd - position, kSilenceChunkFrames);
                if (!consumer(std::span(silence.data(), size_t(n) * kChannels), kChannels)) {
                    source.cancel();
                    return {};
                }
                position += n;
            }

            const int64_t skip = std::max<int64_t>(position - start, 0);
            const int64_t n = std::min(total - position, buffer->frameCount - skip);
            if (n < 1) continue;
            // A buffer that cannot be copied is dropped without advancing: the next buffer's gap
            // fill covers its frames.
            if (!copyFrames(*buffer, skip, n, samples)) continue;
            if (!consumer(std::span<const float>(samples), int(buffer->format.channelsPerFrame))) {
                source.cancel();
                return {};
            }
            position += n;
        }
    }
    if (source.failed()) {
        auto error = source.error();
        source.cancel();
        if (error) return *error;
        return SegmentMerger::MergeError::exporter().error();
    }
    source.cancel();
    return {};
}

}  // namespace kiv::recorder
