#pragma once
// The start-up every program's entry makes before anything else: the same for all, so none forgets a
// step.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/library_log.hpp"

namespace kiv::foundation {

// One library's log route, as the platform module over the library offers it
// (media::kFfmpegLogRoute, plugins::kLilvLogRoute).
struct LibraryLogRoute {
    void (*route)(LibraryLogOptions options) = nullptr;
};

struct ProgramStart {
    // Begins every line the libraries write on standard error, as in the program's own diagnostics.
    std::string prefix;
    // The least severe library message the program shows; `none` silences the libraries, for a
    // program whose standard error carries its own lines only.
    LibraryLogLevel level = LibraryLogLevel::error;
    // The libraries under the platform layer that the program uses.
    std::vector<LibraryLogRoute> libraries;
};

// Ignores SIGPIPE (a write to a reader that has gone fails with EPIPE instead of ending the process),
// loads what the unwinder needs now (the C library loads it on first use otherwise, which fails when
// memory has run out, and a throw then aborts instead of unwinding), and routes each library's log
// behind the prefix at the level. Called once, first thing in main, before any thread starts. A
// library loaded into another program's process never calls it: the signal dispositions and
// standard error belong to that program.
void startProgram(const ProgramStart& start);

// The status of a program whose start-up could not make what it needs (a thread, its memory).
inline constexpr int kStartFailedStatus = 71;

// Ends a program whose start-up could not go on: one line on standard error behind the prefix,
// saying why (`failure`, an exception caught during the start-up: the system refused a thread, the
// memory ran out), then the process ends with kStartFailedStatus without running destructors, as
// other threads may be running. Never by a signal.
[[noreturn]] void endStartUp(std::string_view prefix, const std::exception_ptr& failure) noexcept;

}  // namespace kiv::foundation
