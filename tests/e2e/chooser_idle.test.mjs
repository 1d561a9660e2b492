// GTK's own file chooser (no scripted answer) left open longer than WebKit keeps its idle
// script context (about ten seconds), three times in one run of the program, the page
// calling again before each answer: each answer reaches the call that opened the chooser,
// and the program is still there to serve the next call.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  answerWindow,
  fileChooser,
  makeTempDir,
  shownWindows,
  startApp,
  test,
  waitFor,
} from "./harness.mjs";

// Longer than WebKit's ten seconds without a script message, with room for its timer.
const PAST_IDLE_MS = 13000;

// Three choosers of about 13 s each, and the program's start and end: above the usual bound.
const BOUND_MS = 150000;

test("a chooser left open past WebKit's idle time answers the page, three times", { timeout: BOUND_MS }, async (t) => {
  const dir = fs.realpathSync(makeTempDir("tarvels-e2e-chooser-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const ini = path.join(dir, "FiveM", "CitizenFX.ini");
  fs.mkdirSync(path.dirname(ini));
  fs.writeFileSync(ini, "[Game]\n");
  const app = await startApp(t);
  const { driver } = app;

  // Opens the chooser from the page as chooseFile does, without waiting for it: the answer
  // lands in window.__chosen.
  async function openChooser() {
    await driver.executeScript(
      `window.__chosen = null;
       window.__TARVELS_IPC__.invoke("plugin:dialog|open", { options: arguments[0] }).then(
         (value) => { window.__chosen = { ok: true, json: JSON.stringify(value) }; },
         (error) => { window.__chosen = { ok: false, json: JSON.stringify(String(error)) }; });`,
      {
        multiple: false,
        directory: false,
        defaultPath: path.dirname(ini),
        filters: [{ name: "CitizenFX", extensions: ["ini"] }],
      },
    );
    await waitFor(() => shownWindows().some(fileChooser), { what: "GTK's file chooser" });
    // Nothing from the page meanwhile: WebKit drops its idle context. Then a call of the
    // page while the chooser is still open: WebKit makes a new one.
    await new Promise((resolve) => setTimeout(resolve, PAST_IDLE_MS));
    const meanwhile = await app.invoke("plugin:event|listen", { event: "session-ended" });
    assert.equal(meanwhile.ok, true, meanwhile.json);
    assert.equal(await driver.executeScript("return window.__chosen"), null, "answered before the player");
  }
  const chosen = () =>
    waitFor(() => driver.executeScript("return window.__chosen"), { what: "the page's answer" });

  for (let round = 1; round <= 2; round++) {
    await openChooser();
    await answerWindow(fileChooser, `the chooser, round ${round}`, "Escape");
    assert.deepEqual(await chosen(), { ok: true, json: "null" }, `round ${round}`);
  }
  await openChooser();
  await answerWindow(fileChooser, "the chooser, round 3", "ctrl+l", { type: path.basename(ini) }, "Return");
  assert.deepEqual(await chosen(), { ok: true, json: JSON.stringify(ini) });

  // Still running: the next call is served.
  const listened = await app.invoke("plugin:event|listen", { event: "session-ended" });
  assert.equal(listened.ok, true, listened.json);
  assert.deepEqual(shownWindows().filter(fileChooser), []);
});
