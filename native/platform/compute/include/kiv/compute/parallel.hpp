#pragma once
// Splitting a kernel's work over the compute device's threads.
#include <cstdint>
#include <functional>

namespace kiv::compute {

// How many threads one parallel call runs on at most: the processors this process may use (its
// affinity, as taskset or a container's cpuset leave it), the caller included.
unsigned parallelWidth();

// Runs body(task) once for every task in [0, tasks) and waits for all of them. The caller and up to
// parallelWidth() - 1 threads of the shared pool take the tasks one at a time, the next one
// whenever they are free, so that a thread that another process keeps off its processor holds back
// only the task in its hands, never a fixed share of the work. A pool thread that comes too late
// finds nothing left to do; the caller never waits for it. When a task throws, the tasks not yet
// begun are dropped and the first exception is thrown again here once the running ones have ended.
// Nested calls (from inside a task) are allowed: their caller works through them itself when the
// pool is busy.
void forEachTask(int32_t tasks, const std::function<void(int32_t)>& body);

// Runs body(firstRow, endRow) over [0, rows) in bands, as forEachTask does its tasks; small jobs run
// on the calling thread, where a hand-over would cost more than it saves.
void forEachRowBand(int32_t rows, int64_t workPerRow, const std::function<void(int32_t, int32_t)>& body);

}  // namespace kiv::compute
