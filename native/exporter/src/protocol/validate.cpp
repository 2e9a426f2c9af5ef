/*
 * Checks values one at a time and gives back either the accepted value or status, or an error
 * whose text names the field. The path check works on the text alone, while the two existence
 * checks ask the file system, so their answer holds only for the moment of the call. Nothing is
 * shared between calls.
 */
#include "kiv/exporter/protocol/validate.hpp"

#include <sys/stat.h>

#include <cmath>
#include <vector>

namespace kiv::exporter {

namespace {

// Removes ".", ".." and empty components by the text alone, the way a file URL is standardized:
// no link is resolved, and ".." at the root stays at the root.
std::string standardizedPath(std::string_view path) {
    // These views point into the caller's text; the characters are copied only when the result is
    // put together.
    std::vector<std::string_view> components;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view component = path.substr(0, slash);
        // The last component has no slash after it. Without this case npos + 1 would wrap to 0,
        // path would stay whole and the loop would never end.
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    if (components.empty()) return "/";
    // For example "/a//b/../c/" leaves the components a and c, which gives "/a/c" without the
    // trailing slash.
    std::string result;
    for (auto component : components) {
        result += '/';
        result += component;
    }
    return result;
}

}  // namespace

Validated<std::filesystem::path> Validate::absolutePath(std::string_view path, std::string_view field) {
    // stat reads a C string and stops at the first NUL, so a longer path would be looked up as its
    // shorter beginning.
    if (path.find('\0') != std::string_view::npos) {
        return ValidationError{std::string(field) + " holds a NUL character, so it names no file."};
    }
    if (!path.starts_with('/')) return ValidationError{std::string(field) + " must be an absolute path."};
    std::string standard = standardizedPath(path);
    // "/." and "/a/.." name the root folder as surely as "/" does.
    if (path == "/" || standard == "/") {
        return ValidationError{std::string(field) + " must name a file, not the root folder."};
    }
    return std::filesystem::path(std::move(standard));
}

Validated<int64_t> Validate::integer(int64_t value, std::string_view field, IntegerRange range) {
    // Both bounds are allowed values.
    if (value >= range.lower && value <= range.upper) return value;
    return ValidationError{std::string(field) + " must be between " + std::to_string(range.lower) + " and " +
                           std::to_string(range.upper) + " (got " + std::to_string(value) + ")."};
}

Validated<double> Validate::positive(double value, std::string_view field) {
    // NaN fails the comparison; infinity passes it and is refused by isfinite.
    if (value > 0 && std::isfinite(value)) return value;
    return ValidationError{std::string(field) + " must be a number above 0."};
}

ValidationStatus Validate::existingFile(const std::filesystem::path& file, std::string_view field) {
    struct stat info {};
    // stat follows links, so a dangling link counts as not found, as does a file whose lookup
    // fails for another reason. Anything but a folder passes, a pipe or device included.
    if (::stat(file.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return {};
    return ValidationError{std::string(field) + " not found: " + file.string()};
}

ValidationStatus Validate::existingFolder(const std::filesystem::path& file, std::string_view field) {
    // Only the parent is looked up, so the file itself may be absent: "/a/b.wav" needs just "/a".
    std::filesystem::path folder = file.parent_path();
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return ValidationError{"The folder for " + std::string(field) + " does not exist: " + folder.string()};
}

std::string Validate::choiceMessage(std::string_view text, std::string_view field,
                                    std::span<const std::string_view> rawValues) {
    std::string message = std::string(field) + " \"" + std::string(text) + "\" is not one of ";
    for (size_t i = 0; i < rawValues.size(); ++i) {
        if (i > 0) message += ", ";
        message += "\"" + std::string(rawValues[i]) + "\"";
    }
    return message + ".";
}

}  // namespace kiv::exporter
