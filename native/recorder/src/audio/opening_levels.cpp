/*
 * Sorts the levels heard at the start of a recording into bins of equal length and prints them as
 * one line. feed takes the time of its first call as zero and ignores readings outside the span;
 * summary then writes the bins in order of time.
 */
#include "kiv/recorder/audio/opening_levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kiv::recorder {
namespace {

// A level rounded to whole dB, halves away from zero.
std::string wholeDecibels(float level) {
    if (std::isfinite(level)) return std::to_string(std::lround(level));
    return std::isnan(level) ? "nan" : (level > 0 ? "inf" : "-inf");
}

std::string binText(const OpeningLevels::Bin& bin, double start) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", start);
    std::string text = time;
    if (bin.zeros > 0) text += " " + std::to_string(bin.zeros) + " zero";
    if (!bin.levels.empty()) {
        std::vector<float> sorted = bin.levels;
        std::sort(sorted.begin(), sorted.end());
        // Lowest, middle and highest level. With an even count the upper middle one is taken: -60,
        // -50, -42 and -30 print as -60/-42/-30.
        text += " " + wholeDecibels(sorted.front()) + "/" + wholeDecibels(sorted[sorted.size() / 2]) + "/" +
                wholeDecibels(sorted.back());
    }
    if (bin.zeros == 0 && bin.levels.empty()) text += " -";
    return text;
}

}  // namespace

void OpeningLevels::feed(float rms, double at) {
    if (!start) start = at;
    const double offset = at - *start;
    // The negated comparisons also turn away NaN, which would make the index below meaningless.
    if (!(offset >= 0) || offset >= span || !(step > 0)) return;
    // The nudge puts a time that lands on a bin's edge, such as 0.3 / 0.1 = 2.9999999999999996,
    // into the bin it starts.
    const auto index = static_cast<std::size_t>(offset / step + 0.000001);
    // Bins skipped over stay empty and print as a dash.
    if (bins.size() <= index) bins.resize(index + 1);
    Bin& bin = bins[index];
    if (rms > -150.0F) {
        bin.levels.push_back(rms);
    } else {
        ++bin.zeros;
    }
}

std::string OpeningLevels::summary() const {
    if (bins.empty()) return "nothing heard";
    std::string line;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (i > 0) line += " | ";
        line += binText(bins[i], step * static_cast<double>(i));
    }
    return line;
}

}  // namespace kiv::recorder
