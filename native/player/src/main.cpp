/*
 * Hands the command line to playerMain and exits with its result.
 */
#include "kiv/player/preview_app.hpp"

int main(int argc, char** argv) {
    return kiv::player::playerMain(argc, argv);
}
