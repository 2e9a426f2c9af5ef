#pragma once
// The exporter's diagnostics on standard error. Standard output carries only the protocol.
#include <string_view>

namespace kiv::exporter {

struct Log {
    // The prefix of every diagnostic line.
    static constexpr std::string_view kPrefix = "[kiv-native-exporter] ";

    // Writes prefix + text + line feed in one write, unlocked; a failing write is ignored.
    static void info(std::string_view text);

    // Sends the lines to another descriptor (tests capture them through a pipe); 2 restores.
    static void setDescriptorForTesting(int fd);
};

}  // namespace kiv::exporter
