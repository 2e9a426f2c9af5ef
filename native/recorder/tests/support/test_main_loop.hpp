#pragma once
// The main loop of the model's test programs: a plain loop without Qt, made before the first test
// and installed as the process's main loop until after the last.
#include "kiv/ui/plain_main_loop.hpp"

namespace kiv::recorder::testing {

// Main thread, while the tests run.
ui::PlainMainLoop& testMainLoop();

}  // namespace kiv::recorder::testing
