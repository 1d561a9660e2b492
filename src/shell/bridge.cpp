// The bridge's wire form and routing.
#include "shell/bridge.h"

#include <algorithm>

#include "support/json.h"

namespace tarvels::shell {
namespace {

// Replies travel as JSON text and are parsed by the page's own script: JavaScriptCore
// values would lose the key order, and WebKit's own error reply would turn an error
// payload into an Error object.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__TARVELS_IPC__) return;
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tarvels;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var listeners = new Map();
  // Calls waiting for their answer, by id. An answer that waits on the player (a chooser)
  // comes later through __TARVELS_ANSWER__; the reply then only says so. The page's own
  // token keeps an answer meant for an earlier load of the page from a call of this one.
  var waiting = new Map();
  var page = Math.random().toString(36).slice(2);
  var calls = 0;

  function settle(id, envelope) {
    var call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    if (envelope.ok) call.resolve(envelope.value);
    else call.reject(envelope.error);
  }

  function invoke(name, args) {
    var id = page + ":" + ++calls;
    var text;
    try {
      text = stringify({ cmd: String(name), args: args === undefined ? {} : args, id: id });
    } catch (e) {
      return Promise.reject(e);
    }
    return new Promise(function (resolve, reject) {
      waiting.set(id, { resolve: resolve, reject: reject });
      post(text).then(function (reply) {
        var envelope = parse(reply);
        if (envelope.later !== true) settle(id, envelope);
      }).catch(function (e) {
        if (waiting.delete(id)) reject(e);
      });
    });
  }

  function answer(id, replyText) {
    settle(id, parse(replyText));
  }

  function listen(event, callback) {
    if (typeof callback !== "function") {
      return Promise.reject("listen needs a function");
    }
    return invoke("plugin:event|listen", { event: event }).then(function (id) {
      listeners.set(id, { event: String(event), callback: callback });
      return function unlisten() {
        if (!listeners.delete(id)) return;
        invoke("plugin:event|unlisten", { event: String(event), eventId: id })
            .catch(function () {});
      };
    });
  }

