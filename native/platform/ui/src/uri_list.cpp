/*
 * Turns the text/uri-list text of a drag into local file paths. Each line is trimmed, checked for
 * a scheme, stripped of query, fragment and host, and then percent-decoded. Entries that are URLs
 * but name no file on this machine are skipped, while a line that is no URL fails the whole list.
 * Success can therefore come with an empty vector.
 */
#include "kiv/ui/uri_list.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <optional>

namespace kiv::ui {

namespace {

std::optional<int> hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// A '%' not followed by two hex digits stays as it is: sources that forget to escape a '%' still
// name the file they mean.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto high = hexValue(text[i + 1]);
            const auto low = hexValue(text[i + 2]);
            if (high && low) {
                // For %20 this gives 2 * 16 + 0 = 32, a space. The output is not scanned again, so
                // %2541 becomes %41 and not A.
                out.push_back(static_cast<char>(*high * 16 + *low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The scheme of a URL in lower case, or nothing when the text does not start like a URL.
std::optional<std::string> schemeOf(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(line[0]))) return std::nullopt;
    std::string scheme;
    for (const char c : line.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return scheme;
}

bool isThisHost(std::string_view host) {
    if (host.empty() || host == "localhost") return true;
    std::array<char, 256> name{};
    // One byte less than the array is offered, so the zero at its end survives even a name that
    // fills the rest.
    if (gethostname(name.data(), name.size() - 1) != 0) return false;
    return host == std::string_view(name.data());
}

std::string_view trimmed(std::string_view line) {
    // Lines are split at the newline alone, so the carriage return of a CRLF ending is still here
    // to be removed.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

}  // namespace

foundation::Result<std::vector<std::string>> fileUriListPaths(std::string_view uriList) {
    std::vector<std::string> paths;
    while (!uriList.empty()) {
        const size_t end = uriList.find('\n');
        const std::string_view line = trimmed(uriList.substr(0, end));
        // Without a final newline, end is npos and the rest is consumed, which ends the loop. The
        // line stays valid because both views point into the caller's text.
        uriList.remove_prefix(end == std::string_view::npos ? uriList.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;

        const auto scheme = schemeOf(line);
        if (!scheme) return foundation::Error{"The list of dragged items holds a line that is not a URL."};
        if (*scheme != "file") continue;

        // The scheme has as many characters as in the line, since only its case changed; the extra
        // one is the colon.
        std::string_view rest = line.substr(scheme->size() + 1);
        // A query or fragment is not part of a file's path; characters of the name are escaped.
        rest = rest.substr(0, rest.find_first_of("?#"));
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            const size_t slash = rest.find('/');
            const std::string_view host = rest.substr(0, slash);
            if (!isThisHost(percentDecoded(host))) continue;
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        }
        if (!rest.starts_with('/')) continue;
        std::string path = percentDecoded(rest);
        // Only checked after decoding, because %00 turns into a zero byte there, and a path handed
        // to the system would end at it.
        if (path.find('\0') != std::string::npos) {
            return foundation::Error{"The list of dragged items holds a file URL that is not a path."};
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace kiv::ui
