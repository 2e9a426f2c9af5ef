#pragma once
// lilv's own diagnostics ("lilv_lib_open(): error: Failed to open library …") behind the program's
// prefix on standard error.
#include "kiv/foundation/library_log.hpp"
#include "kiv/foundation/program_start.hpp"

namespace kiv::plugins {

// From now on lilv, and the RDF libraries under it, report only messages at the options' level or
// more severe, each line behind the options' prefix. They have no log hook and write with C stdio
// to stderr, so the route takes over the process's stdio stderr: any other library that writes
// there is prefixed alike (a line without lilv's "warning:" counts as an error). Standard error's
// descriptor itself is untouched. Called by a program's entry before any plugin work; a later call
// replaces the route.
void routeLilvLog(foundation::LibraryLogOptions options);

// The same onto another descriptor, for tests that read the lines back.
void routeLilvLog(foundation::LibraryLogOptions options, int fd);

// lilv's route for a program's start-up (foundation::startProgram).
inline constexpr foundation::LibraryLogRoute kLilvLogRoute{
    static_cast<void (*)(foundation::LibraryLogOptions)>(&routeLilvLog)};

}  // namespace kiv::plugins
