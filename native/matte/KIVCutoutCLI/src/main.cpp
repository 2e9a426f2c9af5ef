// KIVCutout: the cut-out program with the platform subject lifting and the tensor models.
#include <memory>

#include "kiv/cutoutcore/cutout_cli_runner.hpp"
#include "kiv/cutoutcore/cutout_frame_masker_factory.hpp"

int main(int argc, char** argv) {
    return kiv::cutoutcore::runCutoutProgram(
        argc, argv, std::make_shared<kiv::cutoutcore::CutoutFrameMaskerFactory>(), "KIVCutout", "auto");
}
