// The main road through the real window: setup, a new profile, a CitizenFX.ini captured in
// the editor through the native open dialog, the profile applied from its card (FiveM's
// file then holds the captured bytes), and the applied state restored from the recovery
// dialog (the bytes from before the apply are back).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { byText, fakeInstallation, find, press, startApp, test, waitFor } from "./harness.mjs";

const CAPTURED = "[Game]\r\nSavedBuildNumber=3258\r\nUpdateChannel=production\r\n";
const BEFORE_APPLY = "[Game]\r\nSavedBuildNumber=2944\r\nUpdateChannel=canary\r\n";

test("a captured CitizenFX.ini is applied from the card and restored from the recovery", async (t) => {
  const install = fakeInstallation("tarvels-e2e-road-", CAPTURED);
  t.after(() => fs.rmSync(install.root, { recursive: true, force: true }));
  const answers = path.join(install.root, "dialog-answers");
  fs.writeFileSync(answers, `${install.ini}\n`);
  const app = await startApp(t, {
    env: {
      LOCALAPPDATA: install.local,
      ProgramFiles: install.programs,
      TARVELS_TEST_DIALOG_ANSWERS: answers,
    },
  });
  const { driver } = app;
  // A screenshot once the dialogs' and toasts' entry animations have ended.
  const shot = async (name) => {
    await waitFor(
      () =>
        driver.executeScript(`return document.getAnimations()
          .filter((a) => a.effect?.getTiming().iterations !== Infinity)
          .every((a) => a.playState !== "running");`),
      { what: "the animations to end" },
    );
    await app.screenshot(name);
  };

  // Setup: the discovered paths, as offered.
  await find(driver, byText("BIENVENUE"), "the wizard's welcome");
  await press(await find(driver, byText("Continuer", "button"), "Continuer"), "Continuer");
  await find(driver, byText("Où sont vos jeux ?"), "the installation step");
  for (const button of await driver.findElements(byText("Utiliser le chemin détecté", "button"))) {
    await press(button, "a detected path");
  }
  await press(await find(driver, byText("Continuer", "button"), "Continuer"), "Continuer");
  await find(driver, byText("Choisissez le comportement sûr."), "the safety step");
  await press(await find(driver, byText("Terminer", "button"), "Terminer"), "Terminer");
  await find(driver, byText("Configurations locales et lancements FiveM."), "the profiles view");
  await shot("1-setup-done");

  // A new profile.
  await press(await find(driver, byText("Nouveau profil", "button"), "Nouveau profil"), "Nouveau profil");
  const created = await find(driver, By.css(".dialog[aria-label='Nouveau profil']"), "the editor");
  const [name] = await created.findElements(By.css("input[type=text]"));
  await name.sendKeys("Alpha RP", Key.ENTER);
  const card = "//article[contains(@class,'profile-card')][.//h3[.='Alpha RP']]";
  const cardButton = (label) =>
    find(driver, By.xpath(`${card}//button[@aria-label=${JSON.stringify(label)}]`), label);
  await cardButton("Appliquer");
  await shot("2-profile-created");

  // The capture through the editor and the scripted open dialog.
  await press(await cardButton("Modifier Alpha RP"), "the cover");
  const editor = await find(driver, By.css(".dialog[aria-label='Modifier le profil']"), "the editor");
  await press(
    await editor.findElement(By.xpath(".//button[.//strong[.='CitizenFX.ini']]")),
    "the capture",
  );
  await find(driver, byText("CitizenFX.ini capturé"), "the captured toast");
  await find(driver, byText("Capturé et vérifié", "small"), "the captured state");
  const asked = fs.readFileSync(`${answers}.asked`, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.deepEqual(
    asked.map((a) => [a.call, a.filters]),
    [["plugin:dialog|open", [{ name: "CitizenFX", extensions: ["ini"] }]]],
  );
  await shot("3-captured");
  await press(await editor.findElement(byText("Annuler", "button")), "Annuler");
  await waitFor(async () => (await driver.findElements(By.css(".dialog"))).length === 0, {
    what: "the editor to close",
  });

  // FiveM's file changes after the capture; the apply brings the captured bytes back.
  fs.writeFileSync(install.ini, BEFORE_APPLY);
  await press(await cardButton("Appliquer"), "Appliquer");
  await find(driver, byText("Profil appliqué et vérifié"), "the applied toast");
  assert.equal(fs.readFileSync(install.ini, "utf8"), CAPTURED);
  await find(driver, By.xpath(`${card}//span[.='Appliqué']`), "the applied status");

  // The applied transaction stays open: the recovery dialog offers keep or restore.
  const recovery = await find(
    driver,
    By.css(".dialog[aria-label='Récupération nécessaire']"),
    "the recovery dialog",
  );
  assert.match(await recovery.getText(), /Alpha RP/);
  await shot("4-applied-recovery-offered");
  await press(await recovery.findElement(byText("Restaurer l’état précédent", "button")), "Restaurer");
  await find(driver, byText("État précédent restauré"), "the restored toast");
  await waitFor(async () => (await driver.findElements(By.css(".dialog"))).length === 0, {
    what: "the recovery dialog to close",
  });
  assert.equal(fs.readFileSync(install.ini, "utf8"), BEFORE_APPLY);
  const boot = JSON.parse((await app.invoke("bootstrap", {})).json);
  assert.deepEqual(boot.recovery, []);
  await shot("5-restored");
});
