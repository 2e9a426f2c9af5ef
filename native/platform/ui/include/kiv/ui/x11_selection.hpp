#pragma once
// Reading an X11 selection (the clipboard, the drag-and-drop selection) converted to one target type,
// over a short-lived connection of its own, so it works from any thread and never touches the
// connection of the main loop.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "kiv/foundation/result.hpp"

namespace kiv::ui {

struct SelectionReadOptions {
    // The display to ask; empty means the DISPLAY of the environment.
    std::string display;
    // How long the owner has to answer, counted from the request to the last chunk of its data.
    std::chrono::milliseconds timeout{500};
    // Owners send large data in chunks (INCR); data beyond this is refused rather than collected.
    std::size_t maxBytes = 16 * 1024 * 1024;
};

// The bytes of `selection` (for example "XdndSelection") converted by its owner to `target` (for
// example "text/uri-list"). Fails with a sentence when there is no display, the selection has no
// owner, the owner refuses the conversion, does not answer in time or sends more than maxBytes.
foundation::Result<std::string> readX11Selection(std::string_view selection, std::string_view target,
                                                 const SelectionReadOptions& options = {});

}  // namespace kiv::ui
