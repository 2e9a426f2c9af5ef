#pragma once
// Runs one piece of blocking work to its end on a thread of its own, made for that one call, and
// gives its result back to the waiting caller.
#include <optional>
#include <type_traits>
#include <utility>

#include "kiv/foundation/dispatch.hpp"

namespace kiv::exporter {

struct BlockingWork {
    BlockingWork() = delete;

    // The work must not throw: its failures travel in its result.
    template <class F>
    static auto run(F&& work) -> std::invoke_result_t<F&> {
        std::optional<std::invoke_result_t<F&>> result;
        // A new thread at the default priority, so a long render never occupies a thread of a
        // shared pool.
        foundation::Worker thread("kiv.blocking", [&] { result.emplace(work()); });
        thread.join();
        return std::move(*result);
    }
};

}  // namespace kiv::exporter
