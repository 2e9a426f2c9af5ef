#pragma once
// The one folder in which a plugin instance may keep files: every path the plugin asks for
// through the host's path features lands inside it, and it is removed with the instance.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/foundation/result.hpp"

namespace kiv::plugins {

class StateFolder {
  public:
    // A new private folder under the system's temporary folder.
    static foundation::Result<StateFolder> create();
    // Removes every folder that is still alive, for a process about to end without running its
    // destructors. Safe from any thread; the instances keep their (now absent) paths.
    static void removeAllLive();
    StateFolder(StateFolder&&) noexcept;
    StateFolder& operator=(StateFolder&&) noexcept;
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;
    ~StateFolder();

    const std::filesystem::path& path() const { return path_; }

    // A relative name inside the folder: "." and ".." parts and leading "/" are dropped, so the
    // name can never leave it. Nothing for a name that is left empty.
    std::optional<std::filesystem::path> relativeName(std::string_view requested) const;
    // Where a plugin may create the file it asks for; the folders on the way are made.
    std::filesystem::path makePath(std::string_view requested) const;
    // The portable form of a path: relative when it lies inside the folder, else unchanged.
    std::string abstractPath(std::string_view absolute) const;
    // The inverse: a relative path resolves inside the folder, an absolute one is kept.
    std::filesystem::path absolutePath(std::string_view abstract) const;

  private:
    explicit StateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace kiv::plugins
