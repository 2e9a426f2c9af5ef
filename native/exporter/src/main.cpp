// KIVNativeExporter: the export service the host starts as a child process. JSON request lines on
// standard input, JSON lines on standard output, raw RGBA frames on descriptor 3.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kiv/exporter/effects/helper_menu.hpp"
#include "kiv/exporter/encode/frame_pipe.hpp"
#include "kiv/exporter/protocol/messenger.hpp"
#include "kiv/exporter/server/exiting_output_sink.hpp"
#include "kiv/exporter/server/exporter_server.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/foundation/program_start.hpp"
#include "kiv/media/ffmpeg_log.hpp"
#include "kiv/plugins/lilv_log.hpp"
#include "kiv/plugins/state_folder.hpp"
#include "kiv/ui/application.hpp"
#include "kiv/ui/main_thread.hpp"

namespace {

using namespace kiv::exporter;

constexpr int kFramePipeDescriptor = 3;
constexpr int kUsageStatus = 64;
// The program carries no version of its own; the host reads this one as "not a release".
constexpr std::string_view kVersion = "0.0.0-dev";

// The signal that asked the process to end, or 0.
std::atomic<int> gEndSignal{0};

// The signals that end the service the way quit does.
sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

bool asksToServe(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--serve") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!asksToServe(argc, argv)) {
        Log::info("usage: KIVNativeExporter --serve  (JSON lines on stdin/stdout, frames on fd 3)");
        return kUsageStatus;
    }
    kiv::foundation::startProgram({.prefix = std::string(Log::kPrefix),
                                   .level = kiv::foundation::LibraryLogLevel::error,
                                   .libraries = {kiv::media::kFfmpegLogRoute, kiv::plugins::kLilvLogRoute}});
    // A thread the start-up needs that the system refuses, or memory that runs out on the way, ends
    // the program with a line that says so rather than by std::terminate's signal.
    try {
        // Blocked before any thread starts, so every thread inherits the mask and only the watcher
        // below takes these signals, on a thread where the shutdown may run.
        const sigset_t ending = endingSignals();
        ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);

        std::shared_ptr<FramePipe> framePipe;
        if (FramePipe::isUsable(kFramePipeDescriptor)) {
            framePipe = std::make_shared<FramePipe>(kFramePipeDescriptor);
        } else {
            Log::info("no frame pipe on fd 3; encode.start will be refused");
        }

        auto sink = std::make_unique<ExitingOutputSink>();
        ExitingOutputSink* output = sink.get();
        Messenger messenger(std::move(sink));

        // Jobs may still run on other threads when the server ends the process, so the exit skips
        // static destructors and atexit handlers (_exit). Standard output is written without a
        // buffer; closing it first only waits for a line that is on its way out.
        const auto terminate = [output] {
            output->close(std::chrono::milliseconds(500));
            // Plugin instances may still be alive; their folders go now, as no destructor runs.
            kiv::plugins::StateFolder::removeAllLive();
            if (const int signal = gEndSignal.load()) kiv::foundation::endBySignal(signal);
            ::_exit(0);
        };
        auto server = std::make_unique<ExporterServer>(messenger, std::move(framePipe), std::string(kVersion),
                                                       terminate);
        if (const char* command = std::getenv("KIV_TEST_OUT_OF_MEMORY"))
            server->setOutOfMemoryCommand(command);
        std::thread([ending, server = server.get()] {
            int signal = 0;
            if (::sigwait(&ending, &signal) != 0) return;
            Log::info({"signal ", std::to_string(signal), "; shutting down"});
            gEndSignal.store(signal);
            server->shutdownAndTerminate();
        }).detach();

        // Without a display the editor refuses on its own, and everything else runs offscreen. Closing
        // the last effect editor must not end the service.
        kiv::ui::Application application(
            argc, argv,
            {.log = {std::string(Log::kPrefix), kiv::foundation::LibraryLogLevel::warning},
             .withoutDisplay = kiv::ui::WithoutDisplay::offscreen,
             .quitOnLastWindowClosed = false});
        HelperMenu::install(HelperMenu::make());
        // Runs on the loop's first turn, once the application is up: only then the ready line.
        kiv::ui::postToMainThread([&server] {
            try {
                server->serveStandardInput();
            } catch (...) {
                kiv::foundation::endStartUp(Log::kPrefix, std::current_exception());
            }
        });
        application.exec();
        terminate();
    } catch (...) {
        kiv::foundation::endStartUp(Log::kPrefix, std::current_exception());
    }
}
