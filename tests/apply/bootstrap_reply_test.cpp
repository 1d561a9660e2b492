// The start-up report's reply text, pinned byte for byte on a small installation: profiles
// of every kind (favourite, server target, pure mode and game build, used, with a captured,
// an imported, a disabled or no component), assigned and unassigned visual packs with the
// native pack, and an applied transaction in the recovery list. Ids, times and the test's
// own folder change from run to run and are replaced by tokens; the discovery report
// depends on the machine's environment and is compared with its own reply instead.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "apply/apply.h"
#include "apply/bootstrap.h"
#include "apply_fixture.h"
#include "components/components.h"
#include "profiles/profile_store.h"

namespace tarvels {
namespace {

using namespace applytest;

// The reply text exactly as the dispatcher hands it to the page.
std::string bootstrap_reply_text(const World& w) {
    std::optional<commands::InvokeReply> reply;
    commands::InvokeCall c;
    c.name = "bootstrap";
    c.args = Json::object();
    c.state = &w.state;
    c.reply = [&](commands::InvokeReply r) { reply = std::move(r); };
    if (!commands::invoke_handler(std::move(c)) || !reply || !reply->ok) {
        throw std::runtime_error("bootstrap failed");
    }
    return reply->json;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The test folder becomes <tmp>, each id <idN> by order of first appearance, each time
// <time>.
std::string tokenized(std::string text, const fs::path& tmp) {
    text = replace_all(text, fs::canonical(tmp).string(), "<tmp>");
    text = replace_all(text, tmp.string(), "<tmp>");
    static const std::regex uuid(
        "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::map<std::string, std::string> ids;
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        auto [slot, fresh] = ids.try_emplace(it->str(), "");
        if (fresh) slot->second = "<id" + std::to_string(ids.size()) + ">";
        out += slot->second;
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    static const std::regex time(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    return std::regex_replace(out, time, "<time>");
}

// Line breaks are only there for reading: the reply holds none.
constexpr std::string_view kPinnedReply = R"(
{"version":"0.1.0","platform":"windows","windowsSupported":true,
"settings":{"setupComplete":false,"fivemExecutable":"<tmp>/Game/FiveM.exe",
"fivemDataDirectory":"<tmp>/FiveM","gtaDirectory":null,"visualPackRoot":"<tmp>/packs",
"language":"fr","cachePolicy":"prompt_if_large"},
"profiles":[
{"id":"<id1>","name":"Alpha","slug":"alpha","coverAssetId":null,
"serverLabel":"Mon serveur RP","serverTarget":"abc123","pureMode":1,"gameBuild":2944,
"restorePolicy":"keep_profile","favorite":true,"lastUsedAt":"<time>","status":"active"},
{"id":"<id2>","name":"Élan «beta»","slug":"lan-beta","coverAssetId":null,
"serverLabel":"Serveur","serverTarget":"127.0.0.1:30120","pureMode":null,"gameBuild":null,
"restorePolicy":"restore_automatically","favorite":false,"lastUsedAt":null,"status":"ready"},
{"id":"<id3>","name":"Gamma","slug":"gamma","coverAssetId":null,"serverLabel":null,
"serverTarget":null,"pureMode":null,"gameBuild":null,"restorePolicy":"ask_after_exit",
"favorite":false,"lastUsedAt":"<time>","status":"ready"},
{"id":"<id4>","name":"delta","slug":"delta","coverAssetId":null,"serverLabel":null,
"serverTarget":null,"pureMode":null,"gameBuild":null,"restorePolicy":"ask_after_exit",
"favorite":false,"lastUsedAt":null,"status":"unavailable"}],
"components":[
{"id":"<id5>","profileId":"<id1>","kind":"citizenfx","enabled":true,"status":"ready",
"capturedAt":"<time>","configuration":{"type":"citizen_fx","approved_root":"<tmp>/FiveM",
"relative_path":"FiveM.app/CitizenFX.ini",
"object_hash":"153a2c2c4e27967f22cb0a5926d1e3d04289db4e8805071773cb8d4624756353",
"entry_count":2}},
{"id":"<id6>","profileId":"<id1>","kind":"visual_pack","enabled":true,"status":"ready",
"capturedAt":"<time>","configuration":{"type":"visual_pack","pack_id":"<id7>"}},
{"id":"<id8>","profileId":"<id2>","kind":"visual_pack","enabled":false,"status":"ready",
"capturedAt":"<time>","configuration":{"type":"visual_pack","pack_id":"<id9>"}},
{"id":"<id10>","profileId":"<id4>","kind":"citizenfx","enabled":true,"status":"unavailable",
"capturedAt":"<time>","configuration":{"type":"imported_citizen_fx",
"object_hash":"153a2c2c4e27967f22cb0a5926d1e3d04289db4e8805071773cb8d4624756353",
"entry_count":2}}],
"visualPacks":[
{"id":"<id11>","name":"Natif","rootPath":"<tmp>/packs/native","coverAssetId":null,
"isNative":true,"createdAt":"<time>","updatedAt":"<time>"},
{"id":"<id12>","name":"Libre","rootPath":"<tmp>/pack-folders/Libre","coverAssetId":null,
"isNative":false,"createdAt":"<time>","updatedAt":"<time>"},
{"id":"<id7>","name":"Nuit","rootPath":"<tmp>/pack-folders/Nuit","coverAssetId":null,
"isNative":false,"createdAt":"<time>","updatedAt":"<time>"},
{"id":"<id9>","name":"Été","rootPath":"<tmp>/pack-folders/Été","coverAssetId":null,
"isNative":false,"createdAt":"<time>","updatedAt":"<time>"}],
"recovery":[
{"transactionId":"<id13>","profileId":"<id1>","status":"applied","currentStep":"verified",
"startedAt":"<time>","journalPath":"<tmp>/data/recovery/transactions/<id13>/journal.json",
"rollbackPossible":true,"keepPossible":true,"journalDamaged":false,"journalUnreadable":false,
"restoreBlockers":[]},
{"transactionId":"<id14>","profileId":"<id1>","status":"applied","currentStep":"verified",
"startedAt":"<time>","journalPath":"<tmp>/data/recovery/transactions/<id14>/journal.json",
"rollbackPossible":true,"keepPossible":true,"journalDamaged":false,"journalUnreadable":false,
"restoreBlockers":[]}],
"activeSession":null,"pendingSession":null,"endedSession":null)";

std::string without_line_breaks(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '\n') out += c;
    }
    return out;
}

TEST(BootstrapReply, StaysByteForByteTheSame) {
    World w;
    ProfileInput beta;
    beta.name = "Élan «beta»";
    beta.server_target = "127.0.0.1:30120";
    beta.restore_policy = RestorePolicy::RestoreAutomatically;
    const std::string b = ok(insert_profile(w.state.database, beta)).id;
    w.pack(b, "Été");
    ok(toggle_component(w.state.database, b, kComponentKindVisualPack, false));

    const std::string c = w.profile("Gamma");
    ok(mark_profile_used(w.state.database, c));

    const std::string d = w.profile("delta");

    const std::string unassigned = w.pack_folder("Libre").string();
    fs::create_directories(unassigned + "/mods");
    ok(register_visual_pack(w.state.database, "Libre", unassigned, false));

    // Created last but listed first (a favourite): its components must come first too.
    ProfileInput alpha;
    alpha.name = "Alpha";
    alpha.favorite = true;
    alpha.server_label = "Mon serveur RP";
    alpha.server_target = "cfx.re/join/abc123";
    alpha.pure_mode = 1;
    alpha.game_build = 2944;
    alpha.restore_policy = RestorePolicy::KeepProfile;
    const std::string a = ok(insert_profile(w.state.database, alpha)).id;
    // The pack before the capture: its components are listed by kind, not as they came.
    w.pack(a, "Nuit");
    w.capture(a);
    // delta gets Alpha's CitizenFX.ini as if imported: not yet bound to a local place.
    std::string captured_hash;
    for (const ProfileComponent& c : ok(list_profile_components(w.state.database, a))) {
        if (const auto* ini = c.configuration.citizen_fx()) captured_hash = ini->object_hash;
    }
    ok(attach_imported_citizenfx(w.state, d, captured_hash, 2));

    // Applied, so it shows in the recovery list and Alpha reads active.
    ok(apply_profile(w.state, a));

    const std::string reply = bootstrap_reply_text(w);
    const std::string discovery_key = ",\"discovery\":";
    const std::size_t cut = reply.rfind(discovery_key);
    ASSERT_NE(cut, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(cut + discovery_key.size()),
              to_reply_json(refresh_discovery()).dump() + "}");
    EXPECT_EQ(tokenized(reply.substr(0, cut), w.tmp.path()), without_line_breaks(kPinnedReply));
}

}  // namespace
}  // namespace tarvels
