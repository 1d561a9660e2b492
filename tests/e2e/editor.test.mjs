// The profile editor in the real window: saving keeps notes the editor does not show, the
// export's save dialog (GTK's own, answered from the keyboard) behaves as the Windows one
// (the filter's extension added to a bare name, one question of the program's own before
// replacing, whether the extension was typed or not), and the selects are drawn by the
// style sheet in both themes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import {
  answerWindow,
  byText,
  fakeInstallation,
  fileChooser,
  find,
  makeTempDir,
  press,
  shownWindows,
  startApp,
  test,
  waitFor,
} from "./harness.mjs";

const IMPORT_NOTES = "Profil importé : les chemins locaux doivent être confirmés.";

// The program past its setup, showing the profiles view, with `env` added to its
// environment. Its dialogs are GTK's own, or with `answers` scripted (one per line). The
// page drew its first screen before the settings were saved, so it is drawn again.
async function readyApp(t, { answers, env = {} } = {}) {
  const install = fakeInstallation("tarvels-e2e-editor-");
  t.after(() => fs.rmSync(install.root, { recursive: true, force: true }));
  const script = answers && path.join(install.root, "dialog-answers");
  if (script) fs.writeFileSync(script, answers.map((a) => `${a}\n`).join(""));
  const app = await startApp(t, {
    env: {
      LOCALAPPDATA: install.local,
      ProgramFiles: install.programs,
      TARVELS_TEST_DIALOG_ANSWERS: script,
      ...env,
    },
  });
  const saved = await app.invoke("save_settings", {
    settings: {
      setupComplete: true,
      fivemExecutable: path.join(install.fivem, "FiveM.exe"),
      fivemDataDirectory: install.fivem,
      gtaDirectory: install.gta,
      visualPackRoot: null,
      language: "fr",
      cachePolicy: "prompt_if_large",
    },
  });
  assert.equal(saved.ok, true, saved.json);
  await reload(app);
  return { ...app, install };
}

// Draws the page again from a fresh bootstrap (after changes made through invoke).
async function reload(app) {
  await app.driver.navigate().refresh();
  await find(app.driver, byText("Configurations locales et lancements FiveM."), "the profiles view");
}

function sql(app, statement) {
  return execFileSync("sqlite3", [path.join(app.dataRoot, "tarvels.sqlite"), statement], {
    encoding: "utf8",
  }).replace(/\n$/, "");
}

async function create(app, name) {
  const created = await app.invoke("create_profile", {
    input: {
      name,
      notes: "",
      serverLabel: null,
      serverTarget: null,
      pureMode: null,
      gameBuild: null,
      restorePolicy: "ask_after_exit",
      favorite: false,
    },
  });
  assert.equal(created.ok, true, created.json);
  return JSON.parse(created.json);
}

async function openEditor(driver, name) {
  const label = JSON.stringify(`Modifier ${name}`);
  await press(await find(driver, By.css(`button[aria-label=${label}]`), label), label);
  return find(driver, By.css(".dialog[aria-label='Modifier le profil']"), "the editor");
}

test("saving an imported profile in the editor keeps its notes", async (t) => {
  const archive = path.join(fs.realpathSync(makeTempDir("tarvels-e2e-archive-")), "alpha.tarvel");
  t.after(() => fs.rmSync(path.dirname(archive), { recursive: true, force: true }));
  const app = await readyApp(t, { answers: [archive] });
  const { driver } = app;
  const source = await create(app, "Alpha");
  const exported = await app.invoke("export_profile", { profileId: source.id, destination: archive });
  assert.equal(exported.ok, true, exported.json);
  await reload(app);

  // The import through the page's own button and the scripted open dialog.
  const importButton = await find(driver, By.css("button[aria-label='Importer un profil']"), "Importer");
  await press(importButton, "Importer");
  await find(driver, byText("Profil importé"), "the imported toast");
  const imported = "Alpha — importé";
  assert.equal(sql(app, `SELECT notes FROM profiles WHERE name = '${imported}'`), IMPORT_NOTES);

  // The editor changes nothing and saves.
  const editor = await openEditor(driver, imported);
  await press(await editor.findElement(byText("Mettre à jour", "button")), "Mettre à jour");
  await find(driver, byText("Profil mis à jour"), "the updated toast");
  assert.equal(sql(app, `SELECT notes FROM profiles WHERE name = '${imported}'`), IMPORT_NOTES);
});

