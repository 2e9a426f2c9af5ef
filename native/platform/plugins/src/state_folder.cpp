/*
 * Gives each StateFolder its own temporary folder, maps names to paths below it, and deletes it
 * with the object. Made folders also stand in one locked, process-wide set, which removeAllLive
 * empties when objects may not get to their destructors. An empty path means that an object owns
 * nothing.
 */
#include "kiv/plugins/state_folder.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace kiv::plugins {

namespace fs = std::filesystem;

namespace {

// Every folder made and not yet removed, so the end of the process can clear them all.
struct LiveFolders {
    std::mutex mutex;
    std::set<fs::path> paths;
};

LiveFolders& liveFolders() {
    // Never destroyed: a folder may go after static destruction has begun.
    static auto* folders = new LiveFolders;
    return *folders;
}

void removeFolder(const fs::path& path) {
    if (path.empty()) return;
    LiveFolders& live = liveFolders();
    std::lock_guard lock(live.mutex);
    std::error_code ec;
    fs::remove_all(path, ec);
    // Forgotten even when the removal failed, so removeAllLive does not try it again.
    live.paths.erase(path);
}

}  // namespace

void StateFolder::removeAllLive() {
    LiveFolders& live = liveFolders();
    std::lock_guard lock(live.mutex);
    for (const fs::path& path : live.paths) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    live.paths.clear();
}

foundation::Result<StateFolder> StateFolder::create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "kiv-plugin-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the path is built from pattern only
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        return foundation::Error{"A folder for the plugin's files could not be made in " + base.string() +
                                 "."};
    }
    fs::path made(pattern);
    {
        LiveFolders& live = liveFolders();
        std::lock_guard lock(live.mutex);
        live.paths.insert(made);
    }
    return StateFolder(std::move(made));
}

StateFolder::StateFolder(StateFolder&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path has no promised value; clearing it keeps the other destructor from
    // removing the folder handed over.
    other.path_.clear();
}

StateFolder& StateFolder::operator=(StateFolder&& other) noexcept {
    if (this != &other) {
        removeFolder(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

StateFolder::~StateFolder() {
    removeFolder(path_);
}

// Drops root, "." and ".." parts without resolving them: "/a/../b" gives "a/b", and ".." alone
// gives nothing.
std::optional<fs::path> StateFolder::relativeName(std::string_view requested) const {
    fs::path clean;
    for (const auto& part : fs::path(requested)) {
        const std::string text = part.string();
        if (text.empty() || text == "/" || text == "." || text == "..") continue;
        clean /= part;
    }
    if (clean.empty()) return std::nullopt;
    return clean;
}

fs::path StateFolder::makePath(std::string_view requested) const {
    fs::path target = path_ / relativeName(requested).value_or("file");
    std::error_code ec;
    // Only the parent folders are made, and a failure here is not reported.
    fs::create_directories(target.parent_path(), ec);
    return target;
}

std::string StateFolder::abstractPath(std::string_view absolute) const {
    const fs::path given = fs::path(absolute).lexically_normal();
    const fs::path relative = given.lexically_relative(path_);
    // With the folder /tmp/k, "/tmp/k/a/b" gives "a/b"; "/tmp/x" gives "../x" and so comes back as
    // it was passed, as does the folder itself.
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") return relative.string();
    return std::string(absolute);
}

fs::path StateFolder::absolutePath(std::string_view abstract) const {
    const fs::path given(abstract);
    if (given.is_absolute()) return given;
    return path_ / relativeName(abstract).value_or("file");
}

}  // namespace kiv::plugins
