#pragma once
// The host protocol on standard output: one compact JSON object a line, "type" first.
#include <cstdint>
#include <cstdio>
#include <string>

namespace kiv::player {

struct StatusLine {
    enum class Kind { ready, stats, ended, error };
    Kind kind = Kind::ended;
    std::string backend;     // Ready
    uint64_t displayed = 0;  // Stats
    uint64_t dropped = 0;    // Stats; pacing never drops, so always 0
    std::string message;     // Error

    static StatusLine ready(std::string backend) { return {Kind::ready, std::move(backend), 0, 0, {}}; }
    static StatusLine stats(uint64_t displayed) { return {Kind::stats, {}, displayed, 0, {}}; }
    static StatusLine ended() { return {Kind::ended, {}, 0, 0, {}}; }
    static StatusLine error(std::string message) { return {Kind::error, {}, 0, 0, std::move(message)}; }
};

// The line with its line feed; empty when it cannot be serialised.
std::string formatStatusLine(const StatusLine& line);

// Writes and flushes one line under the output's lock. Failures are ignored: a host that closed our
// standard output must not stop playback.
void writeStatus(const StatusLine& line, std::FILE* stream = stdout);

}  // namespace kiv::player
