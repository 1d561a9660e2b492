// The operating system's text for an error number, thread-safe.
#pragma once

#include <string>

namespace tarvels {

// strerror_r text followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace tarvels
