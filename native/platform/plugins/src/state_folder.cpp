#include "kiv/plugins/state_folder.hpp"

#include <cstdlib>
#include <system_error>

namespace kiv::plugins {

namespace fs = std::filesystem;

foundation::Result<StateFolder> StateFolder::create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "kiv-plugin-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        return foundation::Error{"A folder for the plugin's files could not be made in " + base.string() +
                                 "."};
    }
    return StateFolder(fs::path(pattern));
}

StateFolder::StateFolder(StateFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

StateFolder& StateFolder::operator=(StateFolder&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

StateFolder::~StateFolder() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
}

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
    fs::create_directories(target.parent_path(), ec);
    return target;
}

std::string StateFolder::abstractPath(std::string_view absolute) const {
    const fs::path given = fs::path(absolute).lexically_normal();
    const fs::path relative = given.lexically_relative(path_);
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") return relative.string();
    return std::string(absolute);
}

fs::path StateFolder::absolutePath(std::string_view abstract) const {
    const fs::path given(abstract);
    if (given.is_absolute()) return given;
    return path_ / relativeName(abstract).value_or("file");
}

}  // namespace kiv::plugins
