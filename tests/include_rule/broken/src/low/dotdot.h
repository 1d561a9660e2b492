#pragma once

// Both compile (through src/low/.. in the include path), so both reach high.
#include <low/../high/high.h>
#include "low/../high/high.h"