// WebKitGTK's own grapheme segmentation: an emoji fits as the 64th character although it
// takes a 65th UTF-16 unit, and a flag past the limit is refused whole, not halved.
test("the name field counts characters and keeps graphemes whole", async (t) => {
  const app = await readyApp(t);
  const { driver } = app;
  await press(await find(driver, byText("Nouveau profil", "button"), "Nouveau profil"), "Nouveau profil");
  const field = await find(driver, By.css("input[placeholder='Los Santos RP']"), "the name field");
  const enter = (value) =>
    driver.executeScript(
      `const [field, value] = arguments;
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, value);
       field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText" }));
       return JSON.stringify([typeof Intl.Segmenter, field.value]);`,
      field,
      value,
    ).then(JSON.parse);
  const a62 = "a".repeat(62);
  const emoji = "\u{1F600}";
  const flag = "\u{1F1EB}\u{1F1F7}";
  assert.deepEqual(await enter(a62 + emoji), ["function", a62 + emoji]);
  assert.deepEqual(await enter(a62 + emoji + flag), ["function", a62 + emoji]);
  assert.deepEqual(await enter(a62 + emoji + emoji), ["function", a62 + emoji + emoji]);
});

test("the export's save dialog adds the filter's extension and asks before replacing", async (t) => {
  const dir = fs.realpathSync(makeTempDir("tarvels-e2e-export-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const mine = path.join(dir, "mine");
  const app = await readyApp(t); // GTK's own save dialog, answered from the keyboard
  const { driver } = app;
  await create(app, "Alpha");
  await reload(app);
  const editor = await openEditor(driver, "Alpha");
  const exportTile = await editor.findElement(By.xpath(".//button[.//strong[.='Exporter']]"));
  const isArchive = (file) =>
    fs.existsSync(file) && fs.readFileSync(file).subarray(0, 2).toString("latin1") === "PK";
  const typeName = (name) => ["ctrl+a", { type: name }, "Return"];
  const question = (w) => w.title === "Confirmer l’enregistrement";

  // A bare name gains ".tarvel".
  await press(exportTile, "Exporter");
  await answerWindow(fileChooser, "the save dialog", ...typeName(mine));
  await waitFor(() => isArchive(`${mine}.tarvel`), { what: "mine.tarvel" });
  assert.equal(fs.existsSync(mine), false);

  // Something of the user's own in its place: the same name asks first. "Non" keeps it
  // and shows the save dialog again, in its folder and holding the name as typed, to
  // which the user adds "-2".
  fs.writeFileSync(`${mine}.tarvel`, "the user's own file");
  await press(exportTile, "Exporter");
  await answerWindow(fileChooser, "the save dialog", ...typeName(mine));
  await answerWindow(question, "the replace question", "alt+n");
  await answerWindow(fileChooser, "the save dialog again", "End", { type: "-2" }, "Return");
  await waitFor(() => isArchive(`${mine}-2.tarvel`), { what: "mine-2.tarvel" });
  assert.equal(fs.readFileSync(`${mine}.tarvel`, "utf8"), "the user's own file");

  // "Oui" replaces it.
  await press(exportTile, "Exporter");
  await answerWindow(fileChooser, "the save dialog", ...typeName(mine));
  await answerWindow(question, "the replace question", "alt+o");
  await waitFor(() => isArchive(`${mine}.tarvel`), { what: "mine.tarvel replaced" });
  assert.equal((await driver.findElements(By.css(".inline-error"))).length, 0);
  assert.deepEqual(fs.readdirSync(dir).sort(), ["mine-2.tarvel", "mine.tarvel"]);

  // The name typed with its extension gets the same question, the program's own, and only
  // that one: GTK's ("A file named … already exists", Cancel/Replace) never shows. GTK
  // lists the files that match the typed name; a Return sent before that list shows is
  // lost to it, so the Return waits for the list.
  fs.writeFileSync(`${mine}.tarvel`, "the user's own file");
  await press(exportTile, "Exporter");
  await answerWindow(fileChooser, "the save dialog", "ctrl+a", { type: `${mine}.tarvel` });
  const isCompletion = (w) =>
    w.role === null &&
    execFileSync("xprop", ["-id", w.id, "_NET_WM_WINDOW_TYPE"], { encoding: "utf8" }).includes(
      "_NET_WM_WINDOW_TYPE_COMBO",
    );
  await waitFor(() => shownWindows().some(isCompletion), { what: "the list of matching files" });
  const questionAlone = () => {
    const windows = shownWindows();
    return windows.some(question) && !windows.some(fileChooser) ? windows : null;
  };
  // On a loaded machine the list may still take the first Return for itself (it picks the
  // match, which is the typed name): the chooser then stays, holding that name, and the
  // next Return is the chooser's own.
  let shown = null;
  for (let attempt = 0; attempt < 3 && shown === null; attempt++) {
    if (shownWindows().some(question)) break;
    execFileSync("xdotool", ["key", "--clearmodifiers", "Return"], { timeout: 5000 });
    shown = await waitFor(questionAlone, { timeout: 5000, what: "the program's replace question, alone" }).catch(
      () => null,
    );
  }
  shown ??= await waitFor(questionAlone, { what: "the program's replace question, alone" });
  assert.deepEqual(
    shown.filter((w) => !question(w)).map((w) => w.title),
    ["Tarvels"],
  );
  await answerWindow(question, "the replace question", "alt+o");
  await waitFor(() => isArchive(`${mine}.tarvel`), { what: "mine.tarvel replaced once asked" });
  await waitFor(() => shownWindows().every((w) => w.title === "Tarvels"), {
    what: "no question left",
  });
  assert.deepEqual(fs.readdirSync(dir).sort(), ["mine-2.tarvel", "mine.tarvel"]);
});

// The selects of the editor and of the settings, in the light and the dark theme: drawn
// on the page's base colour with the control radius and an arrow of the style sheet, not
// as GTK's combo box.
for (const [theme, env] of [
  ["light", { GTK_THEME: "Adwaita" }],
  ["dark", { GTK_THEME: "Adwaita:dark" }],
]) {
  test(`selects follow the style sheet in the ${theme} theme`, async (t) => {
    const app = await readyApp(t, { env });
    const { driver } = app;
    const dark = await driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
    assert.equal(dark, theme === "dark");
    await create(app, "Alpha");
    await reload(app);

    const looks = () =>
      driver.executeScript(`
        const base = getComputedStyle(document.documentElement).getPropertyValue("--app-base").trim();
        const probe = document.createElement("div");
        probe.style.color = base;
        document.body.append(probe);
        const baseColour = getComputedStyle(probe).color;
        probe.remove();
        return JSON.stringify([...document.querySelectorAll("select")].map((s) => {
          const c = getComputedStyle(s);
          return { appearance: c.appearance || c.webkitAppearance,
                   onBase: c.backgroundColor === baseColour,
                   arrow: c.backgroundImage.includes("gradient"), radius: c.borderRadius };
        }));`);
    // Once the entry animations have ended and two more frames have been drawn.
    const settled = async () => {
      await waitFor(
        () =>
          driver.executeScript(
            "return document.getAnimations().every((a) => a.playState !== 'running');",
          ),
        { what: "the animations to end" },
      );
      await driver.executeAsyncScript(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
      );
    };

    await openEditor(driver, "Alpha");
    const editorSelects = JSON.parse(await looks());
    assert.equal(editorSelects.length, 3);
    for (const s of editorSelects) {
      assert.deepEqual(s, { appearance: "none", onBase: true, arrow: true, radius: "8px" });
    }
    await settled();
    await app.screenshot(`editor-${theme}`);
    await driver.executeScript("document.querySelector('.compact-field').scrollIntoView();");
    await settled();
    await app.screenshot(`editor-pack-${theme}`);

    await press(await find(driver, byText("Annuler", "button"), "Annuler"), "Annuler");
    await press(await find(driver, By.css("button[aria-label='Réglages']"), "Réglages"), "Réglages");
    await find(driver, byText("Politique du cache"), "the settings");
    assert.deepEqual(JSON.parse(await looks()), [
      { appearance: "none", onBase: true, arrow: true, radius: "7px" },
    ]);
    await settled();
    await app.screenshot(`settings-${theme}`);
  });
}
