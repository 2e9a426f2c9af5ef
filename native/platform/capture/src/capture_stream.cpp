#include "kiv/capture/capture_stream.hpp"

#include <atomic>

namespace kiv::capture {
namespace {

uint64_t nextIdentity() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

}  // namespace

RecordingOutput::RecordingOutput(RecordingOutputConfiguration configuration, RecordingOutputDelegate delegate)
    : configuration_(std::move(configuration)), delegate_(std::move(delegate)), identity_(nextIdentity()) {}

CaptureStream::CaptureStream() : identity_(nextIdentity()) {}

}  // namespace kiv::capture
