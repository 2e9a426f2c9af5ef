/*
 * Measures how far the heap grows, and how much is allocated in all, while a callback runs. Under
 * AddressSanitizer, allocator hooks add up the sizes of the blocks; elsewhere a thread samples
 * glibc's totals, which yields a peak but no sum. Both ways feed process-wide atomics that the
 * start of a count resets, so two counts must not overlap.
 */
#include "kiv/testsupport/testsupport.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define KIV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef KIV_ADDRESS_SANITIZER
// The sanitizer allocator's interface (sanitizer/allocator_interface.h, which not every compiler ships).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(  // NOLINT(readability-identifier-naming)
    void (*onAllocate)(const volatile void*, size_t), void (*onFree)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* block);  // NOLINT(readability-identifier-naming)
}
#endif

namespace kiv::testsupport {

namespace {

// What is held now and the most held at once since the count began, in bytes.
std::atomic<bool> heapCounting{false};
std::atomic<int64_t> heapHeld{0};
std::atomic<int64_t> heapPeak{0};
std::atomic<int64_t> heapAllocated{0};  // in all, freed or not

// Raises the peak to now unless it is already as high. A failed exchange reloads peak, so a thread
// that loses to a higher value stops instead of lowering it.
void noteHeld(int64_t now) {
    int64_t peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

#ifdef KIV_ADDRESS_SANITIZER
void onHeapAllocate(const volatile void* /*block*/, size_t size) {
    if (!heapCounting.load(std::memory_order_relaxed)) return;
    heapAllocated.fetch_add(int64_t(size), std::memory_order_relaxed);
    // fetch_add gives the total before this block, so the size is added again. Taking 100 bytes,
    // then 50, freeing the 100 and taking 30 leaves a peak of 150 and 180 allocated.
    noteHeld(heapHeld.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size));
}

void onHeapFree(const volatile void* block) {
    if (!block || !heapCounting.load(std::memory_order_relaxed)) return;
    heapHeld.fetch_sub(int64_t(__sanitizer_get_allocated_size(block)), std::memory_order_relaxed);
}

// The hooks stay for the life of the program; they count only while a count runs.
bool installHeapHooks() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onHeapAllocate, onHeapFree) != 0;
    if (!installed) ADD_FAILURE() << "The sanitizer's allocator hooks could not be installed.";
    return installed;
}
#else
int64_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
}
#endif

}  // namespace

std::optional<size_t> peakHeapGrowth(const std::function<bool()>& work) {
    heapPeak = 0;
#ifdef KIV_ADDRESS_SANITIZER
    if (!installHeapHooks()) return std::nullopt;
    heapHeld = 0;
    heapCounting = true;
    const bool done = work();
    heapCounting = false;
#else
    const int64_t before = heapInUse();
    heapCounting = true;
    // Only what the samples catch counts: a rise that comes and goes between two of them leaves no
    // trace in the peak.
    std::thread sampler([before] {
        while (heapCounting.load(std::memory_order_relaxed)) {
            noteHeld(heapInUse() - before);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool done = work();
    heapCounting = false;
    sampler.join();
#endif
    if (!done) return std::nullopt;
    return size_t(std::max<int64_t>(heapPeak.load(), 0));
}

std::optional<size_t> heapAllocatedDuring(const std::function<bool()>& work) {
#ifdef KIV_ADDRESS_SANITIZER
    if (!installHeapHooks()) return std::nullopt;
    heapAllocated = 0;
    heapCounting = true;
    const bool done = work();
    heapCounting = false;
    if (!done) return std::nullopt;
    return size_t(heapAllocated.load());
#else
    (void)work;
    // Samples of the heap in use cannot tell freed blocks from ones never made, so there is no
    // answer and work is not run.
    return std::nullopt;
#endif
}

}  // namespace kiv::testsupport
