#pragma once
// The check every path from a request passes before a reader opens it.
#include <string>

#include "kiv/foundation/result.hpp"

namespace kiv::media_helper {

// Refuses, without blocking, a source the readers must not be handed: a path holding a NUL character
// (the readers would see only the part before it), and anything at the path that is not a regular
// file (opening a FIFO waits for a writer that never comes). Errors name the path as given. A file
// that is simply missing is left to the reader, which reports it in its own words.
foundation::Status checkSourceFile(const std::string& path);

}  // namespace kiv::media_helper
