// Which dragged files the preview looks at: the uri-list of a drag read down to local paths, and the
// cap on their number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/media_helper/finder_drag.hpp"
#include "kiv/media_helper/finder_preview.hpp"
#include "kiv/ui/uri_list.hpp"

namespace kiv::media_helper {
namespace {

TEST(FinderPreviewUriList, ReadsLocalFilePathsInOrder) {
    struct Case {
        std::string list;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"file:///a/b.mov\r\nfile:///c/d.wav\r\n", {"/a/b.mov", "/c/d.wav"}},
        {"file:///a/b.mov\nfile:///c/d.wav", {"/a/b.mov", "/c/d.wav"}},  // bare LF, no final break
        {"# a comment\r\n\r\nfile:///x.mp4\r\n", {"/x.mp4"}},
        {"file:///My%20Movies/%C3%A9t%C3%A9.mov\r\n", {"/My Movies/\xC3\xA9t\xC3\xA9.mov"}},
        {"file://localhost/tmp/a.mov\r\n", {"/tmp/a.mov"}},
        {"file:/tmp/one-slash.mov\r\n", {"/tmp/one-slash.mov"}},
        {"FILE:///upper.mov\r\n", {"/upper.mov"}},
        {"file:///100%.mov\r\n", {"/100%.mov"}},  // an unescaped percent stays
        // Only file URLs of this machine are files here.
        {"https://example.com/a.mov\r\nfile://elsewhere.example/b.mov\r\nfile:///c.mov\r\n", {"/c.mov"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const auto paths = ui::fileUriListPaths(c.list);
        ASSERT_TRUE(paths.ok()) << c.list;
        EXPECT_EQ(*paths, c.paths) << c.list;
    }
}

TEST(FinderPreviewUriList, ListsThatAreNotAllUrlsAreRefused) {
    for (const std::string list :
         {"file:///a.mov\r\njust some text\r\n", "/a/b.mov\r\n", "file:///a%00b.mov"}) {
        EXPECT_FALSE(ui::fileUriListPaths(list).ok()) << list;
    }
}

TEST(FinderPreview, OnlyTheFirstSixteenDraggedFilesAreLookedAt) {
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back("/drag/file" + std::to_string(i) + ".mov");
    ScriptedDragPasteboard pasteboard(twenty);
    const auto paths = FinderDrag::paths(pasteboard);
    ASSERT_EQ(paths.size(), kMaxDraggedFiles);
    EXPECT_EQ(paths.front(), "/drag/file1.mov");
    EXPECT_EQ(paths.back(), "/drag/file16.mov");
}

TEST(FinderPreview, NoDisplayMeansNothingIsDragged) {
    // A display that does not exist: the read fails at once and there is no drag.
    X11DragPasteboard pasteboard(":4711");
    EXPECT_TRUE(pasteboard.filePaths().empty());
    EXPECT_TRUE(FinderDrag::preview({}).items.empty());
}

}  // namespace
}  // namespace kiv::media_helper
