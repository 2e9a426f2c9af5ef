// Prints the default models folder of the running program, or the error, for the tests that start
// it through a link and through PATH.
#include <cstdio>

#include "kiv/cutout/models_directory.hpp"

int main() {
    auto folder = kiv::cutout::defaultModelsDirectory();
    if (!folder) {
        std::fprintf(stderr, "%s\n", folder.error().errorDescription().c_str());
        return 1;
    }
    std::printf("%s\n", folder->c_str());
    return 0;
}
