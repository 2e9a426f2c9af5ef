// kiv-media-macos: the host's media helper. Request lines arrive on standard input, replies and
// progress lines leave on standard output, diagnostics go to standard error behind "[kiv-media] ".
//
// The main thread runs the user interface's loop (the photo picker's window lives there), one thread
// reads standard input into the line queue, and the dispatcher runs every request on a thread of its
// own. The process ends from the dispatcher once the queue has ended and every request has replied;
// the reading thread may still be blocked in its read then, so the process leaves with _exit.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "kiv/foundation/line_reader.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/foundation/program_start.hpp"
#include "kiv/media/ffmpeg_log.hpp"
#include "kiv/media_helper/dispatcher.hpp"
#include "kiv/media_helper/job_registry.hpp"
#include "kiv/media_helper/line_queue.hpp"
#include "kiv/media_helper/response_writer.hpp"
#include "kiv/ui/application.hpp"

namespace {

using namespace kiv::media_helper;

constexpr size_t kReaderStackSize = 1024 * 1024;

void* readStandardInput(void* queue) {
    auto& lines = *static_cast<LineQueue*>(queue);
    // A line read after "shutdown" has closed the queue is dropped by push(), which also holds the
    // reading back while the lines read ahead wait. A line too long to be a request, or too large
    // for the memory left, goes on as such, to be answered when its head names its request.
    const auto push = [&lines](LineQueue::Entry entry) {
        try {
            lines.push(std::move(entry));
        } catch (const std::bad_alloc&) {
            log(kDroppedLine);
        }
    };
    kiv::foundation::readRequestLines(
        STDIN_FILENO, kiv::foundation::LineReader::kRequestLineLimit, "method",
        [&push](std::string line) { push(std::move(line)); },
        [&push](kiv::foundation::DroppedLine line) { push(std::move(line)); });
    lines.close();
    return nullptr;
}

// 0, or the error that kept the thread from starting.
int startReader(LineQueue& lines) {
    pthread_attr_t attributes;
    if (const int failed = pthread_attr_init(&attributes); failed != 0) return failed;
    pthread_attr_setstacksize(&attributes, kReaderStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t reader;
    const int failed = pthread_create(&reader, &attributes, &readStandardInput, &lines);
    pthread_attr_destroy(&attributes);
    return failed;
}

// Test hooks: a pause in milliseconds before each time of a "thumbnails" request, and the method
// whose requests run out of memory.
DispatcherOptions testOptions() {
    DispatcherOptions options;
    if (const char* delay = std::getenv("KIV_TEST_THUMBNAIL_TICK_DELAY_MS")) {
        options.thumbnailTickDelay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
    }
    if (const char* method = std::getenv("KIV_TEST_OUT_OF_MEMORY")) {
        options.workBegins = [outOfMemory = std::string(method)](const std::string& begun) {
            if (begun == outOfMemory) throw std::bad_alloc();
        };
    }
    return options;
}

[[noreturn]] void finish() {
    log("shutting down");
    std::fflush(nullptr);
    // _exit: the reading thread may still be blocked in its read and the main loop still runs, and
    // neither may keep the process alive nor run destructors under the threads' feet.
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    kiv::foundation::startProgram({.prefix = std::string(kLogPrefix),
                                   .level = kiv::foundation::LibraryLogLevel::error,
                                   .libraries = {kiv::media::kFfmpegLogRoute}});

    // A thread the start-up needs that the system refuses, or memory that runs out on the way, ends
    // the program with a line that says so rather than by std::terminate's signal.
    try {
        // They live until the process ends: the process never returns from main.
        static ResponseWriter writer;
        static JobRegistry registry;
        static LineQueue lines;

        if (const int failed = startReader(lines); failed != 0)
            throw std::system_error(failed, std::generic_category(), "the reader of standard input");
        log("ready");

        // Without a display the user interface runs offscreen (the picker then refuses to show). The
        // picker's window closing must not end the loop: the process ends only from the dispatcher.
        static kiv::ui::Application application(
            argc, argv,
            {.log = {std::string(kLogPrefix), kiv::foundation::LibraryLogLevel::debug},
             .withoutDisplay = kiv::ui::WithoutDisplay::offscreen,
             .quitOnLastWindowClosed = false});

        static Dispatcher dispatcher(writer, registry, lines, testOptions());
        std::thread([] {
            dispatcher.run();
            finish();
        }).detach();

        application.exec();
    } catch (...) {
        kiv::foundation::endStartUp(kLogPrefix, std::current_exception());
    }
    // The loop ends only when something quits it, and the process ends only from the dispatcher.
    for (;;) pause();
}
