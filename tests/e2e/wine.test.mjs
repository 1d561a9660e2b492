// FiveM as it lives on Linux: inside a Wine prefix, where no LOCALAPPDATA points at it. The
// wizard finds it there, "Lancer" starts it through Wine (a compiled stand-in for Wine's
// loader that takes on the game's name and path, as the loader does), the card shows the
// session while the game runs, and when the game ends the profile's restore policy asks,
// and the answer brings back the state from before the launch.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { byText, find, makeTempDir, press, program, startApp, test, waitFor } from "./harness.mjs";

const fakeWine = path.join(path.dirname(fs.realpathSync(program)), "fake-wine", "wine64");
const CAPTURED = "[Game]\r\nSavedBuildNumber=3258\r\n";
const BEFORE_LAUNCH = "[Game]\r\nSavedBuildNumber=2944\r\n";

// A prefix as Wine makes it, with FiveM and the game installed for the user "tester".
function winePrefix() {
  const root = fs.realpathSync(makeTempDir("tarvels-e2e-wine-"));
  const prefix = path.join(root, "prefix");
  const fivem = path.join(prefix, "drive_c", "users", "tester", "AppData", "Local", "FiveM");
  fs.mkdirSync(path.join(fivem, "FiveM.app", "data"), { recursive: true });
  fs.writeFileSync(path.join(fivem, "FiveM.exe"), "MZ");
  fs.writeFileSync(path.join(fivem, "FiveM.app", "CitizenFX.ini"), CAPTURED);
  const gta = path.join(prefix, "drive_c", "Program Files", "Rockstar Games", "Grand Theft Auto V");
  fs.mkdirSync(gta, { recursive: true });
  fs.writeFileSync(path.join(gta, "GTA5.exe"), "MZ");
  fs.mkdirSync(path.join(prefix, "dosdevices"));
  fs.symlinkSync("../drive_c", path.join(prefix, "dosdevices", "c:"));
  const records = path.join(root, "records");
  fs.mkdirSync(records);
  return {
    root,
    prefix,
    exe: path.join(fivem, "FiveM.exe"),
    ini: path.join(fivem, "FiveM.app", "CitizenFX.ini"),
    records,
  };
}

test("a profile launched under Wine is watched and its state restored when the game ends", async (t) => {
  assert.ok(fs.existsSync(fakeWine), `the Wine stand-in is built beside the program: ${fakeWine}`);
  const wine = winePrefix();
  let gamePid = null;
  t.after(() => {
    if (gamePid !== null) {
      try {
        if (fs.readlinkSync(`/proc/${gamePid}/exe`) === fakeWine) process.kill(gamePid, "SIGKILL");
      } catch {}
    }
    fs.rmSync(wine.root, { recursive: true, force: true });
  });
  const app = await startApp(t, {
    env: {
      LOCALAPPDATA: undefined,
      ProgramFiles: undefined,
      WINEPREFIX: wine.prefix,
      USER: "tester",
      WINE: fakeWine,
      TARVELS_FAKE_WINE_RECORDS: wine.records,
    },
  });
  const { driver } = app;
  const call = async (name, args) => {
    const reply = await app.invoke(name, args);
    assert.ok(reply.ok, `${name}: ${reply.json}`);
    return JSON.parse(reply.json);
  };

  // The wizard offers the paths inside the prefix.
  await find(driver, byText("BIENVENUE"), "the wizard's welcome");
  await press(await find(driver, byText("Continuer", "button"), "Continuer"), "Continuer");
  await find(driver, byText("Où sont vos jeux ?"), "the installation step");
  const detected = await driver.findElements(byText("Utiliser le chemin détecté", "button"));
  assert.equal(detected.length, 3);
  for (const button of detected) await press(button, "a detected path");
  await press(await find(driver, byText("Continuer", "button"), "Continuer"), "Continuer");
  await press(await find(driver, byText("Terminer", "button"), "Terminer"), "Terminer");
  await find(driver, byText("Configurations locales et lancements FiveM."), "the profiles view");
  assert.equal((await call("bootstrap", {})).settings.fivemExecutable, wine.exe);

  // A profile with a captured CitizenFX.ini and launch switches; FiveM's file then changes.
  // A new profile from the window; its switches and its captured CitizenFX.ini are set
  // through the same calls the editor makes. FiveM's file then changes.
  await press(await find(driver, byText("Nouveau profil", "button"), "Nouveau profil"), "Nouveau profil");
  const editor = await find(driver, By.css(".dialog[aria-label='Nouveau profil']"), "the editor");
  const [name] = await editor.findElements(By.css("input[type=text]"));
  await name.sendKeys("Wine RP", Key.ENTER);
  const card = "//article[contains(@class,'profile-card')][.//h3[.='Wine RP']]";
  await find(driver, By.xpath(card), "the new card");
  const profile = (await call("bootstrap", {})).profiles.find((p) => p.name === "Wine RP");
  await call("update_profile", {
    profileId: profile.id,
    input: {
      name: "Wine RP",
      notes: "",
      serverLabel: null,
      serverTarget: "127.0.0.1:30120",
      pureMode: 1,
      gameBuild: null,
      restorePolicy: "ask_after_exit",
      favorite: false,
    },
  });
  await call("capture_citizenfx", { profileId: profile.id, path: wine.ini });
  fs.writeFileSync(wine.ini, BEFORE_LAUNCH);
  const launch = await find(driver, By.xpath(`${card}//button[@aria-label='Lancer']`), "Lancer");

  await press(launch, "Lancer");
  await find(driver, byText("FiveM lancé"), "the launched toast");
  await find(driver, By.xpath(`${card}//span[.='Session active']`), "the session status");
  assert.equal(fs.readFileSync(wine.ini, "utf8"), CAPTURED);

  // Started through Wine, in the prefix that holds FiveM.exe, with the profile's switches.
  const records = await waitFor(() => {
    const files = fs.readdirSync(wine.records).filter((f) => f.endsWith(".json"));
    return files.length > 0 && files;
  }, { what: "Wine to be started" });
  assert.equal(records.length, 1);
  gamePid = Number(path.basename(records[0], ".json"));
  const given = JSON.parse(fs.readFileSync(path.join(wine.records, records[0]), "utf8"));
  assert.deepEqual(given.argv, [
    fakeWine,
    wine.exe,
    "-pure_1",
    "fivem://connect/127%2E0%2E0%2E1%3A30120",
  ]);
  assert.equal(given.WINEPREFIX, wine.prefix);
  const boot = await call("bootstrap", {});
  assert.equal(boot.activeSession?.fivemPid, gamePid);
  await app.screenshot("1-session-under-wine");

  // The game ends: the watcher sees it gone and the profile's policy asks.
  process.kill(gamePid, "SIGTERM");
  const dialog = await find(
    driver,
    By.css(".dialog[aria-label='Session FiveM terminée']"),
    "the session dialog",
  );
  await app.screenshot("2-session-ended");
  await press(await dialog.findElement(byText("Restaurer", "button")), "Restaurer");
  await waitFor(() => fs.readFileSync(wine.ini, "utf8") === BEFORE_LAUNCH, {
    what: "the state from before the launch",
  });
  const after = await call("bootstrap", {});
  assert.equal(after.activeSession, null);
  assert.deepEqual(after.recovery, []);
});
