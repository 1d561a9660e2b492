#pragma once

// The shell may include anything.
#include "high/high.h"
#include <low/low.h>
