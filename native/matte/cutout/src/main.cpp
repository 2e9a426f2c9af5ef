// KIVCutout: the cut-out program with the platform subject lifting and the tensor models.
#include <memory>

#include "kiv/cutout/cutout_cli_runner.hpp"
#include "kiv/cutout/cutout_frame_masker_factory.hpp"

int main(int argc, char** argv) {
    return kiv::cutout::runCutoutProgram(
        argc, argv, std::make_shared<kiv::cutout::CutoutFrameMaskerFactory>(), "KIVCutout", "auto");
}
