#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::foundation {

enum class Base64Alphabet : uint8_t { standard, url };

std::string base64Encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                         bool padding = true);
std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                         bool padding = true);
// Accepts the text with or without padding; nothing on a character outside the alphabet or a bad length.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text,
                                                 Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace kiv::foundation
