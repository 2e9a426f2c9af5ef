#pragma once
// The start-up every program's entry makes before anything else: the same for all, so none forgets a
// step.
#include <string>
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

// Ignores SIGPIPE (a write to a reader that has gone fails with EPIPE instead of ending the process)
// and routes each library's log behind the prefix at the level. Called once, first thing in main,
// before any thread starts. A library loaded into another program's process never calls it: the
// signal dispositions and standard error belong to that program.
void startProgram(const ProgramStart& start);

}  // namespace kiv::foundation
