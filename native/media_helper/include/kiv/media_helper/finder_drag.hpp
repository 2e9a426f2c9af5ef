#pragma once
// The media files being dragged on the desktop, as "finder.preview" reports them.
#include <string>
#include <vector>

#include "kiv/media_helper/finder_preview.hpp"
#include "kiv/media_helper/messages.hpp"

namespace kiv::media_helper {

struct FinderDrag {
    // The paths of the dragged files, at most 16. Main thread only.
    static std::vector<std::string> paths();
    // The same from the given pasteboard (the one above is the X display's drag).
    static std::vector<std::string> paths(DragPasteboard& pasteboard);
    // One item per path that is a video or audio file, in the order given. Never fails.
    static FinderDragResult preview(const std::vector<std::string>& paths);
};

}  // namespace kiv::media_helper
