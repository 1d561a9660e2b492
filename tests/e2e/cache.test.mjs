// The cache view on FiveM installed the standard way: FiveM.exe beside FiveM.app, the caches
// in FiveM.app/data, and the FiveM folder that discovery proposes saved by the wizard. The
// view shows the real sizes; a cache goes into quarantine and comes back byte for byte;
// another is deleted for good after the confirmation.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { byText, fakeInstallation, find, press, startApp, test, waitFor } from "./harness.mjs";

const MiB = 1024 * 1024;

test("the cache view measures, quarantines, restores and deletes FiveM.app's caches", async (t) => {
  const install = fakeInstallation("tarvels-e2e-cache-");
  t.after(() => fs.rmSync(install.root, { recursive: true, force: true }));
  const data = path.join(install.fivem, "FiveM.app", "data");
  const mainCache = path.join(data, "cache");
  const serverCache = path.join(data, "server-cache");
  const index = crypto.randomBytes(3 * MiB);
  const server = crypto.randomBytes(2 * MiB);
  fs.mkdirSync(path.join(mainCache, "db"), { recursive: true });
  fs.writeFileSync(path.join(mainCache, "db", "index.bin"), index);
  fs.mkdirSync(serverCache, { recursive: true });
  fs.writeFileSync(path.join(serverCache, "blob.bin"), server);

  const app = await startApp(t, {
    env: { LOCALAPPDATA: install.local, ProgramFiles: install.programs },
  });
  const { driver } = app;
  const quarantineFolder = path.join(app.dataRoot, "quarantine");
  const entries = () => fs.readdirSync(quarantineFolder);

  // Setup with the discovered paths, as a new user takes them.
  await find(driver, byText("BIENVENUE"), "the wizard's welcome");
  await press(await find(driver, byText("Continuer", "button"), "Continuer"), "Continuer");
  await find(driver, byText("Où sont vos jeux ?"), "the installation step");
  for (const button of await driver.findElements(byText("Utiliser le chemin détecté", "button"))) {
    await press(button, "a detected path");
  }
  await press(await find(driver, byText("Continuer", "button"), "Continuer"), "Continuer");
  await find(driver, byText("Choisissez le comportement sûr."), "the safety step");
  await press(await find(driver, byText("Terminer", "button"), "Terminer"), "Terminer");
  const boot = JSON.parse((await app.invoke("bootstrap", {})).json);
  assert.equal(boot.settings.fivemDataDirectory, install.fivem);

  await press(await find(driver, By.css("button[aria-label='Cache']"), "the cache view"), "Cache");
  const category = (label) =>
    `//div[contains(@class,'cache-categories')]//article[.//strong[.=${JSON.stringify(label)}]]`;
  const sizeOf = async (label, size) =>
    find(driver, By.xpath(`${category(label)}//span[.=${JSON.stringify(size)}]`), `${label}: ${size}`);
  await find(driver, By.xpath("//div[contains(@class,'cache-total')]//strong[.='5.0 Mo']"), "the total");
  await sizeOf("Cache principal", "3.0 Mo");
  await sizeOf("Cache serveur", "2.0 Mo");
  await sizeOf("Cache serveur privé", "0 o");
  await app.screenshot("1-sizes");

  // The main cache into quarantine: FiveM finds an empty folder, the bytes lie in the entry.
  await press(
    await find(driver, By.xpath(`${category("Cache principal")}//button`), "Mettre en quarantaine"),
    "Mettre en quarantaine",
  );
  await find(driver, byText("Cache placé en quarantaine"), "the quarantined toast");
  await sizeOf("Cache principal", "0 o");
  assert.deepEqual(fs.readdirSync(mainCache), []);
  assert.equal(entries().length, 1);
  const payload = path.join(quarantineFolder, entries()[0], "payload");
  assert.ok(fs.readFileSync(path.join(payload, "db", "index.bin")).equals(index));
  const entry = (name) =>
    `//div[contains(@class,'quarantine-list')]//article[.//strong[.=${JSON.stringify(name)}]]`;
  await find(driver, By.xpath(`${entry("cache")}//span[starts-with(.,'3.0 Mo')]`), "the entry");
  await app.screenshot("2-quarantined");

  // Back in place, byte for byte.
  await press(
    await find(driver, By.xpath(`${entry("cache")}//button[@aria-label='Restaurer']`), "Restaurer"),
    "Restaurer",
  );
  await find(driver, byText("Cache restauré"), "the restored toast");
  await sizeOf("Cache principal", "3.0 Mo");
  assert.ok(fs.readFileSync(path.join(mainCache, "db", "index.bin")).equals(index));

  // The server cache into quarantine, then deleted for good once confirmed.
  await press(
    await find(driver, By.xpath(`${category("Cache serveur")}//button`), "Mettre en quarantaine"),
    "Mettre en quarantaine",
  );
  const remove = await find(
    driver,
    By.xpath(`${entry("server cache")}//button[@aria-label='Supprimer définitivement']`),
    "Supprimer définitivement",
  );
  // The restored entry's folder stays, emptied; the new one holds the payload.
  const deleted = entries().find((id) => fs.existsSync(path.join(quarantineFolder, id, "payload")));
  assert.ok(fs.readFileSync(path.join(quarantineFolder, deleted, "payload", "blob.bin")).equals(server));
  await press(remove, "Supprimer définitivement");
  const question = await waitFor(() => driver.switchTo().alert().then((a) => a, () => null), {
    what: "the confirmation",
  });
  assert.equal(await question.getText(), "Supprimer définitivement cette quarantaine interne ?");
  await question.accept();
  await find(driver, byText("Quarantaine supprimée"), "the deleted toast");
  assert.equal(fs.existsSync(path.join(quarantineFolder, deleted)), false);
  assert.deepEqual(fs.readdirSync(serverCache), []);
  await find(driver, byText("Aucune quarantaine active"), "the empty quarantine list");
  await sizeOf("Cache serveur", "0 o");
  await app.screenshot("3-deleted");
});
