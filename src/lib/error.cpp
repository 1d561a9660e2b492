// The error table: codes, French titles, messages and suggested actions.
#include "lib/error.h"

#include <array>

#include "platform/platform.h"

namespace tarvels {
namespace {

// One row holds what a single ErrorKind shows and to whom: name and display_prefix feed the log
// and start-up texts, the other fields feed the payload for the page. The views point at string
// literals, so rows can be handed out by reference.
struct Row {
    std::string_view name;
    std::string_view display_prefix;
    std::string_view code;
    std::string_view title;
    std::string_view fixed_message;  // empty: the variant's own sentence
    std::string_view suggested;      // empty: absent
    bool recoverable;
};

// Rows stand in the order of ErrorKind, because row() uses the enumerator's value as the index: Io
// is 10 and must stay the eleventh row. Inserting or moving a variant means doing the same here,
// or errors take on another kind's code and advice.
constexpr std::array<Row, 12> kRows{{
    {"Validation", "Validation failed: ", "VALIDATION_ERROR", "Configuration invalide", "",
     "Corrigez les éléments signalés puis réessayez.", true},
    {"Path", "Unsafe path: ", "UNSAFE_PATH", "Chemin refusé", "",
     "Choisissez un chemin local explicitement approuvé.", true},
    {"Snapshot", "Snapshot error: ", "SNAPSHOT_ERROR", "Sauvegarde impossible", "",
     "Vérifiez l’espace disque et l’accès au dossier de données.", true},
    {"Transaction", "Transaction error: ", "TRANSACTION_ERROR", "Application interrompue", "",
     "Ouvrez la récupération avant une nouvelle application.", true},
    {"Junction", "Junction error: ", "JUNCTION_ERROR", "Pack visuel non appliqué", "",
     "Vérifiez que le volume est NTFS et que FiveM est fermé.", true},
    {"Process", "Process error: ", "PROCESS_ERROR", "Processus indisponible", "", "", true},
    {"Launch", "Launch error: ", "LAUNCH_ERROR", "Lancement impossible", "",
     "Vérifiez le chemin FiveM et utilisez le fallback affiché.", true},
    {"Database", "Database error: ", "DATABASE_ERROR", "Données locales indisponibles",
     "La base locale n’a pas pu être utilisée.",
     "Conservez les données et consultez les journaux locaux.", false},
    {"Import", "Import error: ", "IMPORT_ERROR", "Archive refusée", "", "", true},
    {"Recovery", "Recovery error: ", "RECOVERY_REQUIRED", "Récupération nécessaire", "",
     "Examinez le journal et restaurez l’état précédent.", true},
    {"Io", "I/O error: ", "IO_ERROR", "Accès disque impossible",
     "Une opération locale a échoué. Aucun fichier suivant n’a été modifié.",
     "Vérifiez les permissions, l’espace disque et les fichiers ouverts.", true},
    {"Serialization", "Serialization error: ", "SERIALIZATION_ERROR", "Données locales invalides",
     "Un manifeste local n’a pas pu être lu ou écrit.",
     "Conservez le manifeste et ouvrez les journaux.", false},
}};

// at() throws std::out_of_range for a value beyond the table instead of reading past it.
const Row& row(ErrorKind kind) {
    return kRows.at(static_cast<std::size_t>(kind));
}

}  // namespace

// The system's text kept here appears in display_text and debug_text, while to_error_payload puts
// the Io row's fixed sentence in its place.
AppError io_error(const platform::SysError& e) {
    return AppError::io(e.text(), e.err);
}

std::string_view error_kind_name(ErrorKind kind) {
    return row(kind).name;
}

// The error's own text is used even for kinds with a fixed message, so a Path error holding "x"
// reads "Unsafe path: x".
std::string display_text(const AppError& error) {
    return std::string(row(error.kind).display_prefix) + error.text;
}

std::string debug_text(const AppError& error) {
    std::string out = std::string(row(error.kind).name) + "(" + error.text;
    // Code 0 means no wrapped code and is left out: an Io error "open" with code 2 gives "Io(open,
    // code 2)", with 0 just "Io(open)".
    if (error.code != 0) out += ", code " + std::to_string(error.code);
    return out + ")";
}

ErrorPayload to_error_payload(const AppError& error) {
    const Row& r = row(error.kind);
    ErrorPayload p;
    p.code = r.code;
    p.title = r.title;
    // A fixed message replaces the wrapped text for Database, Io and Serialization; other kinds
    // show their own sentence.
    p.message = r.fixed_message.empty() ? error.text : std::string(r.fixed_message);
    p.recoverable = r.recoverable;
    // The error's own advice wins over the row's. With neither, as for a plain Process or Import
    // error, the field stays unset and the JSON has no suggestedAction.
    if (!error.suggested_action.empty()) {
        p.suggested_action = std::string(error.suggested_action);
    } else if (!r.suggested.empty()) {
        p.suggested_action = std::string(r.suggested);
    }
    return p;
}

nlohmann::ordered_json error_payload_json(const ErrorPayload& payload) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys on output.
    nlohmann::ordered_json j;
    j["code"] = payload.code;
    j["title"] = payload.title;
    j["message"] = payload.message;
    j["recoverable"] = payload.recoverable;
    if (!payload.details.empty()) {
        nlohmann::ordered_json d = nlohmann::ordered_json::object();
        for (const auto& [k, v] : payload.details) d[k] = v;
        j["details"] = std::move(d);
    }
    if (payload.suggested_action) j["suggestedAction"] = *payload.suggested_action;
    return j;
}

// The payload must not be null, as it is dereferenced unchecked.
nlohmann::ordered_json into_invoke_error(BoxedPayload payload) {
    try {
        nlohmann::ordered_json j = error_payload_json(*payload);
        (void)j.dump();  // a text that is not valid UTF-8 fails here, not later in the bridge
        return j;
    } catch (const std::exception& e) {
        return nlohmann::ordered_json(std::string(e.what()));
    }
}

}  // namespace tarvels
