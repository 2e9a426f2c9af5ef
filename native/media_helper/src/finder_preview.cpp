// "finder.preview": the media files among those being dragged, with their kind, duration and, for
// videos, a small picture of their start.
#include <filesystem>
#include <utility>

#include "kiv/media_helper/finder_drag.hpp"
#include "kiv/media_helper/finder_preview.hpp"
#include "kiv/media_helper/probe.hpp"
#include "kiv/media_helper/thumbnails.hpp"
#include "kiv/ui/uri_list.hpp"
#include "kiv/ui/x11_selection.hpp"

namespace kiv::media_helper {

namespace {

constexpr int64_t kPreviewWidth = 160;
constexpr int64_t kPreviewHeight = 90;

// "/clips/day1/" has an empty filename, so its parent "/clips/day1" is used and gives "day1". The
// root "/" is left as it is and gives an empty name.
std::string lastPathComponent(const std::string& path) {
    std::filesystem::path p(path);
    // A folder's URL may end in a slash; its name is then the component before it.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.filename().string();
}

}  // namespace

X11DragPasteboard::X11DragPasteboard(std::string display, std::chrono::milliseconds timeout)
    : display_(std::move(display)), timeout_(timeout) {}

std::vector<std::string> X11DragPasteboard::filePaths() {
    ui::SelectionReadOptions options;
    options.display = display_;
    options.timeout = timeout_;
    const auto list = ui::readX11Selection("XdndSelection", "text/uri-list", options);
    // A failed read and a list that cannot be parsed both come back as no paths, so a caller
    // cannot tell them from a drag without files.
    if (!list) return {};
    auto paths = ui::fileUriListPaths(*list);
    if (!paths) return {};
    return std::move(*paths);
}

std::vector<std::string> FinderDrag::paths() {
    X11DragPasteboard pasteboard;
    return paths(pasteboard);
}

std::vector<std::string> FinderDrag::paths(DragPasteboard& pasteboard) {
    std::vector<std::string> paths = pasteboard.filePaths();
    // Only shrinks: the first kMaxDraggedFiles paths are kept in their order and the rest are
    // dropped silently.
    if (paths.size() > kMaxDraggedFiles) paths.resize(kMaxDraggedFiles);
    return paths;
}

// Items follow the order of the paths, but a skipped path leaves no gap, so an item's index need
// not match its path's.
FinderDragResult FinderDrag::preview(const std::vector<std::string>& paths) {
    FinderDragResult result;
    for (const std::string& path : paths) {
        const auto probe = Probe::run(path);
        // A path that cannot be probed or has no positive duration is passed over before any
        // picture is made.
        if (!probe || probe->durationTicks < 1) continue;
        FinderDragItem item{lastPathComponent(path), "", probe->durationTicks, std::nullopt};
        // Video is tested first, so a file with both video and audio counts as "video".
        if (probe->video) {
            item.kind = "video";
            const auto thumbnails = makeThumbnails(path, {0}, kPreviewWidth, kPreviewHeight, false);
            // A failed picture does not cost the file its place: the item is still listed, with
            // thumbnail left at nullopt.
            if (thumbnails && !thumbnails->empty()) item.thumbnail = thumbnails->front().dataUrl;
        } else if (probe->audio) {
            item.kind = "audio";
        } else {
            continue;
        }
        result.items.push_back(std::move(item));
    }
    return result;
}

}  // namespace kiv::media_helper
