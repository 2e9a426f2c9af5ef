// KIVRecorder: the screen and camera recorder the host starts as a child process, one process a
// take. Events on standard output, commands on standard input.
#include "kiv/recorder/Panel/silent_mic_hint.hpp"
#include "kiv/recorder/Session/recorder_app.hpp"

int main(int argc, char** argv) {
    return kiv::recorder::runRecorder(argc, argv, [] { return kiv::recorder::makeDesktopSilentMicWatch(); });
}
