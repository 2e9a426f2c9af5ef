/*
 * Lets callers hand over pictures, compressed samples and sound without waiting for the track to
 * take them. An append raises its input's count and posts a job; the job calls the track and then
 * lowers the count by the same amount. Readiness combines that count with the track's own
 * readiness, copied into an atomic on the writing thread. Jobs hold the input by bare pointer, so
 * input and track must outlive them.
 */
#pragma once
// A movie writer's own writing thread and the inputs that feed it: each append is copied into a
// job that the thread runs in order on the track behind the input. Internal to the movie writer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "movie_writer_tracks.hpp"

namespace kiv::media::detail {

// Runs jobs one after another, in the order posted, on a thread of its own.
class WritingThread {
  public:
    WritingThread() : thread_([this] { run(); }) {}
    ~WritingThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Jobs still queued run before the join returns, because run() leaves only on an empty
        // queue; what they refer to must still exist here.
        thread_.join();
    }
    WritingThread(const WritingThread&) = delete;
    WritingThread& operator=(const WritingThread&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }

    // Returns once every job posted so far has run.
    void waitUntilIdle() {
        std::unique_lock lock(mutex_);
        // busy_ is needed too: a running job has already left jobs_. Called from a job, this would
        // wait for itself and never return.
        idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    }

    // Drops the jobs not yet started and waits for the one running.
    void discardAndWait() {
        std::unique_lock lock(mutex_);
        jobs_.clear();
        idle_.wait(lock, [this] { return !busy_; });
    }