  function deliver(event, payloadText) {
    var payload = parse(payloadText);
    listeners.forEach(function (listener, id) {
      if (listener.event !== event) return;
      try {
        listener.callback({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__TARVELS_IPC__",
      Object.assign({ value: Object.freeze({ invoke: invoke, listen: listen }) }, fixed));
  Object.defineProperty(window, "__TARVELS_DELIVER__", Object.assign({ value: deliver }, fixed));
  Object.defineProperty(window, "__TARVELS_ANSWER__", Object.assign({ value: answer }, fixed));
})();
)JS";

// A function body, not a full script: whoever runs it must supply `event` and `payload` as
// arguments. `payload` has to be JSON text, since the page parses it. The guard covers a page
// where the bridge was not installed, such as one without the message handler.
constexpr std::string_view kDeliverBody =
    "if (window.__TARVELS_DELIVER__) window.__TARVELS_DELIVER__(event, payload);";

// Expects `id` as sent with the call and `reply` as the text of a full envelope. The page drops an
// answer whose id is not waiting, so a second answer, or one meant for an earlier load of the
// page, has no effect.
constexpr std::string_view kAnswerBody =
    "if (window.__TARVELS_ANSWER__) window.__TARVELS_ANSWER__(id, reply);";

// Being listed here is not enough to run: route_call asks the allowed list first. A call added
// here therefore has to be in that list as well, and needs code that carries it out.
constexpr std::string_view kCarriedOut[] = {kDialogOpen,         kDialogSave,     kEventListen,
                                            kEventUnlisten,      kWindowMinimize, kWindowClose,
                                            kWindowStartDragging};

}  // namespace

std::string_view bridge_script() {
    return kBridgeScript;
}

std::string_view deliver_event_body() {
    return kDeliverBody;
}

std::string_view answer_body() {
    return kAnswerBody;
}

// Accepts what `invoke` in the script posts. For {"cmd":"x"} the name is "x", the arguments are an
// empty object and the id keeps its default. Keys other than cmd, args and id are ignored.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected("invalid call: " + parsed.error());
    nlohmann::ordered_json& v = *parsed;
    if (!v.is_object()) return std::unexpected("invalid call: not an object");
    auto cmd = v.find("cmd");
    // The end test must come first, because the iterator of a missing key cannot be dereferenced.
    if (cmd == v.end() || !cmd->is_string()) {
        return std::unexpected("invalid call: no command name");
    }
    BridgeCall call;
    call.name = cmd->get<std::string>();
    auto args = v.find("args");
    // Only an absent key is replaced by an empty object. A null or an array is passed on as it is,
    // so the readers of arguments have to cope with it. Moving the value out leaves the key in
    // place and does not disturb the search for `id` below.
    call.args = args == v.end() ? nlohmann::ordered_json::object() : std::move(*args);
    auto id = v.find("id");
    if (id != v.end()) {
        // A call without an id is accepted, but an id of another type is refused, since the page
        // finds its waiting call by the text of the id.
        if (!id->is_string()) return std::unexpected("invalid call: the call id is not a text");
        call.id = id->get<std::string>();
    }
    return call;
}

// On this reply the page keeps the promise waiting under its id. It settles only when answer_body
// is run with that same id and a real envelope, so each call answered this way needs that second
// step.
std::string later_envelope() {
    return R"({"later":true})";
}

// An ok reply with the JSON [1] becomes {"ok":true,"value":[1]}; a failed one carries its JSON
// under `error`, and the page rejects the promise with that value. The text is inserted unchecked,
// so reply.json must be one complete JSON value: an empty one would make the page's parse throw.
std::string reply_envelope(const commands::InvokeReply& reply) {
    // reply.json is already compact JSON text; wrapping it keeps its key order.
    std::string out = reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    out += reply.json;
    out += '}';
    return out;
}

// The slash that ends the base URI is part of the test. Without it, a longer host name that merely
// begins with "localhost" would pass too. The bare origin without the slash is not accepted.
bool is_app_uri(std::string_view uri) {
    return uri.starts_with(kAppBaseUri);
}

// A name without the "plugin:" prefix goes to the commands, and the window label plays no part in
// that. From `main`, "plugin:window|close" is a Facility and "plugin:app|name" is NotAvailable;
// from another window both are Refused.
Route route_call(const AppContext& ctx, std::string_view name, std::string_view window_label) {
    if (!name.starts_with("plugin:")) return Route::Command;
    // Permission is settled before asking whether the call is carried out, so a caller that may
    // not use a call learns nothing about its support.
    if (!ctx.call_allowed(name, window_label)) return Route::Refused;
    bool carried =
        std::find(std::begin(kCarriedOut), std::end(kCarriedOut), name) != std::end(kCarriedOut);
    return carried ? Route::Facility : Route::NotAvailable;
}

// One text for both causes of a refusal, a call outside the list and a window other than `main`,
// as call_allowed does not tell them apart.
std::string refused_call_text(std::string_view name) {
    return std::string(name) + " not allowed: the call is not in the allowed list of window main";
}

std::string not_available_text(std::string_view name) {
    return std::string(name) + " is not available here";
}

std::string foreign_origin_text(std::string_view name) {
    return "call " + std::string(name) + " refused: the page is not the app's own page";
}

// "a:b/c-1" is valid, "a b" and "é" are not. The explicit ranges keep the test to ASCII and
// independent of the locale, and bytes above 127 fail it whether char is signed or not.
bool is_valid_event_name(std::string_view event) {
    // Needed because all_of is true for an empty range.
    if (event.empty()) return false;
    return std::all_of(event.begin(), event.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::expected<std::string, std::string> read_listen_event(const nlohmann::ordered_json& args) {
    const nlohmann::ordered_json* event = commands::detail::find_arg(args, "event");
    // The order matters: the pointer is null when the argument is missing, and get_ref throws on a
    // value that is not a string, so both tests have to come before the name is read.
    if (event == nullptr || !event->is_string() ||
        !is_valid_event_name(event->get_ref<const std::string&>())) {
        return std::unexpected(commands::invalid_args_text(
            kEventListen, "event",
            "expected an event name of letters, digits, '-', '/', ':', '_'"));
    }
    return event->get<std::string>();
}

std::expected<std::uint32_t, std::string> read_listener_id(const nlohmann::ordered_json& args) {
    const nlohmann::ordered_json* id = commands::detail::find_arg(args, "eventId");
    // The JSON parser stores a non-negative integer as unsigned, so 7 passes, while -1, 7.0 and
    // "7" are refused with the same message as a missing id.
    if (id == nullptr || !id->is_number_unsigned()) {
        return std::unexpected(
            commands::invalid_args_text(kEventUnlisten, "eventId", "expected a listener id"));
    }
    return id->get<std::uint32_t>();
}

}  // namespace tarvels::shell
