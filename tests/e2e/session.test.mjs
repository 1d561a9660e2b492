// A launch from the card with the "restore automatically" policy, whose restore fails once
// the game has exited: the page must not say the state was restored; it asks the user, and
// the user's answer restores once the fault is gone. FiveM is the compiled sleeper of the
// test build, copied as FiveM.exe: it runs until it is told to end.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { byText, fakeInstallation, find, press, program, startApp, test, waitFor } from "./harness.mjs";

const PROFILE_INI = "[Game]\r\nSavedBuildNumber=3258\r\n";
const USER_INI = "[Game]\r\nSavedBuildNumber=2944\r\n";
const sleeper = path.join(path.dirname(fs.realpathSync(program)), "platform_sleeper");

async function call(app, name, args) {
  const reply = await app.invoke(name, args);
  assert.ok(reply.ok, `${name}: ${reply.json}`);
  return JSON.parse(reply.json);
}

test(
  "a restore that fails after the game exits is not reported as done",
  { skip: !fs.existsSync(sleeper) && "the test build's sleeper is missing" },
  async (t) => {
    const install = fakeInstallation("tarvels-e2e-session-", PROFILE_INI);
    t.after(() => fs.rmSync(install.root, { recursive: true, force: true }));
    const exe = path.join(install.fivem, "FiveM.exe");
    fs.copyFileSync(sleeper, exe);
    fs.chmodSync(exe, 0o755);
    let fivemPid = null;
    t.after(() => {
      if (fivemPid !== null) {
        try {
          process.kill(fivemPid, "SIGKILL");
        } catch {}
      }
    });

    const app = await startApp(t, {
      env: { LOCALAPPDATA: install.local, ProgramFiles: install.programs },
    });
    const { driver } = app;

    // Settings, a profile that restores automatically and its captured CitizenFX.ini; the
    // file then goes back to the user's own bytes.
    await call(app, "save_settings", {
      settings: {
        setupComplete: true,
        fivemExecutable: exe,
        fivemDataDirectory: install.fivem,
        gtaDirectory: install.gta,
        visualPackRoot: null,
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
        restorePolicy: "restore_automatically",
        favorite: false,
      },
    });
    await call(app, "capture_citizenfx", { profileId: profile.id, path: install.ini });
    fs.writeFileSync(install.ini, USER_INI);
    await driver.navigate().refresh();

    // The launch from the card.
    const card = "//article[contains(@class,'profile-card')][.//h3[.='Alpha RP']]";
    await press(
      await find(driver, By.xpath(`${card}//button[@aria-label='Lancer']`), "Lancer"),
      "Lancer",
    );
    await find(driver, byText("FiveM lancé"), "the launched toast");
    assert.equal(fs.readFileSync(install.ini, "utf8"), PROFILE_INI);
    const running = await call(app, "bootstrap", {});
    assert.ok(running.activeSession, "a session is tracked");
    fivemPid = running.activeSession.fivemPid;
    const [transaction] = running.recovery;
    assert.equal(transaction.status, "session_active");

    // The fault: the transaction's journal cannot be read while the watcher restores.
    const journal = path.join(
      app.dataRoot,
      "recovery",
      "transactions",
      transaction.transactionId,
      "journal.json",
    );
    fs.renameSync(journal, `${journal}.aside`);
    fs.mkdirSync(journal);

    process.kill(fivemPid, "SIGTERM");
    fivemPid = null;

    // The page says the automatic restore stopped and asks; it never says the state was
    // restored.
    await find(driver, byText("Restauration automatique arrêtée · choisissez"), "the warning");
    const asked = await find(
      driver,
      By.css(".dialog[aria-label='Session FiveM terminée']"),
      "the session dialog",
    );
    assert.deepEqual(await driver.findElements(byText("Session terminée · état restauré")), []);
    assert.equal(fs.readFileSync(install.ini, "utf8"), PROFILE_INI);
    const ended = await call(app, "bootstrap", {});
    assert.equal(ended.activeSession, null);
    assert.deepEqual(
      ended.recovery.map((item) => [item.transactionId, item.status]),
      [[transaction.transactionId, "session_active"]],
    );
    await app.screenshot("restore-failed-asked");

    // The restore is not offered while the journal cannot be read. Once it is back and the
    // player returns to the window, the answer restores the state from before the launch.
    const restore = await asked.findElement(byText("Restaurer", "button"));
    assert.equal(await restore.isEnabled(), false);
    fs.rmdirSync(journal);
    fs.renameSync(`${journal}.aside`, journal);
    await driver.executeScript("window.dispatchEvent(new Event('focus'))");
    await press(restore, "Restaurer");
    await find(driver, byText("État restauré"), "the restored toast");
    assert.equal(fs.readFileSync(install.ini, "utf8"), USER_INI);
    assert.deepEqual((await call(app, "bootstrap", {})).recovery, []);
  },
);
