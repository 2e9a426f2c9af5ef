#include "kiv/recorder/audio/static_start_check.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::recorder {
namespace {

// -150 dB and below, minus infinity and a level that is not a number all count as silence.
bool isAudible(float rms) {
    return rms > -150.0F;
}

}  // namespace

std::optional<StaticStartCheck::Verdict> StaticStartCheck::feed(float rms, double at) {
    if (verdict) return verdict;
    if (last && (at < *last || at - *last > longestGap)) {
        // A pause or a clock that went back: what came before says nothing about what follows.
        begun.reset();
        run.clear();
        judged = 0;
    }
    last = at;
    if (!isAudible(rms)) return std::nullopt;
    if (!begun) begun = at;
    const double elapsed = at - *begun;
    // The first moments after sound appears are often a switch-on transient; they are not judged.
    if (elapsed < settle) return std::nullopt;
    run.push_back(Level{at, rms});
    ++judged;
    const auto minimum = static_cast<std::size_t>(std::max(minimumBuffers, 0));
    while (run.size() > minimum && run.front().time < at - window) run.erase(run.begin());
    if (run.size() >= minimum && elapsed >= settle + window) {
        std::vector<float> levels;
        levels.reserve(run.size());
        for (const Level& level : run) levels.push_back(level.rms);
        if (isStatic(levels)) {
            verdict = Verdict::staticNoise;
            return verdict;
        }
    }
    if (elapsed >= horizon && judged >= minimumBuffers) {
        verdict = Verdict::sound;
        return verdict;
    }
    return std::nullopt;
}

bool StaticStartCheck::isStatic(const std::vector<float>& levels) const {
    std::vector<float> loud;
    for (const float level : levels) {
        if (level > loudAbove) loud.push_back(level);
    }
    if (loud.empty()) return false;
    std::sort(loud.begin(), loud.end());
    // For an even count the upper of the two middle values.
    const float median = loud[loud.size() / 2];
    const auto steady = std::count_if(loud.begin(), loud.end(), [&](float level) {
        return std::fabs(level - median) <= steadyWithin * 0.5F;
    });
    return static_cast<double>(steady) >= share * static_cast<double>(levels.size());
}

}  // namespace kiv::recorder
