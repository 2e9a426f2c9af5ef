#pragma once
// The sounds the take's audio tests make with ffmpeg's aevalsrc, as its channel expressions.
#include <string>

namespace kiv::recorder::test_sounds {

// Steady white noise near -10 dBFS with a slow loudness wobble of about 1 dB.
inline const std::string kStatic = "0.55*(2*random(0)-1)*(1+0.1*sin(2*PI*0.5*t))";
// Speech-like: a tone that swells and fades three times a second.
inline const std::string kSpeech = "0.3*sin(2*PI*220*t)*(0.5+0.5*sin(2*PI*3*t))";
// A sine of -40 dBFS RMS.
inline const std::string kQuiet = "0.0141421*sin(2*PI*440*t)";

}  // namespace kiv::recorder::test_sounds
