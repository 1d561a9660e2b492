// The command dispatcher: every named call of the page goes through `invoke_handler`, which
// finds the command in a table, reads its arguments by key and type, runs its body on the
// calling thread and answers the call. Nothing here knows about the window or WebKit.
//
// Adding a command takes two steps (see command_table.cpp and settings_commands.cpp):
//
//     // 1. the wrapper: name, the body, then its arguments in the order it takes them
//     InvokeReply invoke_delete_profile(const InvokeCall& call) {
//         return run_command(call, "delete_profile",
//                            [](const AppState& s, std::string id) {
//                                return map_command_error(delete_profile(s, id));
//                            },
//                            text("profileId"));
//     }
//     // 2. its entry in its module's list of entries
//     {"delete_profile", invoke_delete_profile},
//
// The body's parameters say what it receives: its own copy of the state, made for this call,
// when its first parameter is `const AppState&`, the shell's handle too when it starts with
// `AppHandle&`. It returns std::expected<R, BoxedPayload> (map_command_error does the
// conversion), or a plain R when it cannot fail: R = void resolves with null,
// R = nlohmann::ordered_json is sent as it is, any other R is written by a
// `to_reply_json(const R&)` found next to R.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/app_state.h"
#include "lib/error.h"

namespace tarvels::commands {

using Json = nlohmann::ordered_json;

// What the shell gives a command besides its arguments: the way to send events to the
// page (`launch_profile` and `bootstrap` take it, for the session watcher).
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Sends `event` with a JSON payload to every listener of the page. Callable from any
    // thread; the shell posts it to its main loop.
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

// The answer to a call: resolved with a JSON value, or rejected with a JSON value (the
// error payload object, or a plain text as a JSON string). `json` is already written as
// compact JSON text, so the shell only wraps it.
struct InvokeReply {
    bool ok = false;
    std::string json;

