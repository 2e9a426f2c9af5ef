/*
 * Writes separate channels of 32-bit float samples as one interleaved WAV file. Creation writes a
 * header whose sizes are 0 and leaves the file position just behind it. Each write interleaves its
 * block into a pending buffer, which is flushed to the file whenever it is full. Closing flushes
 * the rest and then patches the sizes from the running frame count, so a file is complete only
 * after close() succeeds; the destructor does not do this work.
 */
#include "kiv/media/audio_wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kiv::media {
namespace {

using foundation::Error;
using foundation::Result;
using foundation::Status;

// Samples are copied into the file as they lie in memory.
static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");

constexpr uint16_t kFormatIEEEFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The IEEE-float sub-format of the extensible format.
constexpr uint8_t kSubFormatIEEEFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Interleaved samples are gathered into writes of about this size.
constexpr size_t kPendingBytes = 1 << 20;

// Builds the header by appending fields, numbers least significant byte first, as WAV requires.
struct HeaderWriter {
    std::vector<uint8_t> bytes;
    // The array type admits only four-character literals; their terminating zero is not written.
    void tag(const char (&text)[5]) { bytes.insert(bytes.end(), text, text + 4); }
    void u16(uint16_t v) {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
};

void putU32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

// The header with all sizes 0; close() fills them in.
std::vector<uint8_t> makeHeader(uint32_t rate, uint32_t channels) {
    // Mono and stereo use the plain float format and a 58-byte header; more channels use the
    // extensible one and 80 bytes.
    const bool extensible = channels > 2;
    const uint32_t blockAlign = channels * 4;
    HeaderWriter h;
    h.tag("RIFF");
    h.u32(0);
    h.tag("WAVE");
    h.tag("fmt ");
    // The chunk has 16 basic bytes and a 2-byte extension length; the extensible form adds the 22
    // bytes announced below.
    h.u32(extensible ? 40 : 18);
    h.u16(extensible ? kFormatExtensible : kFormatIEEEFloat);
    h.u16(uint16_t(channels));
    h.u32(rate);
    h.u32(rate * blockAlign);
    h.u16(uint16_t(blockAlign));
    h.u16(32);
    if (extensible) {
        h.u16(22);
        h.u16(32);  // valid bits
        h.u32(0);   // no speaker positions: the channels are discrete, in order
        h.bytes.insert(h.bytes.end(), std::begin(kSubFormatIEEEFloat), std::end(kSubFormatIEEEFloat));
    } else {
        h.u16(0);
    }
    // Files of a compressed or float format carry their length in frames in a fact chunk.
    h.tag("fact");
    h.u32(4);
    h.u32(0);
    h.tag("data");
    h.u32(0);
    // A member is not moved implicitly on return, so without the move the bytes would be copied.
    return std::move(h.bytes);
}

}  // namespace

Result<std::unique_ptr<AudioWavWriter>> AudioWavWriter::create(const std::filesystem::path& path,
                                                               double sampleRate, uint32_t channels,
                                                               const std::filesystem::path& namedAs) {
    // namedAs only changes the name shown in error messages; the file opened is still path.
    return create(foundation::openFileToWrite(path), namedAs.empty() ? path : namedAs, sampleRate, channels);
}

Result<std::unique_ptr<AudioWavWriter>> AudioWavWriter::create(foundation::MadeFile made,
                                                               const std::filesystem::path& named,
                                                               double sampleRate, uint32_t channels) {
    // The header stores the rate as a 32-bit integer, so 44100.5 is refused. The negated range
    // test also catches NaN, for which every comparison is false.
    if (!(sampleRate >= 1 && sampleRate <= 4294967295.0) || std::floor(sampleRate) != sampleRate) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.10g", sampleRate);
        return Error{std::string("A WAV file cannot be written at ") + rate + " Hz."};
    }
    // The header's channel count has 16 bits.
    if (channels < 1 || channels > 65535) {
        return Error{"A WAV file cannot hold " + std::to_string(channels) + " channels."};
    }
    if (!made) return Error{"Could not create " + named.string() + ": " + std::strerror(made.error())};
    std::unique_ptr<AudioWavWriter> writer(new AudioWavWriter(named, std::move(made).value(), channels));
    const std::vector<uint8_t> header = makeHeader(uint32_t(sampleRate), channels);
    writer->headerBytes_ = header.size();
    if (auto written = writer->writeAt(0, header); !written) return written.error();
    // writeAt() does not move the file position, so without this seek the first flush would
    // overwrite the header.
    if (::lseek(writer->fd_.get(), off_t(header.size()), SEEK_SET) < 0) return writer->writeError(errno);
    // The capacity sets the flush size and must hold at least one frame, or write() could never
    // make room. Here it is 262144 floats, which is 131072 stereo frames.
    writer->pending_.reserve(std::max<size_t>(kPendingBytes / sizeof(float), channels));
    return writer;
}

