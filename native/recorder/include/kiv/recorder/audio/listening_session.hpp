#pragma once
// The capture session the level monitor listens through: one microphone at a time, delivering
// 48000 Hz stereo float buffers stamped on the session's own clock, and telling of runtime errors
// and of microphones that were connected.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/media/audio_sample_buffer.hpp"

namespace kiv::recorder {

class ListeningSession {
  public:
    struct Handlers {
        // One buffer of the open microphone, on any thread.
        std::function<void(media::AudioSampleBuffer)> buffer;
        // The session stopped on its own (the stream failed, the server went away).
        std::function<void()> runtimeError;
        // A microphone with this unique identifier was connected.
        std::function<void(const std::string&)> connected;
    };

    // The session on the machine's microphones (capture::openMicrophone), stamped on a clock of
    // its own that keeps its offset to the host clock across opens, told of microphones the sound
    // server connects and of a stream that failed.
    static std::unique_ptr<ListeningSession> makeDefault();

    virtual ~ListeningSession() = default;

    // Set before the first open(); empty handlers stop the events.
    virtual void setHandlers(Handlers handlers) = 0;
    // Looks the microphone up, attaches it and starts running. False, with the session closed,
    // when there is no such microphone or it cannot be opened.
    virtual bool open(const std::string& microphoneID) = 0;
    // Stops running and detaches the microphone; no buffer is delivered once it returns.
    virtual void close() = 0;
    virtual bool running() const = 0;
    // The clock the buffers are stamped on.
    virtual std::shared_ptr<const capture::CaptureClock> clock() const = 0;

    // One channel's meter on the session's connection, in dB: the highest sample and the average
    // power. Minus infinity for a channel that is all zeros.
    struct ChannelMeter {
        float peakHold = 0;
        float averagePower = 0;
        bool operator==(const ChannelMeter&) const = default;
    };
    // The connection's meters for a buffer it delivered, one for each channel: what the level
    // monitor reads when the buffer's samples are not in a layout it measures itself. Any linear
    // PCM layout the media reader takes is metered (either byte order, unsigned integers); none for
    // a buffer it cannot read (compressed, marked unusable, short of bytes).
    virtual std::vector<ChannelMeter> channelMeters(const media::AudioSampleBuffer& buffer) const;
};

}  // namespace kiv::recorder
