#pragma once
// A value or a typed error. Request reading keeps its error kinds apart (a decoding failure is
// described by its path, a validation error by its sentence).
#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

template <class T, class E>
using Outcome = foundation::Expected<T, E>;

}  // namespace kiv::exporter
