// A game's end that the page learns from its report rather than from the event: the game
// ended while the program was closed, the page was reloaded while the question waited, or the
// player came back to the window before the watcher looked. The question comes from the
// report each time, the launch's items never show as a crash, and each end is said once.
// FiveM is the compiled sleeper of the test build, copied as FiveM.exe: it runs until told to
// end.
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
const QUESTION =
  "Voulez-vous restaurer exactement l’état présent avant le lancement, ou conserver le profil actuellement appliqué ?";
const STOPPED_LEAD = "La restauration automatique s’est arrêtée sans rien changer :";
const SESSION_DIALOG = By.css(".dialog[aria-label='Session FiveM terminée']");
const CRASH_DIALOG = "Récupération nécessaire";
const skip = sleeperMissing;
const card = profileCard;
const END_BOUND = SESSION_END_BOUND;
const call = callOk;

// A fake installation whose FiveM is the sleeper, with the player's own mods folder (adopted
// into the native pack at the first switch) and a pack holding mods and plugins.
function installation(t, prefix) {
  const { install, exe, game } = sleeperInstallation(t, prefix, PROFILE_INI);
  const fivemApp = path.join(install.fivem, "FiveM.app");
  fs.mkdirSync(path.join(fivemApp, "mods"));
  fs.writeFileSync(path.join(fivemApp, "mods", "mine.rpf"), "mine");
  const packs = path.join(install.root, "packs");
  const cine = path.join(packs, "Cine");
  for (const folder of ["mods", "plugins"]) {
    fs.mkdirSync(path.join(cine, folder), { recursive: true });
    fs.writeFileSync(path.join(cine, folder, "cine.txt"), "cine");
  }
  const mods = () => fs.readlinkSync(path.join(fivemApp, "mods"));
  return { install, exe, game, packs, cine, mods };
}

