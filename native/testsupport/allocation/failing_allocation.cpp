// The global operator new and delete of the test programs that link kiv::testsupport_allocation:
// malloc and free, but the allocation a test has picked on a thread fails.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "kiv/testsupport/failing_allocation.hpp"

namespace {

// The allocations of this thread (of at least gAtLeast bytes) left until the one that fails; 0:
// none fails.
thread_local std::size_t gCountdown = 0;
// Allocations smaller than this many bytes are neither counted nor failed.
thread_local std::size_t gAtLeast = 0;
// Set once the picked allocation has failed, and kept until the next run clears it, so it is known
// even when the operation swallows the failure.
thread_local bool gFailed = false;
thread_local bool gOnward = false;  // every later allocation fails too

// Counts down on each allocation that is large enough: with a countdown of 3 the first two pass (3
// to 2, 2 to 1) and the third reaches 0 and fails. At 0 the count is spent, so later ones pass
// unless gOnward is set.
bool failsNow(std::size_t size) {
    if (size < gAtLeast) return false;
    if (gFailed && gOnward) return true;
    if (gCountdown == 0 || --gCountdown > 0) return false;
    gFailed = true;
    return true;
}

void* allocate(std::size_t size) {
    if (failsNow(size)) throw std::bad_alloc();
    // malloc may return null for zero bytes, but operator new must return a non-null pointer, so
    // one byte is asked for.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (failsNow(size)) throw std::bad_alloc();
    void* memory = nullptr;
    // posix_memalign refuses an alignment below the size of a pointer, so a smaller one is raised:
    // 4 becomes 8 where pointers have 8 bytes.
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (::posix_memalign(&memory, align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
    return memory;
}

}  // namespace

namespace kiv::testsupport {

// Runs the operation again and again, failing its 1st, 2nd, 3rd allocation and so on, until a run
// ends without reaching the picked one. With two allocations that count, runs 1 and 2 fail, run 3
// does not, and 2 is returned. The operation must be repeatable, and only allocations on the
// calling thread count.
std::size_t eachAllocationFailing(const std::function<void()>& operation,
                                  const std::function<void(bool threw, bool failed)>& check,
                                  std::size_t atLeast, bool onward) {
    for (std::size_t n = 1;; ++n) {
        bool threw = false;
        gFailed = false;
        gAtLeast = atLeast;
        gOnward = onward;
        gCountdown = n;
        try {
            operation();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // Disarmed before the check, whose own allocations would otherwise use up a leftover
        // countdown or, with onward, fail too.
        gCountdown = 0;
        gOnward = false;
        const bool failed = gFailed;
        // The two flags can differ: an operation that handles the failure itself gives failed
        // without threw. The last run, where nothing was failed, is checked as well.
        check(threw, failed);
        if (!failed) return n - 1;
    }
}

}  // namespace kiv::testsupport

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// Goes through the same count as the throwing form, so a picked failure shows up here as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Memory from both malloc and posix_memalign is released with free, so every form of delete does
// the same and ignores size and alignment.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
