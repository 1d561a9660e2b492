// Unwrapping results in tests: a failure where success was expected (or the reverse)
// throws, and gtest reports the error's debug text.
#pragma once

#include <ostream>
#include <stdexcept>
#include <utility>

#include "lib/error.h"

namespace tarvels {
// Lets gtest show an error as its kind and text.
inline void PrintTo(const AppError& e, std::ostream* os) {
    *os << debug_text(e);
}
}  // namespace tarvels

namespace tarvels::testing {

template <class T>
T ok(Result<T> result) {
    if (!result) throw std::runtime_error(debug_text(result.error()));
    return std::move(*result);
}
inline void ok(Status status) {
    if (!status) throw std::runtime_error(debug_text(status.error()));
}

// The error of a result that must have failed.
template <class R>
AppError err(const R& result) {
    if (result) throw std::runtime_error("expected a failure, got success");
    return result.error();
}

}  // namespace tarvels::testing
