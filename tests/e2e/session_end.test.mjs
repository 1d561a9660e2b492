// What the page shows when a game ends: a game launched before the program was closed and
// started again is still followed to its end, and an automatic restore that a file changed
// during the game stops says so, offers only the keep, and the keep is reported as such. FiveM
// is the compiled sleeper of the test build, copied as FiveM.exe: it runs until told to end.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import {
  byText,
  find,
  makeTempDir,
  press,
  callOk,
  profileCard,
  SESSION_END_BOUND,
  sleeperInstallation,
  sleeperMissing,
  startApp,
  test,
  waitFor,
} from "./harness.mjs";

const PROFILE_INI = "[Game]\r\nSavedBuildNumber=3258\r\n";
const USER_INI = "[Game]\r\nSavedBuildNumber=2944\r\n";
const PLAYER_INI = "[Game]\r\nSavedBuildNumber=3095\r\n";
const skip = sleeperMissing;
const card = profileCard;
const END_BOUND = SESSION_END_BOUND;
const call = callOk;

// A fake installation whose FiveM is the sleeper, and the way to end the game it starts.
function installation(t, prefix) {
  return sleeperInstallation(t, prefix, PROFILE_INI);
}

// Settings, and a profile with the policy whose CitizenFX.ini is captured; the file then goes
// back to the user's own bytes, so that a restore has something to put back.
async function makeProfile(app, install, exe, restorePolicy, visualPackRoot = null) {
  await call(app, "save_settings", {
    settings: {
      setupComplete: true,
      fivemExecutable: exe,
      fivemDataDirectory: install.fivem,
      gtaDirectory: install.gta,
      visualPackRoot,
      language: "fr",
      cachePolicy: "never",
    },
  });
  const profile = await call(app, "create_profile", {
    input: {
      name: "Alpha RP",
      notes: "",
      serverLabel: null,
      serverTarget: null,
      pureMode: null,
      gameBuild: null,
      restorePolicy,
      favorite: false,
    },
  });
  await call(app, "capture_citizenfx", { profileId: profile.id, path: install.ini });
  fs.writeFileSync(install.ini, USER_INI);
  return profile;
}

// Launches from the card and returns the game's process id.
async function launch(app) {
  const { driver } = app;
  await press(await find(driver, By.xpath(`${card("Alpha RP")}//button[@aria-label='Lancer']`), "Lancer"), "Lancer");
  await find(driver, byText("FiveM lancé"), "the launched toast");
  const running = await call(app, "bootstrap", {});
  assert.ok(running.activeSession, "a session is tracked");
  return running.activeSession.fivemPid;
}

// The first displayed element `locator` finds within the bound of a session's end.
function findWithin(driver, locator, what) {
  return waitFor(
    async () => {
      const found = await driver.findElements(locator);
      return found.length > 0 && (await found[0].isDisplayed()) ? found[0] : null;
    },
    { timeout: END_BOUND, what },
  );
}

async function cardButtonsEnabled(driver) {
  const buttons = await driver.findElements(
    By.xpath(`${card("Alpha RP")}//button[@aria-label='Appliquer' or @aria-label='Lancer']`),
  );
  assert.equal(buttons.length, 2);
  return Promise.all(buttons.map((b) => b.isEnabled()));
}

test(
  "the page notices the end of a game it did not launch in this run",
  { skip },
  async (t) => {
    const { install, exe, game } = installation(t, "tarvels-e2e-restart-");
    const dataHome = makeTempDir();
    t.after(() => fs.rmSync(dataHome, { recursive: true, force: true }));
    // The game started by the first program outlives it, as a real one does.
    const env = { LOCALAPPDATA: install.local, ProgramFiles: install.programs, TARVELS_STAND_IN_UNTIED: "1" };

    const first = await startApp(t, { env, dataHome });
    await makeProfile(first, install, exe, "restore_automatically");
    await first.driver.navigate().refresh();
    game.pid = await launch(first);
    assert.equal(fs.readFileSync(install.ini, "utf8"), PROFILE_INI);
    // The program goes while the game runs on.
    await first.close();
    assert.doesNotThrow(() => process.kill(game.pid, 0), "the game outlives the program");

    const second = await startApp(t, { env, dataHome });
    const { driver } = second;
    await find(driver, By.xpath(card("Alpha RP")), "the profile's card");
    assert.deepEqual(await cardButtonsEnabled(driver), [false, false]);
    await second.screenshot("game-running-after-restart");

    process.kill(game.pid, "SIGTERM");
    game.pid = null;
    await findWithin(driver, byText("Session terminée · état restauré"), "the session's end").catch(
      async (e) => {
        await second.screenshot("session-end-missed");
        throw e;
      },
    );
    await waitFor(async () => (await cardButtonsEnabled(driver)).every(Boolean), {
      timeout: END_BOUND,
      what: "the card's apply and launch",
    });
    await second.screenshot("session-ended-after-restart");
    assert.equal(fs.readFileSync(install.ini, "utf8"), USER_INI);
    const ended = await call(second, "bootstrap", {});
    assert.equal(ended.activeSession, null);
    assert.deepEqual(ended.recovery, []);
    await second.close();
  },
);

