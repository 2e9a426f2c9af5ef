#pragma once
// The steps that turn a take's segment files into its joined movies, behind one interface so the
// finishing of a take runs with stand-ins in tests. The machine's own steps read and write the
// files; each step is awaited in turn.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"
#include "kiv/recorder/audio/segment_merger.hpp"
#include "kiv/recorder/audio/static_audio_repair.hpp"
#include "kiv/recorder/capture/cursor_recorder.hpp"
#include "kiv/recorder/session/recorder_file.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

class TakeAssembly {
  public:
    using Paths = std::vector<std::filesystem::path>;
    using Override = std::optional<SegmentMerger::AudioOverride>;

    virtual ~TakeAssembly() = default;

    // The length of each movie (SegmentMerger::lengths).
    virtual ui::Task<foundation::Result<std::vector<foundation::MediaTime>>> lengths(const Paths& segments) = 0;
    // The pointer data mapped onto the joined screen movie (CursorRecorder::result).
    virtual ui::Task<CursorRecorder::Result> cursorResult(const Paths& screens,
                                                          const std::vector<foundation::MediaTime>& lengths) = 0;
    // Each screen segment's first picture (CursorRecorder::firstPictures).
    virtual std::vector<StaticAudioRepair::FirstPicture> firstPictures() = 0;
    // The camera's lead measured from capture times (CameraAlignment::measuredLead).
    virtual ui::Task<std::optional<double>> measuredLead(const std::filesystem::path& screen,
                                                         const std::filesystem::path& camera,
                                                         std::optional<double> cameraStart,
                                                         const std::optional<AudioCopies>& copies,
                                                         const StaticAudioRepair::FirstPicture& firstPicture,
                                                         long index) = 0;
    // The lead to use (CameraAlignment::chosen).
    virtual double chosenLead(long index, double byCallbacks, std::optional<double> measured) = 0;
    // The sound repairs of one screen segment (StaticAudioRepair, OneSidedAudioRepair).
    virtual ui::Task<Override> staticOverride(const std::filesystem::path& segment,
                                              const std::optional<AudioCopies>& copies,
                                              const StaticAudioRepair::FirstPicture& firstPicture, long index) = 0;
    virtual ui::Task<Override> oneSidedOverride(const std::filesystem::path& segment, long index) = 0;
    // Joins the segments into `destination` (SegmentMerger::merge).
    virtual ui::Task<foundation::Status> merge(const Paths& segments, const std::filesystem::path& destination,
                                               const std::optional<std::vector<SegmentMerger::Slot>>& placement,
                                               const std::vector<Override>& audio) = 0;
    // Measures a joined movie (MediaProbe::file).
    virtual ui::Task<foundation::Result<RecorderFile>> probe(const std::string& role,
                                                             const std::filesystem::path& movie) = 0;
    // The take is discarded: a join under way stops at its next turn and leaves nothing behind.
    // Callable from the main thread only; the steps stay usable for a later take.
    virtual void cancel() {}
};

// The machine's steps, with the take's pointer data from `cursor`, which outlives them. The steps
// that read or write files (all but the pointer data and the choice of lead) run on a thread of
// their own and continue the caller on the main loop, so the main thread never waits for them.
std::unique_ptr<TakeAssembly> makeMachineTakeAssembly(CursorRecorder& cursor);

}  // namespace kiv::recorder
