// The dispatcher's shared steps: name lookup, argument readers, the shell's rejection
// texts and the writing of replies.
#include "commands/dispatcher.h"

#include <algorithm>

#include "support/json.h"
#include "support/log.h"

namespace tarvels::commands {
namespace {

std::string wrong_type(const Json& value, std::string_view expected) {
    return "invalid type: " + std::string(json_type_name(value)) + ", expected " +
           std::string(expected);
}

}  // namespace

InvokeReply InvokeReply::rejected_with_text(std::string_view text) {
    // A text that is not valid UTF-8 is written with replacement characters rather than
    // lost: the page must get an answer either way.
    return {false, Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace)};
}

InvokeReply InvokeReply::rejected_with(const Json& value) {
    try {
        return {false, value.dump()};
    } catch (const std::exception& e) {
        return rejected_with_text(e.what());
    }
}

std::string not_found_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::string missing_state_text(std::string_view command) {
    return "state not managed for command `" + std::string(command) +
           "`: the application state is not in place";
}

ArgRead<std::string> read_text(const Json& value) {
    if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
    return value.get_ref<const std::string&>();
}

ArgRead<std::filesystem::path> read_path(const Json& value) {
    if (!value.is_string()) return std::unexpected(wrong_type(value, "a path as a string"));
    return std::filesystem::path(value.get_ref<const std::string&>());
}

ArgRead<bool> read_boolean(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean"));
    return value.get<bool>();
}

InvokeReply resolve_json(const Json& value) {
    try {
        return InvokeReply::resolved_with(value.dump());
    } catch (const std::exception& e) {
        return InvokeReply::rejected_with_text(e.what());
    }
}

namespace detail {

const Json* find_arg(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

InvokeReply reject_payload(BoxedPayload payload) {
    return InvokeReply::rejected_with(into_invoke_error(std::move(payload)));
}

InvokeReply escaped_exception_reply(std::string_view command, std::string_view what) {
    // Unwinding has freed what the command held: after a bad_alloc there is room again
    // for the log line and the reply.
    log_error("command failed with an exception",
              {{"command", std::string(command)}, {"exception", std::string(what)}});
    return reject_payload(std::make_unique<ErrorPayload>(to_error_payload(
        AppError::io("exception in command " + std::string(command) + ": " + std::string(what)))));
}

}  // namespace detail

bool invoke_handler(InvokeCall call, CommandTable table) {
    auto entry = std::find_if(table.begin(), table.end(),
                              [&](const CommandEntry& e) { return e.name == call.name; });
    if (entry == table.end()) return false;
    InvokeReply reply;
    try {
        reply = entry->wrapper(call);
    } catch (const std::exception& e) {
        // Wrappers built with run_command catch their own; this covers any other.
        reply = detail::escaped_exception_reply(call.name, e.what());
    } catch (...) {
        reply = detail::escaped_exception_reply(call.name, "an exception of unknown type");
    }
    if (call.reply) call.reply(std::move(reply));
    return true;
}

bool invoke_handler(InvokeCall call) {
    return invoke_handler(std::move(call), program_commands());
}

}  // namespace tarvels::commands
