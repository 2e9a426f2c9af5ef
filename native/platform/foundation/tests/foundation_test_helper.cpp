// A child process for the foundation tests, started by them with an argument vector:
//   argv <arguments...>                 writes each argument followed by a NUL byte to standard output
//   chatter <bytes>                     writes <bytes> of 'o' to standard output and of 'e' to standard
//                                       error, alternating in small chunks
//   settings-writer <file> <prefix> <n> stores the integers 0..n-1 under "<prefix>/<i>:key"
//   atomic-write-killed <file> <text>   starts an atomic write and is killed just before its rename
//   atomic-write <file> <text> [ntfs]   writes the file atomically, with "ntfs" as where a plain
//                                       rename over a file misbehaves; prints a failure's text
//   rename-no-replace <from> <to>       moves the file where nothing is; prints a failure's text
//   staging <folder> <file> <text>      makes the folder through a staging folder holding the file;
//                                       prints a failure's text
//   parent <0|1>                        starts "sleep 60", ending with its parent when 1, writes the
//                                       child's pid and a line feed to standard output, then waits
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/foundation/settings.hpp"

using namespace kiv::foundation;

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "argv") {
        for (int i = 2; i < argc; ++i) {
            if (!writeAll(1, std::string_view(argv[i], std::char_traits<char>::length(argv[i]) + 1)))
                return 1;
        }
        return 0;
    }
    if (command == "chatter" && argc == 3) {
        size_t left = std::stoul(argv[2]);
        const std::string out(4096, 'o'), err(4096, 'e');
        while (left > 0) {
            const size_t chunk = std::min(left, out.size());
            if (!writeAll(1, std::string_view(out).substr(0, chunk))) return 1;
            if (!writeAll(2, std::string_view(err).substr(0, chunk))) return 1;
            left -= chunk;
        }
        return 0;
    }
    if (command == "settings-writer" && argc == 5) {
        SettingsStore store{std::filesystem::path(argv[2])};
        const int count = std::stoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            const auto status =
                store.set(std::string(argv[3]) + "/" + std::to_string(i) + ":key", {int64_t{i}});
            if (!status.ok()) {
                std::fprintf(stderr, "%s\n", status.error().message.c_str());
                return 1;
            }
        }
        return 0;
    }
    if (command == "atomic-write-killed" && argc == 4) {
        setAtomicWriteBeforeRenameHook([](const std::filesystem::path&) -> Status {
            ::raise(SIGKILL);
            return {};
        });
        (void)atomicWriteFile(argv[2], std::string_view(argv[3]));
        return 1;  // not reached
    }
    if (command == "atomic-write" && (argc == 4 || argc == 5)) {
        if (argc == 5) setPlainRenameLeavesCopiesTestHook([](const std::filesystem::path&) { return true; });
        const Status written = atomicWriteFile(argv[2], std::string_view(argv[3]));
        if (written.ok()) return 0;
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        return 1;
    }
    if (command == "rename-no-replace" && argc == 4) {
        const Status moved = renameNoReplace(argv[2], argv[3]);
        if (moved.ok()) return 0;
        std::fprintf(stderr, "%s\n", moved.error().message.c_str());
        return 1;
    }
    if (command == "staging" && argc == 5) {
        auto staging = StagingFolder::create(argv[2]);
        Status made = staging ? (*staging)->writeFile(argv[3], argv[4]) : Status(staging.error());
        if (made.ok()) made = (*staging)->commit();
        if (made.ok()) return 0;
        std::fprintf(stderr, "%s\n", made.error().message.c_str());
        return 1;
    }
    if (command == "parent" && argc == 3) {
        SpawnOptions options;
        options.argv = {"sleep", "60"};
        options.endWithParent = std::string_view(argv[2]) == "1";
        auto child = spawnProcess(options);
        if (!child.ok()) return 1;
        std::printf("%d\n", child->pid());
        std::fflush(stdout);
        ::pause();
        return 1;  // not reached: the test kills this process
    }
    std::fprintf(stderr, "foundation_test_helper: unknown command \"%s\".\n", command.c_str());
    return 2;
}
