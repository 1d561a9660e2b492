// The page's side of the shell, without any window: the script that gives the page its
// entry point, the wire form of calls and replies, where a call goes, and the origin
// check. The GTK code in shell.cpp only moves text between WebKit and these functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "shell/app_config.h"

namespace tarvels::shell {

// Name of the script message handler the page posts to.
inline constexpr std::string_view kMessageHandler = "tarvels";

// The user script injected at document start into the top frame: defines
// window.__TARVELS_IPC__ = { invoke(name, args) -> Promise, listen(event, handler) ->
// Promise<unlisten> } and the functions through which the shell delivers events and late
// answers.
std::string_view bridge_script();

// The JavaScript function body the shell runs to deliver an event; it receives `event`
// (text) and `payload` (JSON text) as arguments.
std::string_view deliver_event_body();

// The JavaScript function body the shell runs to answer a call after its reply has left
// (a chooser's answer); it receives `id` (the call's id) and `reply` (the envelope, as
// reply_envelope writes it) as arguments.
std::string_view answer_body();

// One call as the page sends it: {"cmd": name, "args": {…}, "id": text}. The id, chosen
// by the page's script, names the call in a late answer; empty when the call has none.
struct BridgeCall {
    std::string name;
    nlohmann::ordered_json args;
    std::string id;
};
// Parses a call's text; refused with a plain text when it is not a call.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);

// The reply the page's script receives: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string reply_envelope(const commands::InvokeReply& reply);
// The reply of a call whose answer comes later, through answer_body: {"later":true}.
std::string later_envelope();

// True for a page of the app: a URI under tarvels://localhost/.
bool is_app_uri(std::string_view uri);

// Where a call goes.
enum class Route {
    Command,       // one of the program's commands (or not found): the dispatcher
    Facility,      // an allowed facility call that this shell carries out
    NotAvailable,  // allowed, but not carried out by this shell
    Refused,       // a facility call outside the allowed list
};
Route route_call(const AppContext& ctx, std::string_view name, std::string_view window_label);

// The shell's plain-text answers to facility calls.
std::string refused_call_text(std::string_view name);
std::string not_available_text(std::string_view name);
std::string foreign_origin_text(std::string_view name);

// Event names the page may listen to: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view event);

// The arguments of the script's own listen and unlisten calls: the event name (valid as
// above) and the listener id the listen call answered. Refused with the text the page
// receives.
std::expected<std::string, std::string> read_listen_event(const nlohmann::ordered_json& args);
std::expected<std::uint32_t, std::string> read_listener_id(const nlohmann::ordered_json& args);

}  // namespace tarvels::shell
