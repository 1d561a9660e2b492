// The program's precompiled headers plus GoogleTest, shared by every test program.
#pragma once

#include "precompiled.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
