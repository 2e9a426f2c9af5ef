#pragma once
// The listening session on one microphone: the levels of the selected microphone before and
// between takes, and the host-clock copy of a segment's microphone while the segment records.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kiv/foundation/log.hpp"
#include "kiv/recorder/audio/listening_session.hpp"
#include "kiv/recorder/audio/mic_levels.hpp"
#include "kiv/recorder/audio/microphone_copy_slot.hpp"

namespace kiv::recorder {

// Who wants the session on which microphone: the watch (hint) and a segment's copy (copy).
struct ListeningHolds {
    std::optional<std::string> hint;
    std::optional<std::string> copy;
    bool operator==(const ListeningHolds&) const = default;

    struct Open {
        std::string microphoneID;
        bool operator==(const Open&) const = default;
    };
    struct Keep {
        bool operator==(const Keep&) const = default;
    };
    struct Close {
        bool operator==(const Close&) const = default;
    };
    using Action = std::variant<Open, Keep, Close>;

    // What to do with a session last opened on `current` (none when closed): the copy hold wins
    // over the hint; a session already running on the wanted microphone is kept.
    Action action(const std::optional<std::string>& current, bool running) const;
};

// When the session has shown no life for retrySeconds of the watch's ticks, it is reopened.
struct StallWatch {
    double retrySeconds = 3.0;
    std::optional<double> lastSign;  // uptime of the last sign of life or of the first look
    bool operator==(const StallWatch&) const = default;
};

class MicLevelMonitor {
  public:
    // The monitor listening through `session` (closed until asked). Logs under "microphone" into
    // `sink` (the process-wide sink when empty).
    static std::unique_ptr<MicLevelMonitor> make(std::unique_ptr<ListeningSession> session,
                                                 std::shared_ptr<foundation::LogSink> sink = nullptr);

    virtual ~MicLevelMonitor() = default;

    // Listens to this microphone when no copy holds the session elsewhere. Returns at once.
    virtual void start(const std::string& microphoneID) { (void)microphoneID; }
    // Clears the watch's wish: the session stays on the copy's microphone, or closes. Returns at once.
    virtual void stop() {}
    // Closes the session and waits for it; what is wanted stays, so the next start reopens.
    virtual void stopNow() {}
    // The watch's tick, with the uptime in seconds: reopens a session that sent no buffer for
    // 3 s, and again every further 3 s.
    virtual void restartIfStalled(double uptime) { (void)uptime; }
    // Waits until the session changes asked for so far, and the buffers they led to, are done.
    virtual void waitForSession() {}

    // Starts writing the listening session's sound (AAC in an MPEG-4 audio file, on the host
    // clock) to `url`, and keeps the session on the microphone with this unique identifier until
    // releaseCopy() (the copy hold). Returns at once; failures show only as a missing copy.
    virtual void startCopy(const std::filesystem::path& url, const std::string& microphoneID) = 0;
    // The slot holding the copy in progress.
    virtual MicrophoneCopySlot& copy() = 0;
    // Clears the copy hold: the session returns to its normal microphone or closes.
    virtual void releaseCopy() = 0;

    // Every buffer of the listening session is metered here.
    MicLevels levels;
};

}  // namespace kiv::recorder
