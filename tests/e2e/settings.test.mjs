// The setup road through the real window: discovery of a fake FiveM and Steam installation,
// a save of the discovered paths stored in canonical form, and the refusals as the page
// receives them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { makeTempDir, startApp, test } from "./harness.mjs";

function fakeInstallation() {
  const root = fs.realpathSync(makeTempDir("tarvels-e2e-install-"));
  const local = path.join(root, "Local");
  const programs = path.join(root, "Programs");
  const fivem = path.join(local, "FiveM");
  fs.mkdirSync(path.join(fivem, "FiveM.app", "data"), { recursive: true });
  fs.writeFileSync(path.join(fivem, "FiveM.exe"), "MZ");
  fs.writeFileSync(path.join(fivem, "FiveM.app", "CitizenFX.ini"), "[Game]\n");
  const steam = path.join(programs, "Steam", "steamapps", "common", "Grand Theft Auto V");
  fs.mkdirSync(steam, { recursive: true });
  fs.writeFileSync(path.join(steam, "GTA5.exe"), "MZ");
  // The user picks the game through a link; the stored folder is the real one.
  fs.symlinkSync(steam, path.join(root, "gta-link"));
  return { root, local, programs, fivem, steam };
}

test("the page discovers the installation and saves it in canonical form", async (t) => {
  const install = fakeInstallation();
  t.after(() => fs.rmSync(install.root, { recursive: true, force: true }));
  const app = await startApp(t, {
    env: { LOCALAPPDATA: install.local, ProgramFiles: install.programs },
  });

  const discovery = await app.invoke("refresh_discovery", {});
  assert.equal(discovery.ok, true, discovery.json);
  const report = JSON.parse(discovery.json);
  const gta = (folder, valid) => ({
    kind: "gta",
    path: path.join(install.programs, folder),
    valid,
    source: "standard_path",
    message: valid ? "Détecté" : "Non trouvé",
  });
  assert.deepEqual(report.gta, [
    gta("Rockstar Games/Grand Theft Auto V", false),
    gta("Epic Games/GTAV", false),
    gta("Steam/steamapps/common/Grand Theft Auto V", true),
  ]);
  assert.equal(report.fivem[0].valid, true);
  assert.equal(report.citizenfx[0].path, install.fivem);

  const chosen = {
    setupComplete: true,
    fivemExecutable: report.fivem[0].path,
    fivemDataDirectory: report.citizenfx[0].path,
    gtaDirectory: path.join(install.root, "gta-link", "GTA5.exe"),
    visualPackRoot: null,
    language: "en",
    cachePolicy: "prompt_before_launch",
  };
  const saved = await app.invoke("save_settings", { settings: chosen });
  assert.deepEqual(saved, {
    ok: true,
    json: JSON.stringify({ ...chosen, gtaDirectory: install.steam }),
  });
  await app.screenshot("after-save");
});

test("a refused save reaches the page as the payload, an unreadable one as text", async (t) => {
  const install = fakeInstallation();
  t.after(() => fs.rmSync(install.root, { recursive: true, force: true }));
  const app = await startApp(t, { env: { LOCALAPPDATA: undefined, ProgramFiles: undefined } });

  assert.deepEqual(await app.invoke("refresh_discovery", {}), {
    ok: true,
    json: JSON.stringify({ supportedPlatform: true, fivem: [], gta: [], citizenfx: [] }),
  });

  const base = {
    setupComplete: false,
    fivemExecutable: null,
    fivemDataDirectory: null,
    gtaDirectory: null,
    visualPackRoot: null,
    language: "fr",
    cachePolicy: "never",
  };
  const refusals = [
    [{ ...base, fivemDataDirectory: install.local }, "VALIDATION_ERROR",
      "Ce dossier ne contient pas les marqueurs attendus de FiveM."],
    [{ ...base, fivemExecutable: path.join(install.steam, "GTA5.exe") }, "VALIDATION_ERROR",
      "Le fichier sélectionné doit être FiveM.exe."],
    [{ ...base, visualPackRoot: "/proc/sys" }, "UNSAFE_PATH",
      "Les chemins réseau et device ne sont pas acceptés."],
    [{ ...base, language: "FR" }, "VALIDATION_ERROR", "La langue doit être « fr » ou « en »."],
  ];
  for (const [settings, code, message] of refusals) {
    const reply = await app.invoke("save_settings", { settings });
    assert.equal(reply.ok, false, message);
    assert.equal(reply.type, "object", message);
    const payload = JSON.parse(reply.json);
    assert.equal(payload.code, code, message);
    assert.equal(payload.message, message);
  }

  const unreadable = await app.invoke("save_settings", { settings: { ...base, setupComplete: "yes" } });
  assert.equal(unreadable.ok, false);
  assert.equal(unreadable.type, "string");
  assert.match(JSON.parse(unreadable.json), /^invalid args `settings` for command `save_settings`/);
});
