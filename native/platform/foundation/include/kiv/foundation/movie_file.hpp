#pragma once
// Which files begin as QuickTime or MPEG-4 movies, by what their first bytes hold, never by their
// names: a movie's timeline is the one its edit lists give, counted from zero, where every other
// file's counts from its start.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace kiv::foundation {

// The file's first bytes, as many as `into` holds or the file has: how many were read. Opened
// without blocking, so a FIFO or a device is never waited on; 0 for a file that cannot be read.
size_t readFileStart(const std::filesystem::path& path, std::span<uint8_t> into);

// Whether a box of this type may stand at the top level of a movie file (a QuickTime movie may
// begin with its media data, 'mdat', or with a 'wide' or 'free' box before it).
bool isTopLevelMovieBox(uint32_t type);

// Whether the file's first box is one a movie may begin with (see isTopLevelMovieBox). Opened
// without blocking, so a FIFO or a device is never waited on; false for a file that cannot be read
// or is too short to hold a box header.
bool beginsWithMovieBox(const std::filesystem::path& path);

}  // namespace kiv::foundation
