// Run by hand, never by scripts/test (CI has no Wine): the launch of the end-to-end Wine
// test with Debian's real wine64 and a tiny FiveM.exe built with mingw-w64 that sleeps.
// Prints how long each stage took.
//
//     apt-get install -y --no-install-recommends wine64 gcc-mingw-w64-x86-64
//     unshare -n sh -c 'ip link set lo up && TARVELS_BIN=build/test/tarvels \
//       xvfb-run -a node --test tests/e2e/manual/real_wine.mjs'
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { byText, find, makeTempDir, press, startApp, waitFor } from "../harness.mjs";

const LOADER = "/usr/lib/wine/wine64";
const SERVER = "/usr/lib/wine/wineserver";
const CAPTURED = "[Game]\r\nSavedBuildNumber=3258\r\n";
const BEFORE_LAUNCH = "[Game]\r\nSavedBuildNumber=2944\r\n";

const seconds = (since) => ((Date.now() - since) / 1000).toFixed(2);

test("a profile launched under real Wine is watched until the game ends", async (t) => {
  const root = fs.realpathSync(makeTempDir("tarvels-real-wine-"));
  const prefix = path.join(root, "prefix");
  const wineEnv = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: "-all" };
  t.after(() => {
    try {
      execFileSync(SERVER, ["-k"], { env: wineEnv });
    } catch {}
    fs.rmSync(root, { recursive: true, force: true });
  });

  let since = Date.now();
  execFileSync(LOADER, ["wineboot", "-i"], { env: wineEnv, stdio: "ignore" });
  execFileSync(SERVER, ["-w"], { env: wineEnv });
  console.log(`fresh prefix (wineboot -i): ${seconds(since)} s`);

  const user = process.env.USER ?? "root";
  const fivem = path.join(prefix, "drive_c", "users", user, "AppData", "Local", "FiveM");
  fs.mkdirSync(path.join(fivem, "FiveM.app", "data"), { recursive: true });
  const source = path.join(root, "sleep.c");
  fs.writeFileSync(source, "#include <windows.h>\nint main(void) { for (;;) Sleep(1000); }\n");
  execFileSync("x86_64-w64-mingw32-gcc", [source, "-o", path.join(fivem, "FiveM.exe")]);
  const ini = path.join(fivem, "FiveM.app", "CitizenFX.ini");
  fs.writeFileSync(ini, CAPTURED);
  const gta = path.join(prefix, "drive_c", "Program Files", "Rockstar Games", "Grand Theft Auto V");
  fs.mkdirSync(gta, { recursive: true });
  fs.writeFileSync(path.join(gta, "GTA5.exe"), "MZ");

  // No LOCALAPPDATA, no WINE, no wine on PATH: the prefix and Debian's loader are found.
  const app = await startApp(t, {
    env: { LOCALAPPDATA: undefined, ProgramFiles: undefined, WINE: undefined, WINEPREFIX: prefix,
           WINEDEBUG: "-all" },
  });
  const { driver } = app;
  const call = async (name, args) => {
    const reply = await app.invoke(name, args);
    assert.ok(reply.ok, `${name}: ${reply.json}`);
    return JSON.parse(reply.json);
  };

  await find(driver, byText("BIENVENUE"), "the wizard's welcome");
  await press(await find(driver, byText("Continuer", "button"), "Continuer"), "Continuer");
  await find(driver, byText("Où sont vos jeux ?"), "the installation step");
  for (const button of await driver.findElements(byText("Utiliser le chemin détecté", "button"))) {
    await press(button, "a detected path");
  }
  await press(await find(driver, byText("Continuer", "button"), "Continuer"), "Continuer");
  await press(await find(driver, byText("Terminer", "button"), "Terminer"), "Terminer");
  await find(driver, byText("Configurations locales et lancements FiveM."), "the profiles view");
  const exe = (await call("bootstrap", {})).settings.fivemExecutable;
  assert.equal(exe, path.join(fivem, "FiveM.exe"));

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
      serverTarget: null,
      pureMode: 1,
      gameBuild: null,
      restorePolicy: "ask_after_exit",
      favorite: false,
    },
  });
  await call("capture_citizenfx", { profileId: profile.id, path: ini });
  fs.writeFileSync(ini, BEFORE_LAUNCH);
  const launch = await find(driver, By.xpath(`${card}//button[@aria-label='Lancer']`), "Lancer");

  since = Date.now();
  await press(launch, "Lancer");
  await find(driver, byText("FiveM lancé"), "the launched toast");
  console.log(`click to "FiveM lancé": ${seconds(since)} s`);
  await find(driver, By.xpath(`${card}//span[.='Session active']`), "the session status");
  const session = (await call("bootstrap", {})).activeSession;
  assert.ok(session, "the session is open right after the launch");
  const pid = session.fivemPid;
  await waitFor(() => fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "FiveM.exe", {
    timeout: 60000,
    what: "Wine to take on FiveM.exe",
  });
  console.log(`click to /proc/${pid}/comm = FiveM.exe: ${seconds(since)} s`);
  console.log(`/proc/${pid}/exe = ${fs.readlinkSync(`/proc/${pid}/exe`)}`);
  console.log(`argv = ${JSON.stringify(fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean))}`);
  // Several watcher rounds later the game still counts as running.
  await new Promise((r) => setTimeout(r, 7000));
  assert.equal((await call("diagnostics", {})).fivemRunning, true);
  assert.ok((await call("bootstrap", {})).activeSession, "still in session");

  since = Date.now();
  execFileSync(SERVER, ["-k"], { env: wineEnv });
  const dialog = await find(driver, By.css(".dialog[aria-label='Session FiveM terminée']"),
                            "the session dialog");
  console.log(`wineserver -k to the session dialog: ${seconds(since)} s`);
  await press(await dialog.findElement(byText("Restaurer", "button")), "Restaurer");
  await waitFor(() => fs.readFileSync(ini, "utf8") === BEFORE_LAUNCH, { what: "the restore" });
  assert.equal((await call("bootstrap", {})).activeSession, null);
});
