// The one error type of the back end, and the structured payload a failed command
// hands to the page. Errors are values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvels {

namespace platform {
struct SysError;
}

// Variants in their fixed order. The first nine and Recovery carry one French sentence
// for the user; Database, Io and Serialization wrap a lower layer's error, whose text
// and code are kept for the log only and never reach the page.
enum class ErrorKind {
    Validation,
    Path,
    Snapshot,
    Transaction,
    Junction,
    Process,
    Launch,
    Database,
    Import,
    Recovery,
    Io,
    Serialization,
};

struct AppError {
    ErrorKind kind;
    // The French sentence of a text variant, or the wrapped error's own text.
    std::string text;
    // The wrapped error's code (errno, SQLite result code), 0 when none.
    int code = 0;
    // The advice the page shows in place of its variant's usual one, when this error's way
    // on differs (a restore that stopped leaves the keep, not a restore, as the way on).
    // Empty: the variant's advice. Points at a constant with static storage.
    std::string_view suggested_action = {};

    static AppError validation(std::string s) { return {ErrorKind::Validation, std::move(s)}; }
    static AppError path(std::string s) { return {ErrorKind::Path, std::move(s)}; }
    static AppError snapshot(std::string s) { return {ErrorKind::Snapshot, std::move(s)}; }
    static AppError transaction(std::string s) { return {ErrorKind::Transaction, std::move(s)}; }
    static AppError junction(std::string s) { return {ErrorKind::Junction, std::move(s)}; }
    static AppError process(std::string s) { return {ErrorKind::Process, std::move(s)}; }
    static AppError launch(std::string s) { return {ErrorKind::Launch, std::move(s)}; }
    static AppError import(std::string s) { return {ErrorKind::Import, std::move(s)}; }
    static AppError recovery(std::string s) { return {ErrorKind::Recovery, std::move(s)}; }
    // A Recovery error whose advice is `advice` rather than the variant's.
    static AppError recovery(std::string s, std::string_view advice) {
        return {ErrorKind::Recovery, std::move(s), 0, advice};
    }
    static AppError database(std::string cause, int code = 0) {
        return {ErrorKind::Database, std::move(cause), code};
    }
    static AppError io(std::string cause, int code = 0) {
        return {ErrorKind::Io, std::move(cause), code};
    }
    static AppError serialization(std::string cause) {
        return {ErrorKind::Serialization, std::move(cause)};
    }

    bool operator==(const AppError&) const = default;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) {
    return std::unexpected(std::move(e));
}

// The one step from a failed system call to the application's error: Io, with the call, its
// path and the system's text, and errno as the code.
AppError io_error(const platform::SysError& e);

// Variant name, e.g. "Validation".
std::string_view error_kind_name(ErrorKind kind);
// English display text ("Validation failed: …"), used only for a failed start.
std::string display_text(const AppError& error);
// Debug form: the variant's name and its content, for logs and test failures.
std::string debug_text(const AppError& error);

struct ErrorPayload {
    std::string code;
    std::string title;
    std::string message;
    bool recoverable = true;
    std::map<std::string, std::string> details;  // never filled by the program
    std::optional<std::string> suggested_action;
};

ErrorPayload to_error_payload(const AppError& error);
// Compact JSON object: code, title, message, recoverable, then details and
// suggestedAction only when present.
nlohmann::ordered_json error_payload_json(const ErrorPayload& payload);

using BoxedPayload = std::unique_ptr<ErrorPayload>;

// The last step of every command body: a reply passes through, an error becomes
// its heap-held payload.
template <class T>
std::expected<T, BoxedPayload> map_command_error(Result<T> result) {
    if (result) return std::move(*result);
    return std::unexpected(std::make_unique<ErrorPayload>(to_error_payload(result.error())));
}
inline std::expected<void, BoxedPayload> map_command_error(Status result) {
    if (result) return {};
    return std::unexpected(std::make_unique<ErrorPayload>(to_error_payload(result.error())));
}

// The rejection value of a failed call: the payload object, or the writer's error text
// as a JSON string should writing fail.
nlohmann::ordered_json into_invoke_error(BoxedPayload payload);

}  // namespace tarvels
