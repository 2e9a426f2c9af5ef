// The names of the picked items' copies.
#include <algorithm>
#include <array>
#include <string_view>

#include "kiv/media_helper/photo_picker.hpp"

namespace kiv::media_helper {

namespace {

// White space and line breaks, ASCII and the Unicode ones a suggested name may carry, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {" ",
                                                          "\t",
                                                          "\n",
                                                          "\v",
                                                          "\f",
                                                          "\r",
                                                          "\xC2\x85",
                                                          "\xC2\xA0",
                                                          "\xE1\x9A\x80",
                                                          "\xE2\x80\x80",
                                                          "\xE2\x80\x81",
                                                          "\xE2\x80\x82",
                                                          "\xE2\x80\x83",
                                                          "\xE2\x80\x84",
                                                          "\xE2\x80\x85",
                                                          "\xE2\x80\x86",
                                                          "\xE2\x80\x87",
                                                          "\xE2\x80\x88",
                                                          "\xE2\x80\x89",
                                                          "\xE2\x80\x8A",
                                                          "\xE2\x80\xA8",
                                                          "\xE2\x80\xA9",
                                                          "\xE2\x80\xAF",
                                                          "\xE2\x81\x9F",
                                                          "\xE3\x80\x80"};

// Strips from both ends until a whole pass over the table removes nothing. One pass is not enough,
// because taking off one entry can uncover another that the table lists earlier: for "\n a" the
// first pass removes the line break and only the second the space. Text of nothing but white space
// ends empty. The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    for (bool changed = true; changed;) {
        changed = false;
        for (const std::string_view space : kWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return text;
}

}  // namespace

// The position counts from 1, so 3 with isMovie gives "Video from Photos 3"; zero and negative
// positions are raised to 1.
std::string PhotoPickerModel::fallbackName(bool isMovie, int64_t position) {
    return std::string(isMovie ? "Video" : "Photo") + " from Photos " +
           std::to_string(std::max<int64_t>(position, 1));
}

// The extension always comes from the real file and is added to whatever the suggestion says:
// "cat.png" for a file x.heic becomes "cat.png.heic".
std::string PhotoPickerModel::fileName(const std::optional<std::string>& suggested,
                                       const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    // The path's extension starts with its dot, which is put back on joining; a bare "." thus
    // counts as no extension.
    if (!extension.empty()) extension.erase(0, 1);

    // A suggestion of white space alone trims to nothing and falls back to the file's own stem,
    // which is used untrimmed.
    std::string base = suggested ? std::string(trimmed(*suggested)) : std::string();
    if (base.empty()) base = file.stem().string();
    // A copy's name never leaves its folder: no separators, and never "." or "..".
    std::replace_if(
        base.begin(), base.end(), [](char c) { return c == '/' || c == ':' || c == '\0'; }, '_');
    // Without an extension the base is the whole name, so ".." would name the parent folder.
    if (base.empty() || base == "." || base == "..") base = "photo";
    return extension.empty() ? base : base + "." + extension;
}

}  // namespace kiv::media_helper
