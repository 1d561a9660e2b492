#pragma once

// Includes the rule allows: a system header, and the module high links, in either form.
#include <vector>

#include <low/low.h>
#include "low/low.h"
