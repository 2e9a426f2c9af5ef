#pragma once
// Makes one allocation of the calling thread fail, to show that code which runs out of memory leaves
// its state as it was. Only test programs that link kiv::testsupport_allocation have it: that library
// replaces the global operator new and delete, which otherwise take memory as usual.
#include <cstddef>
#include <functional>

namespace kiv::testsupport {

// For n = 1, 2, …: runs `operation` with the calling thread's nth allocation of at least `atLeast`
// bytes failing (std::bad_alloc), then `check` with allocations working again, told whether the
// operation threw and whether it met the failure at all. Ends after the first run that made fewer
// than n such allocations, so that each of them has failed once. Returns the number of runs that met
// the failure. Other threads allocate as usual meanwhile. With `onward`, every allocation of at least
// `atLeast` bytes after the nth fails too, as when the memory has run out for good.
//
// A size leaves out the small allocations that libraries make where nothing can throw (a JSON
// document allocates as it is destroyed): with large values in its input, what an operation copies of
// them is what runs out, as it does when memory runs short.
std::size_t eachAllocationFailing(const std::function<void()>& operation,
                                  const std::function<void(bool threw, bool failed)>& check,
                                  std::size_t atLeast = 0, bool onward = false);

}  // namespace kiv::testsupport
