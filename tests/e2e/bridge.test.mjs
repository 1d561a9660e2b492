// Calls from the page through window.__TARVELS_IPC__: replies with exact JSON, the shell's
// plain-text refusals (never Error objects), scripted native dialogs, and the page's
// content-security policy.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { makeTempDir, startApp, test, waitFor } from "./harness.mjs";

const settings = {
  setupComplete: false,
  fivemExecutable: null,
  fivemDataDirectory: null,
  gtaDirectory: null,
  visualPackRoot: null,
  language: "en",
  cachePolicy: "never",
};

test("a command call resolves with the reply's exact JSON", async (t) => {
  const local = makeTempDir();
  t.after(() => fs.rmSync(local, { recursive: true, force: true }));
  fs.mkdirSync(path.join(local, "FiveM", "FiveM.app"), { recursive: true });
  fs.writeFileSync(path.join(local, "FiveM", "FiveM.exe"), "");
  const app = await startApp(t, { env: { LOCALAPPDATA: local, ProgramFiles: undefined } });

  assert.deepEqual(await app.invoke("save_settings", { settings }), {
    ok: true,
    json: JSON.stringify(settings),
  });
  const item = (kind, p) => ({ kind, path: p, valid: true, source: "LOCALAPPDATA", message: "Détecté" });
  const expected = {
    supportedPlatform: true,
    fivem: [item("fivem", path.join(local, "FiveM", "FiveM.exe"))],
    gta: [],
    citizenfx: [item("fivem_data", path.join(local, "FiveM"))],
  };
  // Extra keys are ignored.
  const discovery = await app.invoke("refresh_discovery", { unexpected: 1 });
  assert.deepEqual(discovery, { ok: true, json: JSON.stringify(expected) });
  // The page drew its first screen from its own first call: the setup wizard, since setup
  // is not complete.
  await waitFor(
    () => app.driver.executeScript(`return !!document.querySelector(".app-root > .wizard");`),
    { what: "the page's setup wizard" },
  );
});

test("a failing command rejects with the error payload object, not an Error", async (t) => {
  const app = await startApp(t);
  const failed = await app.invoke("save_settings", { settings: { ...settings, setupComplete: true } });
  assert.deepEqual(failed, {
    ok: false,
    json: JSON.stringify({
      code: "VALIDATION_ERROR",
      title: "Configuration invalide",
      message: "FiveM, ses données et GTA V doivent être confirmés.",
      recoverable: true,
      suggestedAction: "Corrigez les éléments signalés puis réessayez.",
    }),
    type: "object",
    isError: false,
  });
  // Arguments that cannot be read: the shell's plain text, naming the key and command.
  const unreadable = await app.invoke("save_settings", { settings: { ...settings, language: 5 } });
  assert.equal(unreadable.ok, false);
  assert.equal(unreadable.type, "string");
  assert.match(JSON.parse(unreadable.json), /^invalid args `settings` for command `save_settings`/);
  const missing = await app.invoke("save_settings", { Settings: settings });
  assert.match(JSON.parse(missing.json), /^invalid args `settings` for command `save_settings`: missing/);
});

test("a name that is no command rejects with the shell's plain text", async (t) => {
  const app = await startApp(t);
  for (const name of ["bootstrap ", "Refresh_discovery", "xrefresh_discovery"]) {
    assert.deepEqual(await app.invoke(name, {}), {
      ok: false,
      json: JSON.stringify(`command ${name} not found`),
      type: "string",
      isError: false,
    });
  }
});

