#pragma once
// Infinity for the tests' tables of odd values. A float's infinity widens to a double's unchanged,
// so the one constant serves levels (float) and times and sizes (double) alike.
#include <limits>

namespace kiv::recorder::test_values {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace kiv::recorder::test_values
