/*
 * Carries out the steps that turn a take's segments into finished movies, handing the media work
 * to onWorker and resuming the caller with the result. The call to lengths opens a fresh set of
 * shared reads, the alignment and repair steps carry that set into their jobs, and merge lets it
 * go before it joins. A merge also makes the flag that cancel raises, so a cancel reaches only the
 * join started last. The pointer data is asked of the borrowed cursor recorder directly, without a
 * worker.
 */
#include "kiv/recorder/session/take_assembly.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/audio/one_sided_audio_repair.hpp"
#include "kiv/recorder/audio/shared_reads.hpp"
#include "kiv/recorder/session/media_probe.hpp"
#include "kiv/ui/resume_once.hpp"

namespace kiv::recorder {
namespace {

using foundation::MediaTime;
using foundation::Result;
using foundation::Status;

using ui::onWorker;

// A job captures copies of its arguments and of the shared pointers it needs, but never this, so
// the members are read and replaced only outside the jobs.
class MachineTakeAssembly final : public TakeAssembly {
  public:
    explicit MachineTakeAssembly(CursorRecorder& cursor) : cursor_(cursor) {}

    ui::Task<Result<std::vector<MediaTime>>> lengths(const Paths& segments) override {
        // A take's finishing starts here: what an earlier take's steps read is of no use.
        reads_ = std::make_shared<SharedReads>();
        auto step = onWorker([segments] { return SegmentMerger::lengths(segments); });
        co_return co_await step;
    }
    ui::Task<CursorRecorder::Result> cursorResult(const Paths& screens,
                                                  const std::vector<MediaTime>& lengths) override {
        // Stays in scope until the result is built, so the whole cursor call runs under the take's
        // shared reads.
        const SharedReads::Use use(reads().get());
        co_return cursor_.result(screens, lengths);
    }
    std::vector<StaticAudioRepair::FirstPicture> firstPictures() override { return cursor_.firstPictures(); }
    ui::Task<std::optional<double>> measuredLead(const std::filesystem::path& screen,
                                                 const std::filesystem::path& camera,
                                                 std::optional<double> cameraStart,
                                                 const std::optional<AudioCopies>& copies,
                                                 const StaticAudioRepair::FirstPicture& firstPicture,
                                                 long index) override {
        // The reads() in the capture list runs before the job is handed over. The job's own
        // pointer then keeps the set alive even if merge or a new lengths replaces reads_
        // meanwhile.
        auto step = onWorker([screen, camera, cameraStart, copies, firstPicture, index, reads = reads()] {
            const SharedReads::Use use(reads.get());
            return CameraAlignment::measuredLead(screen, camera, cameraStart, copies, firstPicture, index);
        });
        co_return co_await step;
    }
    double chosenLead(long index, double byCallbacks, std::optional<double> measured) override {
        return CameraAlignment::chosen(index, byCallbacks, measured);
    }
    ui::Task<Override> staticOverride(const std::filesystem::path& segment,
                                      const std::optional<AudioCopies>& copies,
                                      const StaticAudioRepair::FirstPicture& firstPicture,
                                      long index) override {
        auto step = onWorker([segment, copies, firstPicture, index, reads = reads()] {
            const SharedReads::Use use(reads.get());
            return StaticAudioRepair::override(segment, copies, firstPicture, index);
        });
        co_return co_await step;
    }
    ui::Task<Override> oneSidedOverride(const std::filesystem::path& segment, long index) override {
        auto step = onWorker([segment, index, reads = reads()] {
            const SharedReads::Use use(reads.get());
            return OneSidedAudioRepair::override(segment, index);
        });
        co_return co_await step;
    }
    ui::Task<Status> merge(const Paths& segments, const std::filesystem::path& destination,
                           const std::optional<std::vector<SegmentMerger::Slot>>& placement,
                           const std::vector<Override>& audio) override {
        // A cancel stops this join; a later take starts with a flag of its own.
        cancelled_ = std::make_shared<std::atomic<bool>>(false);
        // The joins read whole files; what the steps before kept is let go.
        reads_.reset();
        // Control holds a bare pointer to the flag, so the job captures the shared pointer as
        // well: a later merge that replaces cancelled_ cannot free the flag under a running join.
        auto step = onWorker([segments, destination, placement, audio, cancelled = cancelled_] {
            SegmentMerger::Control control;
            control.cancelled = cancelled.get();
            return SegmentMerger::merge(segments, destination, placement, audio, control);
        });
        co_return co_await step;
    }
    ui::Task<Result<RecorderFile>> probe(const std::string& role,
                                         const std::filesystem::path& movie) override {
        auto step = onWorker([role, movie] { return MediaProbe::file(role, movie); });
        co_return co_await step;
    }

    void cancel() override {
        // Before the first merge there is no flag and nothing to raise. Since each merge starts
        // with a new flag set to false, a cancel that falls between two steps is not remembered
        // here: the caller has to check for it after every step.
        if (cancelled_) cancelled_->store(true);
    }

  private:
    // The reads the steps between the lengths and the joins share (one take's).
    const std::shared_ptr<SharedReads>& reads() {
        // Makes a set on demand for a step that runs without lengths before it, or after merge has
        // let the set go.
        if (!reads_) reads_ = std::make_shared<SharedReads>();
        return reads_;
    }

    // Borrowed, not owned: the cursor recorder has to outlive this object.
    CursorRecorder& cursor_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::shared_ptr<SharedReads> reads_;
};

}  // namespace

std::unique_ptr<TakeAssembly> makeMachineTakeAssembly(CursorRecorder& cursor) {
    return std::make_unique<MachineTakeAssembly>(cursor);
}

}  // namespace kiv::recorder
