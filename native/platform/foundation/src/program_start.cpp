#include "kiv/foundation/program_start.hpp"

#include "kiv/foundation/process.hpp"

namespace kiv::foundation {

void startProgram(const ProgramStart& start) {
    ignoreSigpipe();
    for (const LibraryLogRoute& library : start.libraries) {
        if (library.route) library.route({start.prefix, start.level});
    }
}

}  // namespace kiv::foundation
