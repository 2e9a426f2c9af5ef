/*
 * Turns the addon's failures into what JavaScript sees: a fixed name for each status, and a full
 * sentence under the generic status for a caught exception.
 */
#include "addon_error.hpp"

#include <new>

namespace kiv::player_addon {

std::string_view statusName(ErrorStatus status) {
    switch (status) {
        case ErrorStatus::invalidArg:
            return "InvalidArg";
        case ErrorStatus::genericFailure:
            return "GenericFailure";
        case ErrorStatus::stringExpected:
            return "StringExpected";
        case ErrorStatus::numberExpected:
            return "NumberExpected";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "GenericFailure";
}

AddonError errorFromException(std::exception_ptr exception) {
    try {
        // Rethrowing lets the handlers sort by type; the pointer must not be null.
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
        return genericFailure("The native video addon ran out of memory.");
    } catch (const std::exception& failure) {
        // The full stop is added here: what() of "stoi" ends the message as "failed: stoi."
        return genericFailure(std::string("The native video addon failed: ") + failure.what() + ".");
    } catch (...) {
        return genericFailure("The native video addon failed.");
    }
}

}  // namespace kiv::player_addon