AudioWavWriter::AudioWavWriter(std::filesystem::path named, foundation::UniqueFd fd, uint32_t channels)
    : named_(std::move(named)), fd_(std::move(fd)), channels_(channels) {}

AudioWavWriter::~AudioWavWriter() = default;

Error AudioWavWriter::writeError(int error) const {
    return Error{"Could not write " + named_.string() + ": " + std::strerror(error)};
}

// Takes one pointer per channel and reads frames samples from each, starting at offset. Samples
// may stay in memory until a later flush, so success does not mean they have reached the file.
Status AudioWavWriter::write(std::span<const float* const> buffers, size_t offset, size_t frames) {
    if (closed_) return Error{"The WAV file " + named_.string() + " is already closed."};
    if (buffers.size() != channels_) {
        return Error{"A block of " + std::to_string(buffers.size()) +
                     " channels cannot go into a WAV file of " + std::to_string(channels_) + "."};
    }
    const uint64_t frameBytes = uint64_t(channels_) * sizeof(float);
    // The RIFF size counts everything after its own field; it must fit 32 bits.
    const uint64_t limit = (uint64_t(std::numeric_limits<uint32_t>::max()) - (headerBytes_ - 8)) / frameBytes;
    // frames_ includes pending frames, and the test comes before anything is taken, so a refused
    // block leaves the writer unchanged. Stereo allows (4294967295 - 50) / 8 = 536870905 frames.
    if (uint64_t(frames_) + frames > limit) {
        return Error{"The WAV file " + named_.string() + " would grow beyond the 4 GiB a WAV file can hold."};
    }
    size_t done = 0;
    while (done < frames) {
        // Counted in whole frames, so a flush never splits one: with 6 channels, 262144 floats
        // hold 43690 frames and 4 floats stay unused.
        size_t room = (pending_.capacity() - pending_.size()) / channels_;
        if (room == 0) {
            if (auto flushed = flush(); !flushed) return flushed;
            room = pending_.capacity() / channels_;
        }
        const size_t take = std::min(room, frames - done);
        const size_t start = pending_.size();
        // Stays within the reserved capacity, so nothing is reallocated and the flush size does
        // not grow.
        pending_.resize(start + take * channels_);
        float* out = pending_.data() + start;
        // Stereo gets a single pass over both channels; the general loop would give the same
        // result.
        if (channels_ == 2) {
            const float* left = buffers[0] + offset + done;
            const float* right = buffers[1] + offset + done;
            for (size_t i = 0; i < take; ++i) {
                out[2 * i] = left[i];
                out[2 * i + 1] = right[i];
            }
        } else {
            for (uint32_t c = 0; c < channels_; ++c) {
                const float* in = buffers[c] + offset + done;
                for (size_t i = 0; i < take; ++i) out[i * channels_ + c] = in[i];
            }
        }
        done += take;
        frames_ += int64_t(take);
    }
    return {};
}

// Appends at the current file position. write() may accept only part of the data, so the loop goes
// on from where it stopped. Clearing keeps the capacity that write() relies on.
Status AudioWavWriter::flush() {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pending_.data());
    const size_t size = pending_.size() * sizeof(float);
    size_t at = 0;
    while (at < size) {
        const ssize_t n = ::write(fd_.get(), bytes + at, size - at);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return writeError(errno);
        }
        at += size_t(n);
    }
    pending_.clear();
    return {};
}

// Writes at an absolute offset without disturbing the position that flush() appends at.
Status AudioWavWriter::writeAt(uint64_t offset, std::span<const uint8_t> bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::pwrite(fd_.get(), bytes.data() + at, bytes.size() - at, off_t(offset + at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return writeError(errno);
        }
        at += size_t(n);
    }
    return {};
}

Status AudioWavWriter::close() {
    if (closed_) return {};
    // Set before the flush, so even after a failed close no more samples are accepted, and a
    // second call returns success without touching the descriptor.
    closed_ = true;
    Status status = flush();
    if (status) {
        // Fits 32 bits because write() enforces the limit. For 48000 stereo frames this is 384000,
        // and the RIFF size becomes 58 - 8 + 384000 = 384050.
        const uint32_t dataBytes = uint32_t(uint64_t(frames_) * channels_ * 4);
        uint8_t size[4];
        putU32(size, uint32_t(headerBytes_ - 8 + dataBytes));
        status = writeAt(4, size);
        if (status) {
            putU32(size, uint32_t(frames_));
            status = writeAt(headerBytes_ - 12, size);  // the fact chunk's frame count
        }
        if (status) {
            putU32(size, dataBytes);
            // The data size is the header's last field: byte 54 of 58, or 76 of 80.
            status = writeAt(headerBytes_ - 4, size);
        }
    }
    // Runs even after a failure, so the descriptor is not leaked; release() keeps its owner from
    // closing it again. An earlier error takes precedence over one from closing.
    if (::close(fd_.release()) != 0 && status) status = writeError(errno);
    return status;
}

}  // namespace kiv::media
