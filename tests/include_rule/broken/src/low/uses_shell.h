#pragma once

#include "shell/bridge.h"
