#pragma once
// The synthetic model bundles that tests/tools/write_bundles.py writes, once a test program, into a
// folder of its own that is removed when the program ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kiv::ml::testing {

inline const std::filesystem::path& syntheticBundles() {
    static const std::filesystem::path root = [] {
        auto folder = std::filesystem::temp_directory_path() / ("kiv-ml-bundles-" + std::to_string(::getpid()));
        const std::string command = std::string(KIV_PYTHON) + " " + KIV_BUNDLE_WRITER + " " + folder.string();
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "the bundle writer failed: " << command;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(syntheticBundles(), ignored);
        });
        return folder;
    }();
    return root;
}

}  // namespace kiv::ml::testing
