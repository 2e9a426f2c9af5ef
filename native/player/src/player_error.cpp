/*
 * Turns a PlayerError into report text: the message, then its causes, if there are any, indented
 * under a heading.
 */
#include "kiv/player/player_error.hpp"

namespace kiv::player {

std::string formatErrorReport(const PlayerError& error) {
    std::string report = "Error: " + error.message + "\n";
    if (error.causes.empty()) return report;
    report += "\nCaused by:\n";
    // A lone cause gets no number; two or more are counted from 0.
    const bool numbered = error.causes.size() > 1;
    for (size_t i = 0; i < error.causes.size(); ++i) {
        report += "    ";
        if (numbered) report += std::to_string(i) + ": ";
        report += error.causes[i] + "\n";
    }
    return report;
}

}  // namespace kiv::player
