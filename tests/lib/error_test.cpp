/*
 * Follows an AppError to the two places where it becomes text. For the interface, to_error_payload
 * chooses the French wording by variant and into_invoke_error turns the boxed payload into JSON;
 * display_text gives an English line instead. The two differ in what they reveal, since the
 * payload hides the technical detail of some variants. map_command_error joins a command's Result
 * to the first path by boxing its error.
 */
#include "lib/error.h"

#include <gtest/gtest.h>

namespace tarvels {
namespace {

// Returns the serialised text, so that key order, spacing and left-out keys are compared too,
// which a comparison of JSON values would not notice.
std::string payload_bytes(const AppError& e) {
    return into_invoke_error(std::make_unique<ErrorPayload>(to_error_payload(e))).dump();
}

TEST(ErrorPayload, EveryVariantGivesItsExactCompactJson) {
    struct Case {
        AppError error;
        std::string json;
    };
    // Most variants pass their own sentence on as the message. Database, io and serialization
    // replace it with a fixed one, so "database is locked" and its code 5 do not appear in the
    // JSON. Database and serialization are also the two marked as not recoverable. Process and
    // import have no suggested action, and the key is then absent rather than null.
    const Case cases[] = {
        {AppError::validation("V."),
         R"({"code":"VALIDATION_ERROR","title":"Configuration invalide","message":"V.","recoverable":true,"suggestedAction":"Corrigez les éléments signalés puis réessayez."})"},
        {AppError::path("P."),
         R"({"code":"UNSAFE_PATH","title":"Chemin refusé","message":"P.","recoverable":true,"suggestedAction":"Choisissez un chemin local explicitement approuvé."})"},
        {AppError::snapshot("S."),
         R"({"code":"SNAPSHOT_ERROR","title":"Sauvegarde impossible","message":"S.","recoverable":true,"suggestedAction":"Vérifiez l’espace disque et l’accès au dossier de données."})"},
        {AppError::transaction("T."),
         R"({"code":"TRANSACTION_ERROR","title":"Application interrompue","message":"T.","recoverable":true,"suggestedAction":"Ouvrez la récupération avant une nouvelle application."})"},
        {AppError::junction("J."),
         R"({"code":"JUNCTION_ERROR","title":"Pack visuel non appliqué","message":"J.","recoverable":true,"suggestedAction":"Vérifiez que le volume est NTFS et que FiveM est fermé."})"},
        {AppError::process("Pr."),
         R"({"code":"PROCESS_ERROR","title":"Processus indisponible","message":"Pr.","recoverable":true})"},
        {AppError::launch("L."),
         R"({"code":"LAUNCH_ERROR","title":"Lancement impossible","message":"L.","recoverable":true,"suggestedAction":"Vérifiez le chemin FiveM et utilisez le fallback affiché."})"},
        {AppError::database("database is locked", 5),
         R"({"code":"DATABASE_ERROR","title":"Données locales indisponibles","message":"La base locale n’a pas pu être utilisée.","recoverable":false,"suggestedAction":"Conservez les données et consultez les journaux locaux."})"},
        {AppError::import("I."),
         R"({"code":"IMPORT_ERROR","title":"Archive refusée","message":"I.","recoverable":true})"},
        {AppError::recovery("R."),
         R"({"code":"RECOVERY_REQUIRED","title":"Récupération nécessaire","message":"R.","recoverable":true,"suggestedAction":"Examinez le journal et restaurez l’état précédent."})"},
        {AppError::io("No such file or directory (os error 2)", 2),
         R"({"code":"IO_ERROR","title":"Accès disque impossible","message":"Une opération locale a échoué. Aucun fichier suivant n’a été modifié.","recoverable":true,"suggestedAction":"Vérifiez les permissions, l’espace disque et les fichiers ouverts."})"},
        {AppError::serialization("missing field `language`"),
         R"({"code":"SERIALIZATION_ERROR","title":"Données locales invalides","message":"Un manifeste local n’a pas pu être lu ou écrit.","recoverable":false,"suggestedAction":"Conservez le manifeste et ouvrez les journaux."})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payload_bytes(c.error), c.json) << debug_text(c.error);
    }
}

TEST(ErrorPayload, EmptySentenceStaysEmpty) {
    // An empty message is passed on as it is, with no default sentence put in its place.
    EXPECT_EQ(to_error_payload(AppError::validation("")).message, "");
}

TEST(ErrorPayload, InvalidUtf8MessageBecomesWriterText) {
    // The byte 0xFF cannot occur in UTF-8, so the payload cannot be written as JSON. The failure
    // does not escape as an exception: the caller gets a string with the writer's own complaint in
    // place of the usual object.
    auto rejected = into_invoke_error(
        std::make_unique<ErrorPayload>(to_error_payload(AppError::validation("\xff"))));
    ASSERT_TRUE(rejected.is_string());
    EXPECT_NE(rejected.get<std::string>().find("UTF-8"), std::string::npos);
}

TEST(ErrorDisplay, EnglishTextsForStartFailure) {
    // Here the detail is shown in full. The number 17 appears once because it is already part of
    // the text; the separate code is not appended.
    EXPECT_EQ(display_text(AppError::io("File exists (os error 17)", 17)),
              "I/O error: File exists (os error 17)");
    EXPECT_EQ(display_text(AppError::database("disk I/O error")), "Database error: disk I/O error");
    EXPECT_EQ(display_text(AppError::recovery("x")), "Recovery error: x");
}

TEST(MapCommandError, ReplyPassesAndErrorIsBoxed) {
    auto ok = map_command_error(Result<int>(7));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    auto bad = map_command_error(Result<int>(fail(AppError::process("x"))));
    ASSERT_FALSE(bad);
    // The error is held through a pointer, the same boxed form that into_invoke_error takes.
    EXPECT_EQ(bad.error()->code, "PROCESS_ERROR");
}

}  // namespace
}  // namespace tarvels
