#pragma once
// What the benchmarks share: a stopwatch reading, the median of a run's figures, the machine's load,
// and running a peer program with its complaint shown.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The middle value (the mean of the two middle ones for an even count); at least one value.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them ("3.10 2.85 2.40").
inline std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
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
