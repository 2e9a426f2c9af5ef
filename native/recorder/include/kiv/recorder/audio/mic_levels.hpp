#pragma once
// The level store of one microphone stream: written once per metered buffer on a capture queue,
// read on the main thread by several readers. Each reader takes its own reading and clears it in
// one hold of the lock, so readers never consume each other's values.
#include <mutex>
#include <optional>
#include <vector>

namespace kiv::recorder {

// A closed range of levels in dB, lower ≤ upper.
struct LevelRange {
    float lower = 0;
    float upper = 0;
    bool operator==(const LevelRange&) const = default;
};

class MicLevels {
  public:
    // The RMS history holds at most this many levels; a full history drops its oldest half at once.
    static constexpr std::size_t kMaxRmsLevels = 1024;

    // Records one buffer's peak and RMS (dB). Minus infinity still counts as a buffer and as a
    // peak; only RMS levels above -150 dB enter the history.
    void record(float peak, float rms);

    // The silent-microphone watch's tick: the highest peak since it last took it.
    std::optional<float> takeLoudest();
    // The same tick: the RMS levels since it last took them, oldest first.
    std::vector<float> takeRmsLevels();
    // The live meter: the highest peak since it last took it.
    std::optional<float> takeMeterPeak();
    // The stall watch: whether a buffer was recorded since it last looked.
    bool takeBuffered();
    // Whether any buffer was ever recorded into this store.
    bool measured() const;
    // Drops the readings (loudest, meter peak, RMS history); leaves buffered and measured.
    void clearReadings();

    // The range left of `levels` after dropping the lowest and the highest tenth; none when empty.
    static std::optional<LevelRange> middleRange(std::vector<float> levels);

  private:
    mutable std::mutex lock_;
    std::optional<float> loudest_;
    std::optional<float> meterPeak_;
    std::vector<float> rmsLevels_;
    bool buffered_ = false;
    bool measured_ = false;
};

}  // namespace kiv::recorder
