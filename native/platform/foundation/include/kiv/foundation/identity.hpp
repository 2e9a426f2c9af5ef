#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "kiv/foundation/result.hpp"

namespace kiv::foundation {

// A random (version 4) UUID in upper-case canonical text, 8-4-4-4-12.
std::string makeUuid();

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest sha256(std::span<const uint8_t> bytes);
Result<Sha256Digest> sha256OfFile(const std::filesystem::path& path);
std::string hexLower(std::span<const uint8_t> bytes);

}  // namespace kiv::foundation
