#pragma once
// The command-line front end of both cut-out programs: parses the argument words into one command,
// runs it, prints its JSON answer on standard output and returns the exit status (0 or 1). Every
// failure ends in one line "<program>: <description>" on standard error, preceded on a "bake" line
// by the bake's error progress line on standard output. Both outputs are written straight to their
// descriptors, so the lines keep the order they were written in.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/alpha_movie_writer.hpp"
#include "kiv/cutout/frame_masker.hpp"
#include "kiv/foundation/json.hpp"

namespace kiv::cutout {

// What the runner uses of the machine; tests and the programs' test switches put in their own.
struct CutoutRunnerHooks {
    int output = STDOUT_FILENO;
    int errors = STDERR_FILENO;
    // The system's compute device; nothing when the machine has none.
    std::shared_ptr<compute::ComputeDevice> device = compute::ComputeDevice::systemDefault();
    // Refusals of the alpha encoder (its probe included) in every command that opens it.
    AlphaWriterTestHooks writer;

    // The defaults, changed by the test switches of the environment:
    // KIV_TEST_NO_COMPUTE_DEVICE=1 (no compute device) and KIV_TEST_ALPHA_ENCODER=refuse (the alpha
    // encoder does not open) or =no-hardware (it opens without reporting hardware).
    static CutoutRunnerHooks fromEnvironment();
};

class CutoutCLIRunner {
  public:
    CutoutCLIRunner(std::shared_ptr<FrameMaskerFactory> maskerFactory, std::string executableName,
                    std::string defaultModel, CutoutRunnerHooks hooks = {})
        : maskerFactory_(std::move(maskerFactory)),
          executableName_(std::move(executableName)),
          defaultModel_(std::move(defaultModel)),
          hooks_(std::move(hooks)) {}

    // The argument words without the program path; 0 when the command succeeded, else 1.
    int32_t run(const std::vector<std::string>& arguments) const;

  private:
    struct Command;
    std::shared_ptr<FrameMaskerFactory> maskerFactory_;
    std::string executableName_;
    std::string defaultModel_;
    CutoutRunnerHooks hooks_;
};

// The whole of a cut-out program's main(): SIGPIPE ignored, FFmpeg's log silenced and a watcher
// for SIGINT, SIGTERM, SIGHUP and SIGQUIT started first (it removes a bake's staging folder, then
// ends the process by that signal), then one command line run with the test switches of the
// environment; returns the exit status.
int runCutoutProgram(int argc, char** argv, std::shared_ptr<FrameMaskerFactory> maskerFactory,
                     const std::string& executableName, const std::string& defaultModel);

}  // namespace kiv::cutout
