#pragma once
// Where "finder.preview" finds the files being dragged: the drag of the X display, or a drag that a
// test sets up.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kiv::media_helper {

// The number of dragged files that a preview looks at; later ones are dropped.
inline constexpr std::size_t kMaxDraggedFiles = 16;

class DragPasteboard {
  public:
    virtual ~DragPasteboard() = default;
    // The paths of the file URLs being dragged, in drag order; empty when nothing is dragged or the
    // drag cannot be read.
    virtual std::vector<std::string> filePaths() = 0;
};

// While a drag is under way its source owns the X selection "XdndSelection"; its files are read
// from there as a "text/uri-list". No display, no drag, a source that refuses or is slow to answer,
// or a list that is not all URLs give no files.
class X11DragPasteboard final : public DragPasteboard {
  public:
    // An empty display name means the DISPLAY of the environment.
    explicit X11DragPasteboard(std::string display = {},
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(500));
    std::vector<std::string> filePaths() override;

  private:
    std::string display_;
    std::chrono::milliseconds timeout_;
};

// A drag set up by a test: the paths as given.
class ScriptedDragPasteboard final : public DragPasteboard {
  public:
    explicit ScriptedDragPasteboard(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    std::vector<std::string> filePaths() override { return paths_; }

  private:
    std::vector<std::string> paths_;
};

}  // namespace kiv::media_helper