    static InvokeReply resolved_with(std::string json_text) { return {true, std::move(json_text)}; }
    // A plain-text rejection (the shell's own texts).
    static InvokeReply rejected_with_text(std::string_view text);
    // A rejection with a JSON value (an error payload object).
    static InvokeReply rejected_with(const Json& value);
    bool operator==(const InvokeReply&) const = default;
};

// One call of the page, as the shell hands it over.
struct InvokeCall {
    std::string name;
    Json args = Json::object();
    // The managed application state; null until start-up has placed it.
    const AppState* state = nullptr;
    AppHandle* app = nullptr;
    // The reply channel; called exactly once for a handled call.
    std::function<void(InvokeReply)> reply;
};

using CommandWrapper = InvokeReply (*)(const InvokeCall& call);

struct CommandEntry {
    std::string_view name;
    CommandWrapper wrapper;
};
using CommandTable = std::span<const CommandEntry>;

// The program's commands (command_table.cpp).
CommandTable program_commands();

// Dispatches one call through `table` (the program's table unless a test gives another).
// Returns false, without touching the reply channel, when no entry has exactly this name;
// otherwise answers the call and returns true.
bool invoke_handler(InvokeCall call, CommandTable table);
bool invoke_handler(InvokeCall call);

// The shell's own rejection texts.
std::string not_found_text(std::string_view command);
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
std::string missing_state_text(std::string_view command);

// ---- argument readers ----

// Reads one argument from a JSON value: the value or the reading error.
template <class T>
using ArgRead = std::expected<T, std::string>;

template <class T>
struct Arg {
    using type = T;
    std::string_view key;
    ArgRead<T> (*read)(const Json& value);
};

ArgRead<std::string> read_text(const Json& value);
ArgRead<std::filesystem::path> read_path(const Json& value);
ArgRead<bool> read_boolean(const Json& value);

// A JSON string.
inline Arg<std::string> text(std::string_view key) {
    return {key, read_text};
}
// A JSON string taken as a path without any change.
inline Arg<std::filesystem::path> path(std::string_view key) {
    return {key, read_path};
}
// JSON true or false.
inline Arg<bool> boolean(std::string_view key) {
    return {key, read_boolean};
}
// A record read by its own rules: `read` returns the record or the reading error.
template <class T>
Arg<T> record(std::string_view key, ArgRead<T> (*read)(const Json& value)) {
    return {key, read};
}

// ---- the wrapper every command shares ----

// Writes a successful reply; a value that cannot be written as JSON rejects the call
// with the writer's text. The shell answers its own facilities' calls with it too.
InvokeReply resolve_json(const Json& value);

namespace detail {

// The argument value under `key`; nullptr when absent. `args` that is not an object has
// no keys.
const Json* find_arg(const Json& args, std::string_view key);

InvokeReply reject_payload(BoxedPayload payload);

// The answer to a call whose command let an exception escape (std::bad_alloc, or any
// library's own): logged as an error, and rejected with the Io payload, so that the page
// shows a plain French message and the program goes on with the next call.
InvokeReply escaped_exception_reply(std::string_view command, std::string_view what);

template <class R>
InvokeReply resolve_value(const R& value) {
    if constexpr (std::is_same_v<R, Json>) {
        return resolve_json(value);
    } else {
        Json json;
        try {
            json = to_reply_json(value);
        } catch (const std::exception& e) {
            return InvokeReply::rejected_with_text(e.what());
        }
        return resolve_json(json);
    }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// A body returns std::expected<R, BoxedPayload>, or a plain value when it cannot fail.
template <class Result>
InvokeReply answer(Result result) {
    if constexpr (is_expected<Result>::value) {
        if (!result) return reject_payload(std::move(result.error()));
        if constexpr (std::is_void_v<typename Result::value_type>) {
            return resolve_json(Json(nullptr));
        } else {
            return resolve_value(*result);
        }
    } else {
        return resolve_value(result);
    }
}

}  // namespace detail

namespace detail {

template <class Body, class... A>
InvokeReply run_unguarded(const InvokeCall& call, std::string_view command, Body& body,
                          A&... args) {
    constexpr bool kWithApp =
        std::invocable<Body, AppHandle&, const AppState&, typename A::type...>;
    constexpr bool kWithState = std::invocable<Body, const AppState&, typename A::type...>;
    constexpr bool kPlain = std::invocable<Body, typename A::type...>;
    static_assert(kWithApp || kWithState || kPlain,
                  "the body's parameters do not match the arguments read");

    if constexpr (kWithApp || kWithState) {
        if (call.state == nullptr) {
            return InvokeReply::rejected_with_text(missing_state_text(command));
        }
    }
    if constexpr (kWithApp) {
        if (call.app == nullptr) {
            return InvokeReply::rejected_with_text(missing_state_text(command));
        }
    }

    std::tuple<typename A::type...> values;
    std::string failure;
    // Left to right; the fold stops at the first failure.
    bool all_read = [&]<std::size_t... I>(std::index_sequence<I...>) {
        [[maybe_unused]] auto read_one = [&](auto& out, const auto& arg) {
            const Json* value = detail::find_arg(call.args, arg.key);
            if (value == nullptr) {
                failure = invalid_args_text(command, arg.key, "missing required key");
                return false;
            }
            auto read = arg.read(*value);
            if (!read) {
                failure = invalid_args_text(command, arg.key, read.error());
                return false;
            }
            out = std::move(*read);
            return true;
        };
        return (read_one(std::get<I>(values), args) && ...);
    }
    (std::index_sequence_for<A...>{});
    if (!all_read) return InvokeReply::rejected_with_text(failure);

    return std::apply(
        [&](auto&&... v) {
            if constexpr (kWithApp) {
                const AppState own = clone_app_state(*call.state);
                return detail::answer(body(*call.app, own, std::move(v)...));
            } else if constexpr (kWithState) {
                const AppState own = clone_app_state(*call.state);
                return detail::answer(body(own, std::move(v)...));
            } else {
                return detail::answer(body(std::move(v)...));
            }
        },
        values);
}

}  // namespace detail

// Reads `args` in order and stops at the first that is missing or of another type; then
// calls `body` and writes its answer. What the body receives besides the argument values
// follows from its parameters: (values...), (const AppState&, values...), or
// (AppHandle&, const AppState&, values...); the state is a copy of the managed one, made for
// this call alone. An exception escaping any of it becomes an error reply
// (detail::escaped_exception_reply): a command never ends the program.
template <class Body, class... A>
InvokeReply run_command(const InvokeCall& call, std::string_view command, Body&& body, A... args) {
    try {
        return detail::run_unguarded(call, command, body, args...);
    } catch (const std::exception& e) {
        return detail::escaped_exception_reply(command, e.what());
    } catch (...) {
        return detail::escaped_exception_reply(command, "an exception of unknown type");
    }
}

}  // namespace tarvels::commands
