// The user's folders as the XDG user-dirs file names them.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "kiv/ui/user_folders.hpp"

namespace kiv::ui {

namespace {

// Prefers a non-empty HOME, then the password database, and falls back to the root so the result
// is never empty.
std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

// The value of `key` in the user-dirs file: a quoted path that is absolute or starts with
// "$HOME/", as the file's own format allows.
std::optional<std::filesystem::path> userDirsEntry(const std::string& key,
                                                   const std::filesystem::path& home) {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
    const std::filesystem::path config =
        configHome != nullptr && *configHome == '/' ? std::filesystem::path(configHome) : home / ".config";
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    std::optional<std::filesystem::path> found;
    while (std::getline(file, line)) {
        if (!line.starts_with(key + "=\"")) continue;
        const size_t end = line.rfind('"');
        // With only the opening quote on the line, rfind() returns that one, at key.size() + 1,
        // and there is no value to cut out.
        if (end <= key.size() + 1) continue;
        // For XDG_PICTURES_DIR="$HOME/Pics" the key has 16 characters, the value starts at 18 and
        // the closing quote is at 28, which leaves 10 characters.
        std::string value = line.substr(key.size() + 2, end - key.size() - 2);
        if (value.starts_with("$HOME")) {
            const std::string rest = value.substr(5);
            // Passes over names that merely begin alike, such as $HOMEWORK.
            if (!rest.empty() && rest.front() != '/') continue;
            // The leading slash is cut because joining an absolute path would replace home instead
            // of extending it.
            found = rest.find_first_not_of('/') == std::string::npos ? home : home / rest.substr(1);
        } else if (value.starts_with('/')) {
            found = std::filesystem::path(value);
        }
    }
    // The last usable line wins; a file that cannot be opened yields no lines and so no entry.
    return found;
}

}  // namespace

std::filesystem::path picturesFolder() {
    if (const char* test = std::getenv("KIV_TEST_PICTURES_DIR"); test != nullptr && *test != '\0')
        return test;
    const std::filesystem::path home = homeFolder();
    if (auto entry = userDirsEntry("XDG_PICTURES_DIR", home)) return *entry;
    return home / "Pictures";
}

std::filesystem::path videosFolder() {
    const std::filesystem::path home = homeFolder();
    if (auto entry = userDirsEntry("XDG_VIDEOS_DIR", home)) return *entry;
    return home / "Videos";
}

}  // namespace kiv::ui
