#pragma once
// What the benchmarks share: a stopwatch reading and running a peer program with its complaint shown.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the program to its end; false, with the reason on standard error, when it could not start or
// did not succeed.
inline bool runOrReport(const std::vector<std::string>& argv) {
    auto run = kiv::foundation::runProcess(argv);
    if (!run) {
        std::fprintf(stderr, "%s\n", run.error().message.c_str());
        return false;
    }
    if (!run->status.success()) {
        std::fprintf(stderr, "%s failed:\n%s\n", argv[0].c_str(), run->standardError.c_str());
        return false;
    }
    return true;
}

}  // namespace kiv::bench
