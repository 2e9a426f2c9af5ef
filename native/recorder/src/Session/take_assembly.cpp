/*
 * Carries out the steps of putting a take together by passing each one to the code that does the
 * work: the segment merger, the camera alignment, the two sound repairs, the media probe and the
 * cursor recorder. What one step returns is shaped to go into a later one: lengths feed the cursor
 * result, a first picture feeds the measured lead and the static repair, a measured lead feeds the
 * chosen one, and the overrides feed the merge. The order of the steps is left to the caller, and
 * no result is kept here.
 */
#include "kiv/recorder/Session/take_assembly.hpp"

#include "kiv/recorder/Audio/camera_alignment.hpp"
#include "kiv/recorder/Audio/one_sided_audio_repair.hpp"
#include "kiv/recorder/Session/media_probe.hpp"

namespace kiv::recorder {
namespace {

using foundation::MediaTime;
using foundation::Result;
using foundation::Status;

class MachineTakeAssembly final : public TakeAssembly {
  public:
    // The cursor recorder is borrowed, so it must outlive this object and the tasks that read it.
    explicit MachineTakeAssembly(CursorRecorder& cursor) : cursor_(cursor) {}

    ui::Task<Result<std::vector<MediaTime>>> lengths(const Paths& segments) override {
        // Nothing is awaited in this body, so the work runs to its end on the thread that runs the
        // task. The paths come by reference, and a coroutine keeps only the reference: the
        // caller's arguments must live until the task is done. The same holds for the other tasks
        // of this class.
        co_return SegmentMerger::lengths(segments);
    }
    ui::Task<CursorRecorder::Result> cursorResult(const Paths& screens,
                                                  const std::vector<MediaTime>& lengths) override {
        co_return cursor_.result(screens, lengths);
    }
    std::vector<StaticAudioRepair::FirstPicture> firstPictures() override { return cursor_.firstPictures(); }
    ui::Task<std::optional<double>> measuredLead(const std::filesystem::path& screen,
                                                 const std::filesystem::path& camera,
                                                 std::optional<double> cameraStart,
                                                 const std::optional<AudioCopies>& copies,
                                                 const StaticAudioRepair::FirstPicture& firstPicture,
                                                 long index) override {
        co_return CameraAlignment::measuredLead(screen, camera, cameraStart, copies, firstPicture, index);
    }
    double chosenLead(long index, double byCallbacks, std::optional<double> measured) override {
        // No task here: choosing between the two leads reads no file.
        return CameraAlignment::chosen(index, byCallbacks, measured);
    }
    ui::Task<Override> staticOverride(const std::filesystem::path& segment, const std::optional<AudioCopies>& copies,
                                      const StaticAudioRepair::FirstPicture& firstPicture, long index) override {
        co_return StaticAudioRepair::override(segment, copies, firstPicture, index);
    }
    ui::Task<Override> oneSidedOverride(const std::filesystem::path& segment, long index) override {
        co_return OneSidedAudioRepair::override(segment, index);
    }
    ui::Task<Status> merge(const Paths& segments, const std::filesystem::path& destination,
                           const std::optional<std::vector<SegmentMerger::Slot>>& placement,
                           const std::vector<Override>& audio) override {
        co_return SegmentMerger::merge(segments, destination, placement, audio);
    }
    ui::Task<Result<RecorderFile>> probe(const std::string& role, const std::filesystem::path& movie) override {
        co_return MediaProbe::file(role, movie);
    }

  private:
    CursorRecorder& cursor_;
};

}  // namespace

std::unique_ptr<TakeAssembly> makeMachineTakeAssembly(CursorRecorder& cursor) {
    return std::make_unique<MachineTakeAssembly>(cursor);
}

}  // namespace kiv::recorder
