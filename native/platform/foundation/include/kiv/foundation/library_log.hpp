#pragma once
// The messages of the libraries under the platform layer (FFmpeg's log, Qt's message handler) on
// standard error behind the program's prefix, like the program's own lines. Each program's entry
// installs the routing once, with its prefix and the least severe level it wants to see.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/foundation/log.hpp"

namespace kiv::foundation {

// From most to least severe; each library maps its own levels onto these. `none` admits nothing: the
// library's messages are dropped.
enum class LibraryLogLevel { none, error, warning, info, debug };

struct LibraryLogOptions {
    // Begins every line, as in the program's own diagnostics ("[kiv-media] ").
    std::string prefix;
    // Messages less severe than this are dropped.
    LibraryLogLevel level = LibraryLogLevel::error;
};

// One library's route: set once by the program's entry, written from any thread the library logs on.
class LibraryLog {
  public:
    void install(LibraryLogOptions options, int fd = 2);
    bool installed() const;
    bool admits(LibraryLogLevel level) const noexcept;
    // Writes each line of the text behind the prefix; empty lines are dropped, so a message's own
    // trailing line feed does not make an empty line. Nothing before install().
    void write(std::string_view text) const noexcept;

  private:
    mutable std::mutex lock_;
    std::optional<LineLog> log_;
    LibraryLogLevel level_ = LibraryLogLevel::error;
};

}  // namespace kiv::foundation
