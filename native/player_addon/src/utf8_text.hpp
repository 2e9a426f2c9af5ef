#pragma once
#include <string>
#include <string_view>

namespace kiv::player_addon {

// The bytes as UTF-8 text, each invalid sequence (a maximal ill-formed subpart) replaced by U+FFFD.
// The loader's and the library's texts are bytes in no promised encoding; JavaScript needs text.
std::string textFromBytes(std::string_view bytes);

}  // namespace kiv::player_addon
