#include "kiv/foundation/program_start.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <new>
#include <system_error>

#include "kiv/foundation/process.hpp"

namespace kiv::foundation {

namespace {

// The C library opens the unwinder's library (libgcc_s) the first time it walks a stack; asking for
// one frame here makes it do so while there is memory for it, and it stays loaded.
void loadUnwinder() {
    void* frame = nullptr;
    ::backtrace(&frame, 1);
}

void writeAll(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(size_t(written));
    }
}

}  // namespace

void startProgram(const ProgramStart& start) {
    ignoreSigpipe();
    loadUnwinder();
    for (const LibraryLogRoute& library : start.libraries) {
        if (library.route) library.route({start.prefix, start.level});
    }
}

void endStartUp(std::string_view prefix, const std::exception_ptr& failure) noexcept {
    // Written in pieces from what is at hand: there may be no memory to join them.
    const char* why = "an unknown error";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        why = "there is not enough memory";
    } catch (const std::system_error& error) {
        why = error.code() == std::errc::resource_unavailable_try_again ? "the system refused a thread"
                                                                        : error.what();
    } catch (const std::exception& error) {
        why = error.what();
    } catch (...) {
    }
    writeAll(prefix);
    writeAll("could not start: ");
    writeAll(why);
    writeAll(".\n");
    ::_exit(kStartFailedStatus);
}

}  // namespace kiv::foundation