test(
  "an automatic restore stopped by a file the game changed offers only the keep, and says so",
  { skip },
  async (t) => {
    const { install, exe, game } = installation(t, "tarvels-e2e-stopped-");
    // The user's own mods folder (adopted into the native pack at the first switch) and a
    // pack with both folders.
    const fivemApp = path.join(install.fivem, "FiveM.app");
    fs.mkdirSync(path.join(fivemApp, "mods"));
    fs.writeFileSync(path.join(fivemApp, "mods", "mine.rpf"), "mine");
    const packs = path.join(install.root, "packs");
    const cine = path.join(packs, "Cine");
    for (const folder of ["mods", "plugins"]) {
      fs.mkdirSync(path.join(cine, folder), { recursive: true });
      fs.writeFileSync(path.join(cine, folder, "cine.txt"), "cine");
    }
    const app = await startApp(t, { env: { LOCALAPPDATA: install.local, ProgramFiles: install.programs } });
    const { driver } = app;
    const profile = await makeProfile(app, install, exe, "restore_automatically", packs);
    const pack = await call(app, "create_visual_pack", { name: "Cinématique", rootPath: cine });
    await call(app, "assign_visual_pack", { profileId: profile.id, packId: pack.id });
    await driver.navigate().refresh();

    game.pid = await launch(app);
    assert.equal(fs.readFileSync(install.ini, "utf8"), PROFILE_INI);
    assert.equal(fs.readlinkSync(path.join(fivemApp, "mods")), path.join(cine, "mods"));
    // The game (or the player) rewrites CitizenFX.ini while it runs.
    fs.writeFileSync(install.ini, PLAYER_INI);
    process.kill(game.pid, "SIGTERM");
    game.pid = null;

    await findWithin(driver, byText("Restauration automatique arrêtée · choisissez"), "the stopped notice");
    const dialog = await find(driver, By.css(".dialog[aria-label='Session FiveM terminée']"), "the session dialog");
    // Nothing was restored: neither the file nor the pack.
    assert.equal(fs.readFileSync(install.ini, "utf8"), PLAYER_INI);
    assert.equal(fs.readlinkSync(path.join(fivemApp, "mods")), path.join(cine, "mods"));
    const report = await call(app, "bootstrap", {});
    const blockers = report.recovery.flatMap((item) => item.restoreBlockers);
    assert.ok(blockers.length > 0 && blockers.every((b) => b.includes("CitizenFX.ini")), JSON.stringify(report.recovery));
    await app.screenshot("restore-stopped");

    const text = async (css) =>
      Promise.all((await dialog.findElements(By.css(css))).map((e) => e.getAttribute("textContent")));
    assert.deepEqual(await text(".session-question"), [
      "La restauration automatique s’est arrêtée sans rien changer :",
    ]);
    assert.deepEqual(blockers, ["Conflit détecté pour CitizenFX.ini. La version actuelle est conservée."]);
    assert.deepEqual(await text(".session-stopped"), [
      "Conflit détecté pour CitizenFX.ini. La version actuelle est conservée.",
    ]);
    assert.deepEqual(await text(".session-blockers li"), []);
    assert.deepEqual(await text(".session-blocked"), [
      "Pour restaurer, remettez d’abord le fichier ou la junction tel qu’il était avant le lancement.",
    ]);
    assert.deepEqual(await text(".session-effects"), [
      "« Conserver » garde le profil appliqué et les fichiers tels qu’ils sont.",
    ]);
    assert.equal(await dialog.findElement(byText("Restaurer", "button")).isEnabled(), false);
    // The recovery dialog leaves the profile's items to the session's one answer.
    assert.deepEqual(await driver.findElements(By.css(".dialog[aria-label='Récupération nécessaire']")), []);

    await press(await dialog.findElement(byText("Conserver", "button")), "Conserver");
    await find(driver, byText("Profil conservé"), "the kept notice");
    await app.screenshot("kept");
    assert.deepEqual(await driver.findElements(By.css(".dialog")), []);
    assert.equal(fs.readFileSync(install.ini, "utf8"), PLAYER_INI);
    assert.equal(fs.readlinkSync(path.join(fivemApp, "mods")), path.join(cine, "mods"));
    const kept = await call(app, "bootstrap", {});
    assert.deepEqual(kept.recovery, []);
    // Kept: the launch's transactions are finished, so the card shows the profile ready, as
    // after any kept session.
    assert.equal(kept.profiles.find((p) => p.id === profile.id).status, "ready");
    const label = await driver
      .findElement(By.xpath(`${card("Alpha RP")}//*[contains(@class,'status ')]`))
      .getAttribute("textContent");
    assert.equal(label, "Prêt");
    assert.deepEqual(await cardButtonsEnabled(driver), [true, true]);
  },
);
