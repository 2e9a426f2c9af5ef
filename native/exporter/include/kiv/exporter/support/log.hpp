#pragma once
// The exporter's diagnostics on standard error. Standard output carries only the protocol.
#include <initializer_list>
#include <string_view>

namespace kiv::exporter {

struct Log {
    // The prefix of every diagnostic line.
    static constexpr std::string_view kPrefix = "[kiv-native-exporter] ";

    // Writes prefix + text + line feed in one write, unlocked; a failing write is ignored. Nothing
    // here allocates or throws, so a line is written whatever memory is left; a line of several
    // pieces is given as its pieces, not joined first.
    static void info(std::string_view text) noexcept { info({text}); }
    static void info(std::initializer_list<std::string_view> pieces) noexcept;

    // Sends the lines to another descriptor (tests capture them through a pipe); 2 restores.
    static void setDescriptorForTesting(int fd);
};

}  // namespace kiv::exporter
