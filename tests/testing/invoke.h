// Calls a command through the program's own table, as the shell does.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"

namespace tarvels::testing {

// The reply of a handled call; nullopt (and a test failure) when the name is not handled.
inline std::optional<commands::InvokeReply> invoke_command(const AppState* state, std::string name,
                                                           commands::Json args) {
    std::optional<commands::InvokeReply> got;
    commands::InvokeCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.state = state;
    c.reply = [&](commands::InvokeReply r) { got = std::move(r); };
    EXPECT_TRUE(commands::invoke_handler(std::move(c)));
    return got;
}

}  // namespace tarvels::testing