// Settings, and a profile with the policy, its captured CitizenFX.ini and the pack; the file
// then goes back to the user's own bytes, so that a restore has something to put back.
async function makeProfile(app, { install, exe, packs, cine }, restorePolicy) {
  await call(app, "save_settings", {
    settings: {
      setupComplete: true,
      fivemExecutable: exe,
      fivemDataDirectory: install.fivem,
      gtaDirectory: install.gta,
      visualPackRoot: packs,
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
  const pack = await call(app, "create_visual_pack", { name: "Cinématique", rootPath: cine });
  await call(app, "assign_visual_pack", { profileId: profile.id, packId: pack.id });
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

// Records, from now on, every dialog, toast and session question the page shows, and every
// "session-ended" event it receives: what flashed for a moment is caught too.
function watchPage(driver) {
  return driver.executeScript(`
    const seen = (window.__seen = { dialogs: [], toasts: [], questions: [], events: [] });
    const note = (list, text) => { if (text && list[list.length - 1] !== text) list.push(text); };
    const look = () => {
      for (const d of document.querySelectorAll(".dialog")) note(seen.dialogs, d.getAttribute("aria-label"));
      for (const t of document.querySelectorAll(".toast")) note(seen.toasts, t.textContent);
      for (const q of document.querySelectorAll(".session-question")) note(seen.questions, q.textContent);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
    window.__TARVELS_IPC__.listen("session-ended", (e) => seen.events.push(e.payload));`);
}

const seen = (driver) => driver.executeScript("return JSON.stringify(window.__seen)").then(JSON.parse);

// The texts of the session dialog's parts.
async function dialogTexts(dialog, css) {
  return Promise.all((await dialog.findElements(By.css(css))).map((e) => e.getAttribute("textContent")));
}

// Gone, or a zombie that nobody has reaped yet.
function ended(pid) {
  try {
    return /^\d+ \(.*\) [ZX] /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return true;
  }
}

const statusLabel = (driver) =>
  driver.findElement(By.xpath(`${card("Alpha RP")}//*[contains(@class,'status ')]`)).getAttribute("textContent");

test(
  "a game that ended while the program was closed asks its question at the start and after a reload, and the keep keeps both",
  { skip },
  async (t) => {
    const setup = installation(t, "tarvels-e2e-closed-");
    const { install, game, cine, mods } = setup;
    const dataHome = makeTempDir();
    t.after(() => fs.rmSync(dataHome, { recursive: true, force: true }));
    // The game started by the first program outlives it, as a real one does.
    const env = { LOCALAPPDATA: install.local, ProgramFiles: install.programs, TARVELS_STAND_IN_UNTIED: "1" };

    const first = await startApp(t, { env, dataHome });
    const profile = await makeProfile(first, setup, "ask_after_exit");
    await first.driver.navigate().refresh();
    game.pid = await launch(first);
    assert.equal(fs.readFileSync(install.ini, "utf8"), PROFILE_INI);
    assert.equal(mods(), path.join(cine, "mods"));
    // FiveM saves its settings while it runs; the player closes the launcher, then the game.
    fs.writeFileSync(install.ini, PLAYER_INI);
    await first.close();
    process.kill(game.pid, "SIGTERM");
    await waitFor(() => ended(game.pid), { what: "the game to end" });
    game.pid = null;

    const second = await startApp(t, { env, dataHome });
    const { driver } = second;
    const dialog = await find(driver, SESSION_DIALOG, "the session question at the start");
    await find(driver, byText("FiveM est fermé · choisissez la restauration"), "the start's notice");
    await watchPage(driver);
    const report = await call(second, "bootstrap", {});
    assert.equal(report.activeSession, null);
    assert.equal(report.pendingSession?.profileId, profile.id, JSON.stringify(report.pendingSession));
    assert.equal(report.pendingSession.restoreStopped, null);
    assert.equal(report.pendingSession.transactionIds.length, 2, "the file and the pack");
    const launched = report.recovery.filter((i) => report.pendingSession.transactionIds.includes(i.transactionId));
    const blockers = launched.flatMap((i) => i.restoreBlockers);
    assert.ok(blockers.length > 0 && blockers.every((b) => b.includes("CitizenFX.ini")), JSON.stringify(launched));
    // Nothing of the launch was undone at the start.
    assert.equal(fs.readFileSync(install.ini, "utf8"), PLAYER_INI);
    assert.equal(mods(), path.join(cine, "mods"));

    const check = async (when) => {
      const shown = await find(driver, SESSION_DIALOG, `the session question ${when}`);
      assert.deepEqual(await dialogTexts(shown, ".session-question"), [QUESTION], when);
      assert.deepEqual(await dialogTexts(shown, ".session-blockers li"), blockers, when);
      assert.equal(await shown.findElement(byText("Restaurer", "button")).isEnabled(), false, when);
      assert.equal(await shown.findElement(byText("Conserver", "button")).isEnabled(), true, when);
      assert.deepEqual(await driver.findElements(By.css(`.dialog[aria-label='${CRASH_DIALOG}']`)), [], when);
      assert.equal(await statusLabel(driver), "Session terminée", when);
      return shown;
    };
    await check("at the start");
    await second.screenshot("asked-at-start");

    // The page reloaded while the question waits: the same question, and the end is not
    // said a second time.
    await driver.navigate().refresh();
    await waitFor(() => driver.executeScript("return document.readyState === 'complete'"), { what: "the page" });
    const again = await check("after a reload");
    await watchPage(driver);
    assert.deepEqual(await driver.findElements(By.css(".toast")), []);
    await second.screenshot("asked-after-reload");

    // "Conserver" keeps the file as the game left it and the pack; nothing else shows
    // between the answer and its notice.
    await press(await again.findElement(byText("Conserver", "button")), "Conserver");
    await find(driver, byText("Profil conservé"), "the kept notice");
    await waitFor(async () => (await driver.findElements(By.css(".dialog"))).length === 0, {
      what: "the session question to close",
    });
    const after = await seen(driver);
    assert.deepEqual(after.dialogs, ["Session FiveM terminée"], JSON.stringify(after));
    assert.deepEqual(after.toasts, ["Profil conservé"], JSON.stringify(after));
    assert.equal(fs.readFileSync(install.ini, "utf8"), PLAYER_INI);
    assert.equal(mods(), path.join(cine, "mods"));
    const kept = await call(second, "bootstrap", {});
    assert.deepEqual(kept.recovery, []);
    assert.equal(kept.pendingSession, null);
    assert.equal(await statusLabel(driver), "Prêt");
    await second.screenshot("kept");

    // The next apply works.
    await press(await find(driver, By.xpath(`${card("Alpha RP")}//button[@aria-label='Appliquer']`), "Appliquer"), "Appliquer");
    await find(driver, byText("Profil appliqué et vérifié"), "the applied toast");
    assert.equal(fs.readFileSync(install.ini, "utf8"), PROFILE_INI);
    assert.equal(mods(), path.join(cine, "mods"));
  },
);

test(
  "the window's return at the game's end shows an automatic restore that stopped, and no crash",
  { skip },
  async (t) => {
    const setup = installation(t, "tarvels-e2e-return-");
    const { install, game, cine, mods } = setup;
    const app = await startApp(t, { env: { LOCALAPPDATA: install.local, ProgramFiles: install.programs } });
    const { driver } = app;
    const profile = await makeProfile(app, setup, "restore_automatically");
    await driver.navigate().refresh();
    game.pid = await launch(app);
    // The game rewrites CitizenFX.ini: the automatic restore must stop.
    fs.writeFileSync(install.ini, PLAYER_INI);
    await watchPage(driver);

    // The player comes back to the window as the game ends, before the watcher's next look:
    // the report the return asks for settles the end.
    process.kill(game.pid, "SIGKILL");
    game.pid = null;
    await driver.executeScript("window.dispatchEvent(new Event('focus'))");

    const dialog = await waitFor(
      async () => {
        const found = await driver.findElements(SESSION_DIALOG);
        return found.length > 0 && (await found[0].isDisplayed()) ? found[0] : null;
      },
      { timeout: END_BOUND, what: "the session dialog" },
    );
    await find(driver, byText("Restauration automatique arrêtée · choisissez"), "the stopped notice");
    const report = await call(app, "bootstrap", {});
    assert.equal(report.pendingSession?.profileId, profile.id, JSON.stringify(report.pendingSession));
    const stopped = report.pendingSession.restoreStopped;
    assert.ok(typeof stopped === "string" && stopped.includes("CitizenFX.ini"), JSON.stringify(report.pendingSession));
    assert.deepEqual(await dialogTexts(dialog, ".session-question"), [STOPPED_LEAD]);
    assert.deepEqual(await dialogTexts(dialog, ".session-stopped"), [stopped]);
    assert.equal(await dialog.findElement(byText("Restaurer", "button")).isEnabled(), false);
    assert.equal(await dialog.findElement(byText("Conserver", "button")).isEnabled(), true);
    // Nothing of the launch was undone.
    assert.equal(fs.readFileSync(install.ini, "utf8"), PLAYER_INI);
    assert.equal(mods(), path.join(cine, "mods"));
    await app.screenshot("return-stopped");

    // Give the watcher its next look: one end, one notice, never the plain question nor the
    // crash dialog.
    await new Promise((r) => setTimeout(r, 3000));
    const page = await seen(driver);
    assert.deepEqual(page.questions, [STOPPED_LEAD], JSON.stringify(page));
    assert.ok(!page.dialogs.includes(CRASH_DIALOG), JSON.stringify(page));
    assert.deepEqual(
      page.toasts.filter((text) => text !== "FiveM lancé"),
      ["Restauration automatique arrêtée · choisissez"],
      JSON.stringify(page),
    );
    assert.ok(page.events.length <= 1, JSON.stringify(page.events));
    t.diagnostic(page.events.length === 0 ? "the report settled the end" : "the watcher settled the end first");
  },
);
