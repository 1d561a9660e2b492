// The Windows path grammar, as pure text rules. Used wherever text from another machine
// must be judged the same way on every platform (names inside a profile archive), and as
// the reference for the Windows rule of path containment.
#pragma once

#include <string_view>

namespace tarvels::windows_path {

// Windows containment: the root text is a prefix of the path text, ASCII letters A-Z
// compared without case, ending at a component boundary (equal texts, a root ending in a
// separator, or a separator right after the prefix). Both texts are UTF-8; '\' and '/'
// are separators.
bool starts_with_ci(std::string_view path, std::string_view root);

}  // namespace tarvels::windows_path