test("facility calls: carried out, not available here, or refused outside the list", async (t) => {
  const app = await startApp(t);
  const listened = await app.invoke("plugin:event|listen", { event: "session-ended" });
  assert.equal(listened.ok, true);
  assert.match(listened.json, /^[1-9][0-9]*$/);
  assert.deepEqual(
    await app.invoke("plugin:event|unlisten", { event: "session-ended", eventId: Number(listened.json) }),
    { ok: true, json: "null" },
  );
  const bad = await app.invoke("plugin:event|listen", { event: "no spaces" });
  assert.equal(bad.ok, false);
  assert.equal(bad.type, "string");

  const title = await app.invoke("plugin:window|title", {});
  assert.deepEqual(title, {
    ok: false, json: JSON.stringify("plugin:window|title is not available here"), type: "string", isError: false,
  });
  const message = await app.invoke("plugin:dialog|message", { message: "x" });
  assert.equal(message.ok, false);
  assert.equal(message.type, "string");
  assert.match(JSON.parse(message.json), /^plugin:dialog\|message not allowed/);

  // listen() yields a function that ends the subscription.
  const unlistenType = await app.driver.executeAsyncScript(
    `const done = arguments[0];
     window.__TARVELS_IPC__.listen("session-ended", () => {}).then((u) => { const t = typeof u; u(); done(t); }, (e) => done("rejected " + e));`,
  );
  assert.equal(unlistenType, "function");

  // What the page's side does with an event the shell delivers: each listener of that
  // event gets the record with the parsed payload, until it is unlistened.
  const delivered = await app.driver.executeAsyncScript(
    `const done = arguments[0];
     const seen = [];
     window.__TARVELS_IPC__.listen("session-ended", (e) => seen.push(e)).then((unlisten) => {
       window.__TARVELS_DELIVER__("session-ended", '{"sessionId":"s1","resolution":"kept"}');
       window.__TARVELS_DELIVER__("other-event", "{}");
       unlisten();
       window.__TARVELS_DELIVER__("session-ended", "{}");
       done(seen);
     });`,
  );
  assert.equal(delivered.length, 1);
  assert.equal(delivered[0].event, "session-ended");
  assert.deepEqual(delivered[0].payload, { sessionId: "s1", resolution: "kept" });
});

test("native dialogs answer through the bridge with the chosen path or null", async (t) => {
  const dir = makeTempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const answers = path.join(dir, "answers");
  fs.writeFileSync(answers, "/chosen/Fichier « é ».ini\n\n/saved/profil.tarvel\n");
  const app = await startApp(t, { env: { TARVELS_TEST_DIALOG_ANSWERS: answers } });

  const filters = [{ name: "CitizenFX", extensions: ["ini"] }];
  assert.deepEqual(
    await app.invoke("plugin:dialog|open", { options: { multiple: false, directory: false, filters } }),
    { ok: true, json: JSON.stringify("/chosen/Fichier « é ».ini") },
  );
  assert.deepEqual(await app.invoke("plugin:dialog|open", { options: { directory: true } }), {
    ok: true, json: "null",
  });
  assert.deepEqual(
    await app.invoke("plugin:dialog|save", {
      options: { defaultPath: "profil.tarvel", filters: [{ name: "Profil Tarvels", extensions: ["tarvel"] }] },
    }),
    { ok: true, json: JSON.stringify("/saved/profil.tarvel") },
  );
  const asked = fs.readFileSync(`${answers}.asked`, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.deepEqual(asked.map((a) => a.call), ["plugin:dialog|open", "plugin:dialog|open", "plugin:dialog|save"]);
  assert.deepEqual(asked[0].filters, filters);
  assert.equal(asked[1].directory, true);
  assert.equal(asked[2].defaultPath, "profil.tarvel");

  const wrong = await app.invoke("plugin:dialog|open", { options: { multiple: "yes" } });
  assert.equal(wrong.ok, false);
  assert.equal(wrong.type, "string");
});

test("the page runs under the content-security policy: no inline script, no eval", async (t) => {
  const app = await startApp(t);
  const result = await app.driver.executeScript(`
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.head.appendChild(s);
    let evalRan = false;
    try { evalRan = window.eval("true"); } catch (e) { evalRan = false; }
    return { inline: window.__inlineRan === true, evalRan };`);
  assert.deepEqual(result, { inline: false, evalRan: false });
});
