// The first start through the real page: the setup wizard offers the discovered FiveM and
// game paths, its last button saves them and opens the profiles view, and a profile made
// in the editor appears as a card.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { byText, fakeInstallation, find, startApp, test, waitFor } from "./harness.mjs";

test("the setup wizard saves the discovered paths and a profile is created in the editor", async (t) => {
  const install = fakeInstallation("tarvels-e2e-wizard-");
  t.after(() => fs.rmSync(install.root, { recursive: true, force: true }));
  const app = await startApp(t, {
    env: { LOCALAPPDATA: install.local, ProgramFiles: install.programs },
  });
  const { driver } = app;

  await find(driver, byText("BIENVENUE"), "the wizard's welcome");
  await app.screenshot("wizard-welcome");
  await (await find(driver, byText("Continuer", "button"), "Continuer")).click();

  await find(driver, byText("Où sont vos jeux ?"), "the installation step");
  const continueButton = await find(driver, byText("Continuer", "button"), "Continuer");
  assert.equal(await continueButton.isEnabled(), false);
  const offered = await driver.findElements(byText("Utiliser le chemin détecté", "button"));
  assert.equal(offered.length, 3);
  for (const button of offered) await button.click();
  assert.equal((await driver.findElements(byText("Détecté", "small"))).length, 0);
  await app.screenshot("wizard-paths");
  assert.equal(await continueButton.isEnabled(), true);
  await continueButton.click();

  await find(driver, byText("Choisissez le comportement sûr."), "the safety step");
  await app.screenshot("wizard-safety");
  await (await find(driver, byText("Terminer", "button"), "Terminer")).click();

  await find(driver, byText("Configurations locales et lancements FiveM."), "the profiles view");
  await find(driver, byText("Réglage enregistré"), "the saved toast");
  await app.screenshot("profiles-empty");
  const saved = JSON.parse((await app.invoke("bootstrap", {})).json).settings;
  assert.deepEqual(
    [saved.setupComplete, saved.fivemExecutable, saved.fivemDataDirectory, saved.gtaDirectory],
    [true, path.join(install.fivem, "FiveM.exe"), install.fivem, install.gta],
  );

  // The editor: a name and a server target, then submitted.
  const [create] = await driver.findElements(byText("Nouveau profil", "button"));
  await create.click();
  const dialog = await find(driver, By.css(".dialog[aria-label='Nouveau profil']"), "the editor");
  const inputs = await dialog.findElements(By.css("input[type=text]"));
  await inputs[0].sendKeys("Alpha RP");
  await inputs[2].sendKeys("127.0.0.1:30120");
  await app.screenshot("editor");
  // Enter in a text field submits (the settings toast may still lie over the button).
  await inputs[2].sendKeys(Key.ENTER);

  await find(driver, By.xpath("//article[contains(@class,'profile-card')]//h3[.='Alpha RP']"), "the new card");
  await find(driver, byText("Profil créé"), "the created toast");
  // A target without a label is shown under the back end's default label.
  const meta = await driver.findElement(By.css(".profile-card .profile-meta"));
  assert.match(await meta.getText(), /Serveur/);
  const [profile] = JSON.parse((await app.invoke("bootstrap", {})).json).profiles;
  assert.deepEqual([profile.name, profile.serverLabel, profile.serverTarget], ["Alpha RP", "Serveur", "127.0.0.1:30120"]);
  assert.equal((await driver.findElements(By.css(".dialog"))).length, 0);
  await app.screenshot("profile-created");
});
