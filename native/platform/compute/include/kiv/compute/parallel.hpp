#pragma once
// Splitting a kernel's rows over the compute device's threads.
#include <cstdint>
#include <functional>

namespace kiv::compute {

// Runs body(firstRow, endRow) over [0, rows) in bands on the shared pool and waits for all of them;
// small jobs run on the calling thread, where a hand-over would cost more than it saves.
void forEachRowBand(int32_t rows, int64_t workPerRow, const std::function<void(int32_t, int32_t)>& body);

}  // namespace kiv::compute
