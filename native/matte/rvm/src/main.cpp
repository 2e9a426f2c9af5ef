// KIVRVM: the cut-out program with the people-matting network.
#include <memory>

#include "kiv/cutout/cutout_cli_runner.hpp"
#include "kiv/rvm/rvm_frame_masker.hpp"

int main(int argc, char** argv) {
    return kiv::cutout::runCutoutProgram(argc, argv, std::make_shared<kiv::rvm::RVMFrameMaskerFactory>(),
                                         "KIVRVM", "rvm");
}
