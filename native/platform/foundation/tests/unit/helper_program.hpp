#pragma once
// The child-process program built beside the unit tests (tests/foundation_test_helper.cpp).
#include <filesystem>

namespace kiv::foundation::testing {

inline std::filesystem::path helperProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "foundation_test_helper";
}

}  // namespace kiv::foundation::testing
