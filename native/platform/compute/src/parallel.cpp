#include "kiv/compute/parallel.hpp"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "kiv/foundation/dispatch.hpp"

namespace kiv::compute {
namespace {

constexpr int64_t kWorkWorthSharing = 1 << 16;

foundation::ThreadPool& pool() {
    // Never destroyed: a library that carries this module may be unloaded while the process goes on,
    // and a pool torn down at exit could still be reached by a late kernel on another thread.
    // One thread per processor the process may use: a process pinned to four of eight cores gets
    // four, not eight threads taking turns on them.
    static foundation::ThreadPool* const kInstance =
        new foundation::ThreadPool(std::max(2u, foundation::allowedProcessorCount()), "kiv-compute");
    return *kInstance;
}

}  // namespace

void forEachRowBand(int32_t rows, int64_t workPerRow, const std::function<void(int32_t, int32_t)>& body) {
    if (rows <= 0) return;
    const int64_t work = int64_t(rows) * std::max<int64_t>(workPerRow, 1);
    if (work < kWorkWorthSharing || rows < 2) {
        body(0, rows);
        return;
    }
    foundation::ThreadPool& threads = pool();
    const int32_t bands = int32_t(std::min<int64_t>(rows, int64_t(threads.size()) * 2));
    std::vector<std::future<void>> pending;
    pending.reserve(size_t(bands));
    for (int32_t band = 0; band < bands; ++band) {
        const int32_t first = int32_t(int64_t(rows) * band / bands);
        const int32_t end = int32_t(int64_t(rows) * (band + 1) / bands);
        if (band == bands - 1) {
            body(first, end);  // the caller takes the last band itself
        } else {
            pending.push_back(threads.submit([&body, first, end] { body(first, end); }));
        }
    }
    for (auto& future : pending) future.wait();
}

}  // namespace kiv::compute
