#include "kiv/exporter/support/exception_barrier.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <typeinfo>

namespace kiv::exporter {
namespace {

// The readable name of the exception being handled, e.g. "std::runtime_error".
std::string currentExceptionName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

}  // namespace

bool KIVExceptionBarrier::performBlock(const std::function<void()>& block, BarrierError* error) {
    try {
        block();
        return true;
    } catch (const std::bad_alloc&) {
        // Not a fault of the library: the request fails for want of memory, as the README says.
        throw;
    } catch (const std::exception& exception) {
        const char* reason = exception.what();
        if (error) error->description = reason && *reason ? std::string(reason) : currentExceptionName();
    } catch (...) {
        // Anything else thrown carries no reason; its type names it.
        if (error) error->description = currentExceptionName();
    }
    return false;
}

foundation::Status KIVExceptionBarrier::perform(const std::function<void()>& block) {
    BarrierError error;
    if (performBlock(block, &error)) return {};
    return foundation::Error{error.description};
}

}  // namespace kiv::exporter
