#pragma once

// The shell may include anything.
#include <low/low.h>
#include "high/high.h"
