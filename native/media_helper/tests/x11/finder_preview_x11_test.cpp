// The drag preview through the X display: a drag source of our own owns "XdndSelection" and serves
// its files as a uri-list, the way a file manager does while a drag is under way.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/media_helper/finder_drag.hpp"
#include "kiv/media_helper/finder_preview.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::media_helper {
namespace {

using namespace std::chrono_literals;

// Percent-encodes the path byte by byte, leaving ASCII letters, digits and / . - _ as they are.
// The bytes are taken as unsigned char so that those above 127 are valid for isalnum and index the
// hex table correctly: 0xC3 gives hex[12] and hex[3], "%C3", and a space gives "%20".
std::string fileUrl(const std::string& path) {
    std::string url = "file://";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
            url.push_back(static_cast<char>(c));
        } else {
            static const char* hex = "0123456789ABCDEF";
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// Ends each URL with CR LF, the last one included, as the uri-list format has it.
std::string uriList(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) list += fileUrl(path) + "\r\n";
    return list;
}

// Thumbnails are compared by presence, not by content. The size check comes first because the loop
// indexes both lists by the length of the first; when it fails, it leaves this helper but not the
// calling test.
void expectSameItems(const FinderDragResult& a, const FinderDragResult& b) {
    ASSERT_EQ(a.items.size(), b.items.size());
    for (size_t i = 0; i < a.items.size(); ++i) {
        EXPECT_EQ(a.items[i].name, b.items[i].name);
        EXPECT_EQ(a.items[i].kind, b.items[i].kind);
        EXPECT_EQ(a.items[i].durationTicks, b.items[i].durationTicks);
        EXPECT_EQ(a.items[i].thumbnail.has_value(), b.items[i].thumbnail.has_value());
    }
}

TEST(FinderPreviewX11, ADragOfTwentyFilesAnswersAsTheScriptedDragDoes) {
    testsupport::TempDir dir;
    testsupport::ClipOptions withSound;
    withSound.audio = true;
    const auto movie = testsupport::makeClip(dir.file("my clip.mp4"), withSound);
    const auto tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    std::ofstream(dir.file("notes.txt")) << "text";
    std::vector<std::string> paths = {movie.string(), dir.file("notes.txt").string(), tone.string()};
    // Copies are numbered from the current size, so they run from "töne 3.wav" to "töne 19.wav".
    // The space and the two-byte ö make the URLs depend on percent-encoding and its decoding.
    while (paths.size() < 20) {
        const auto copy = dir.file("t\xC3\xB6ne " + std::to_string(paths.size()) + ".wav");
        std::filesystem::copy_file(tone, copy);
        paths.push_back(copy.string());
    }

    // The scripted pasteboard is handed the paths directly, so its preview is the reference for
    // what the X selection has to deliver.
    ScriptedDragPasteboard scripted(paths);
    const auto expected = FinderDrag::preview(FinderDrag::paths(scripted));
    ASSERT_EQ(expected.items.size(), 15u);  // 16 looked at, the text file left out

    // The same list is served in both ways, and the result may not depend on which. Each round has
    // its own source, gone before the next one claims the selection.
    for (const auto answer : {ui::TestDragSource::Answer::serve, ui::TestDragSource::Answer::incremental}) {
        ui::TestDragSource source(uriList(paths), answer);
        ASSERT_TRUE(source.owning());
        const auto dragged = FinderDrag::paths();
        // Reading stops after the first 16 of the 20 files and keeps their order: the movie, the
        // text file, the tone and 13 copies. The text file still counts here and drops out in the
        // preview.
        EXPECT_EQ(dragged, std::vector<std::string>(paths.begin(), paths.begin() + 16));
        expectSameItems(FinderDrag::preview(dragged), expected);
        EXPECT_EQ(expected.items.front().kind, "video");
        EXPECT_TRUE(expected.items.front().thumbnail.has_value());
    }
}

TEST(FinderPreviewX11, DragsThatCannotBeReadGiveNoFiles) {
    // No drag under way: nothing owns the selection.
    EXPECT_TRUE(FinderDrag::paths().empty());

    const std::string list = "file:///tmp/a.mov\r\n";
    {
        ui::TestDragSource source(list, ui::TestDragSource::Answer::refuse);
        // Ownership is checked first, since a source without the selection would also give an
        // empty list and the test would pass for the wrong reason.
        ASSERT_TRUE(source.owning());
        EXPECT_TRUE(FinderDrag::paths().empty());
        // One request shows that the source really was asked, and that a refusal is not followed
        // by another try.
        EXPECT_EQ(source.conversionsAsked(), 1);
    }
    {
        ui::TestDragSource source(list, ui::TestDragSource::Answer::silent);
        // A source that does not reply must not hold up the caller. The 2s limit below is ten
        // times the 200ms given here, which leaves room for a slow machine.
        X11DragPasteboard pasteboard({}, 200ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(pasteboard.filePaths().empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(source.conversionsAsked(), 1);
    }
    {
        // One line that is not a URL voids the whole list, even though the line before it is
        // valid.
        ui::TestDragSource source("file:///tmp/a.mov\r\nnot a url\r\n", ui::TestDragSource::Answer::serve);
        EXPECT_TRUE(FinderDrag::paths().empty());
    }
}

}  // namespace
}  // namespace kiv::media_helper
