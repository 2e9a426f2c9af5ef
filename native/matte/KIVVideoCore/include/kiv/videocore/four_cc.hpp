#pragma once
#include <cstdint>
#include <string>

namespace kiv::videocore {

// The code's four bytes, most significant first, as Mac OS Roman text (UTF-8). Every byte has a
// character there, so the text always has four characters; a zero byte becomes U+0000.
std::string fourCC(uint32_t code);

}  // namespace kiv::videocore