    bool isWritingThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping with nothing left
            // Run without the lock, so a job may post more. It is destroyed at the end of the loop
            // body with the mutex held again, so the destructor of something captured must not
            // post here.
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // Set before the mutex is let go, so a waiter cannot find an empty queue and take the
            // popped job for finished.
            busy_ = true;
            lock.unlock();
            job();
            lock.lock();
            busy_ = false;
            if (jobs_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

// What a queued input needs from its writer.
class QueueOwner {
  public:
    virtual ~QueueOwner() = default;
    virtual bool isWriting() const = 0;
    virtual void post(std::function<void()> job) = 0;
};

// The readiness of the track behind a queued input, as the writing thread last saw it.
class QueuedInput {
  public:
    virtual ~QueuedInput() = default;
    // On the writing thread.
    virtual void refreshReadiness() = 0;
};

class QueuedVideoInput final : public MovieVideoInput, public QueuedInput {
  public:
    // At least 1, since with a limit of 0 queued_ < maxQueued_ could not hold and the input would
    // stay unready.
    QueuedVideoInput(QueueOwner& owner, VideoTrack& track, int64_t maxQueued)
        : owner_(owner), track_(track), maxQueued_(std::max<int64_t>(1, maxQueued)) {}

    bool isReadyForMoreMediaData() const override {
        // The picture being encoded still counts, as its job lowers queued_ last: with a limit of
        // 3, one in the track and two waiting mean not ready.
        return owner_.isWriting() && !finished_ && trackReady_ && queued_ < maxQueued_;
    }
    bool append(const PixelBuffer& picture, const foundation::MediaTime& presentationTime) override {
        if (!owner_.isWriting()) return false;
        // Raised before posting; otherwise the job could finish first and take the count to -1.
        ++queued_;
        owner_.post([this, picture, presentationTime] {
            track_.append(picture, presentationTime);
            --queued_;
        });
        return !finished_;  // a picture after the end fails the writer on the writing thread
    }
    bool append(const PixelBuffer& picture, const foundation::MediaTime& presentationTime,
                const foundation::MediaTime& duration) override {
        if (!owner_.isWriting()) return false;
        ++queued_;
        owner_.post([this, picture, presentationTime, duration] {
            track_.append(picture, presentationTime, duration);
            --queued_;
        });
        return !finished_;
    }
    void markAsFinished() override {
        // Readiness ends at once, while the track hears of the end behind the pictures already
        // posted.
        finished_ = true;
        owner_.post([this] { track_.markAsFinished(); });
    }
    PixelBufferPool& pixelBufferPool() override { return track_.pixelBufferPool(); }
    std::string encoderName() const override { return track_.encoderName(); }
    bool isHardwareAccelerated() const override { return track_.isHardwareAccelerated(); }
    int32_t mediaTimeScale() const override { return track_.mediaTimeScale(); }
    void refreshReadiness() override { trackReady_ = track_.isReadyForMoreMediaData(); }

  private:
    QueueOwner& owner_;
    VideoTrack& track_;
    const int64_t maxQueued_;  // pictures
    std::atomic<int64_t> queued_ = 0;
    // False until the first refreshReadiness(), so the input is not ready before then.
    std::atomic<bool> trackReady_ = false;
    std::atomic<bool> finished_ = false;  // readiness may be asked from the writing thread
};

class QueuedPassthroughInput final : public MoviePassthroughInput, public QueuedInput {
  public:
    QueuedPassthroughInput(QueueOwner& owner, PassthroughTrack& track) : owner_(owner), track_(track) {}

    bool isReadyForMoreMediaData() const override {
        // Limits the queue to about one second by duration, not by number: at a time scale of 600,
        // thirty queued samples of 20 ticks reach 600 and stop it.
        return owner_.isWriting() && !finished_ && trackReady_ && queuedTicks_ < track_.mediaTimeScale();
    }
    bool append(const CompressedSample& sample) override {
        if (!owner_.isWriting() || finished_) return false;
        const auto ticks = sample.duration.convertScale(track_.mediaTimeScale());
        // A sample without a usable duration weighs 1 tick, so it still counts. The weight is kept
        // in the job so that exactly the amount added is taken off.
        const int64_t weight = ticks.isNumeric() ? std::max<int64_t>(1, ticks.value) : 1;
        queuedTicks_ += weight;
        owner_.post([this, sample, weight] {
            track_.append(sample);
            queuedTicks_ -= weight;
        });
        return true;
    }
    void markAsFinished() override {
        finished_ = true;
        owner_.post([this] { track_.markAsFinished(); });
    }
    int32_t mediaTimeScale() const override { return track_.mediaTimeScale(); }
    void refreshReadiness() override { trackReady_ = track_.isReadyForMoreMediaData(); }

  private:
    QueueOwner& owner_;
    PassthroughTrack& track_;
    std::atomic<int64_t> queuedTicks_ = 0;
    std::atomic<bool> trackReady_ = false;
    bool finished_ = false;
};

class QueuedAudioInput final : public MovieAudioInput, public QueuedInput {
  public:
    QueuedAudioInput(QueueOwner& owner, AudioTrack& track) : owner_(owner), track_(track) {}

    bool isReadyForMoreMediaData() const override {
        // Up to two seconds of sound may wait: at 48000 Hz, 96000 queued frames are still ready
        // and 96001 are not.
        return owner_.isWriting() && !finished_ && trackReady_ &&
               queuedFrames_ <= 2 * int64_t(track_.sampleRate());
    }
    bool append(std::span<const float> interleaved, int64_t frames, int64_t position) override {
        if (!owner_.isWriting() || finished_) return false;
        // Bounded by both the span and the stated size: 1024 stereo frames ask for 2048 floats,
        // but a span of 1500 yields 1500. Negative frames copy nothing. frames itself goes to the
        // track unclamped.
        const size_t count = std::min(interleaved.size(), size_t(std::max<int64_t>(0, frames)) *
                                                              size_t(std::max(1, track_.channels())));
        // The span's memory is the caller's and may be gone when the job runs.
        std::vector<float> copy(interleaved.begin(), interleaved.begin() + long(count));
        queuedFrames_ += std::max<int64_t>(0, frames);
        owner_.post([this, copy = std::move(copy), frames, position] {
            track_.append(copy, frames, position);
            queuedFrames_ -= std::max<int64_t>(0, frames);
        });
        return true;
    }
    bool append(const AudioSampleBuffer& buffer) override {
        if (!owner_.isWriting() || finished_) return false;
        const int64_t frames = std::max<int64_t>(0, buffer.frameCount);
        queuedFrames_ += frames;
        owner_.post([this, buffer, frames] {
            track_.append(buffer);
            queuedFrames_ -= frames;
        });
        return true;
    }
    void markAsFinished() override {
        finished_ = true;
        owner_.post([this] { track_.markAsFinished(); });
    }
    int32_t sampleRate() const override { return track_.sampleRate(); }
    int32_t channels() const override { return track_.channels(); }
    void refreshReadiness() override { trackReady_ = track_.isReadyForMoreMediaData(); }

  private:
    QueueOwner& owner_;
    AudioTrack& track_;
    std::atomic<int64_t> queuedFrames_ = 0;
    std::atomic<bool> trackReady_ = false;
    bool finished_ = false;
};

}  // namespace kiv::media::detail
