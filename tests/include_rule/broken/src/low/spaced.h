#pragma once

// The preprocessor takes both lines, so the rule must read them as they stand.
// clang-format off
#  include "high/high.h"
  # include "high/high.h"
// clang-format on
