#pragma once
// The take bench's pause and resume section: a whole take of KIVRecorder with the pattern camera and
// the tone microphone, driven as the host drives it, paused and resumed over and over.
#include <string>

namespace kiv::bench {

// Prints the times from "pause" to "paused" and from "resume" to the first tick after it, and for each
// segment its screen and camera movies' lengths against the clock's share of it. `recorder` is the
// recorder program; the display is the one DISPLAY names. False when the take could not be made.
bool measurePauseResume(const std::string& recorder, int pauses);

}  // namespace kiv::bench
