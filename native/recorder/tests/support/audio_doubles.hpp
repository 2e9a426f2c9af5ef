#pragma once
// Stand-ins for the recorder's microphone services, for tests of the code that drives them: a
// copy slot that hands back a prepared copy once, a level monitor that records its copy hold, a
// watch built from the two, and a segment copier whose copies and opening verdict a test sets.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"
#include "kiv/recorder/audio/mic_level_monitor.hpp"
#include "kiv/recorder/audio/microphone_copy_slot.hpp"
#include "kiv/recorder/audio/recorded_microphone.hpp"
#include "kiv/recorder/audio/silent_mic_watch.hpp"

namespace kiv::recorder::doubles {

// Holds the copy a test prepares; finish() hands it over once and empties the slot, discard()
// deletes its file and empties the slot.
class FakeMicrophoneCopySlot : public MicrophoneCopySlot {
  public:
    void prepare(AudioCopies::HostCopy copy) {
        std::lock_guard guard(mutex_);
        current_ = std::move(copy);
    }
    bool holdsCopy() const {
        std::lock_guard guard(mutex_);
        return current_.has_value();
    }

    std::optional<AudioCopies::HostCopy> finish() override {
        std::lock_guard guard(mutex_);
        return std::exchange(current_, std::nullopt);
    }
    void discard() override {
        std::lock_guard guard(mutex_);
        if (current_) {
            std::error_code ignored;
            std::filesystem::remove(current_->url, ignored);
        }
        current_.reset();
    }

  private:
    mutable std::mutex mutex_;
    std::optional<AudioCopies::HostCopy> current_;
};

// Records the copies started and whether the copy hold is on. A started copy is prepared in the
// slot at host time `nextHostStart`, so that finishing it returns what was started.
class FakeMicLevelMonitor : public MicLevelMonitor {
  public:
    struct Started {
        std::filesystem::path url;
        std::string microphoneID;
        bool operator==(const Started&) const = default;
    };

    void startCopy(const std::filesystem::path& url, const std::string& microphoneID) override {
        std::lock_guard guard(mutex_);
        started_.push_back({url, microphoneID});
        holding_ = microphoneID;
        slot_.prepare({url, nextHostStart, false});
    }
    MicrophoneCopySlot& copy() override { return slot_; }
    void releaseCopy() override {
        std::lock_guard guard(mutex_);
        holding_.reset();
    }

    FakeMicrophoneCopySlot& slot() { return slot_; }
    std::vector<Started> started() const {
        std::lock_guard guard(mutex_);
        return started_;
    }
    // The microphone the copy hold keeps the session on; none once released.
    std::optional<std::string> holding() const {
        std::lock_guard guard(mutex_);
        return holding_;
    }

    double nextHostStart = 0;

  private:
    mutable std::mutex mutex_;
    FakeMicrophoneCopySlot slot_;
    std::vector<Started> started_;
    std::optional<std::string> holding_;
};

// Ends copies the way the watch does: the slot first, then the monitor's copy hold.
class FakeSilentMicWatch : public SilentMicWatch {
  public:
    void watch(RecorderModel& model) override { watched = &model; }
    MicLevelMonitor& monitor() override { return monitor_; }
    void discardCopy() override {
        monitor_.copy().discard();
        monitor_.releaseCopy();
    }
    std::optional<AudioCopies::HostCopy> finishCopy() override {
        auto copy = monitor_.copy().finish();
        monitor_.releaseCopy();
        return copy;
    }
    ui::Task<std::optional<AudioCopies::HostCopy>> finishCopyAside() override {
        if (whileFinishingCopy) co_await whileFinishingCopy();
        co_return finishCopy();
    }
    std::optional<float> meterLevel() override { return monitor_.levels.takeMeterPeak(); }

    FakeMicLevelMonitor& fakeMonitor() { return monitor_; }
    RecorderModel* watched = nullptr;
    // Runs while a segment's listening copy is finished aside.
    std::function<ui::Task<>()> whileFinishingCopy;

  private:
    FakeMicLevelMonitor monitor_;
};

// A segment copier whose finished copies a test prepares; the opening check, levels and format
// are the base's fields, which a test sets under `lock`.
class FakeRecordedMicrophone : public RecordedMicrophone {
  public:
    explicit FakeRecordedMicrophone(AudioCopies copies = {}) : copies_(std::move(copies)) {}

    foundation::SerialQueue& queue() override { return queue_; }
    AudioCopies finishCopies() override {
        AudioCopies result;
        queue_.sync([&] { result = copies_; });
        std::lock_guard guard(lock);
        ++finished_;
        return result;
    }
    int finishedCount() {
        std::lock_guard guard(lock);
        return finished_;
    }

  private:
    AudioCopies copies_;
    int finished_ = 0;
    foundation::SerialQueue queue_{"works.kiv.video.recorder.recorded-audio"};
};

}  // namespace kiv::recorder::doubles
