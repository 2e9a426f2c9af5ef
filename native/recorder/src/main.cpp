// KIVRecorder: the screen and camera recorder the host starts as a child process, one process a
// take. Events on standard output, commands on standard input.
#include "kiv/recorder/panel/silent_mic_hint.hpp"
#include "kiv/recorder/session/recorder_app.hpp"

int main(int argc, char** argv) {
    return kiv::recorder::runRecorder(argc, argv, [] { return kiv::recorder::makeDesktopSilentMicWatch(); });
}
