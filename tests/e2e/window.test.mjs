// The real window: its size, place and frame, the data folder a first start creates, a
// second start that hands over, and a screenshot of what the window shows.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { makeTempDir, runProgram, startApp, test } from "./harness.mjs";

// The X properties of the mapped top-level window of that title (GTK's hidden client
// leader window carries the application's name too, at another size).
function windowProperties(title, size) {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  const line = tree
    .split("\n")
    .find((l) => l.includes(`"${title}"`) && l.includes(` ${size}+`));
  assert.ok(line, `no window "${title}" of ${size} in\n${tree}`);
  const id = line.trim().split(/\s+/)[0];
  return execFileSync("xprop", ["-id", id, "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"], {
    encoding: "utf8",
  });
}

function utcDate() {
  return new Date().toISOString().slice(0, 10);
}

test("the window is 400 by 500, centred, undecorated and not resizable", async (t) => {
  const app = await startApp(t);
  const rect = await app.driver.manage().window().getRect();
  assert.equal(rect.width, 400);
  assert.equal(rect.height, 500);
  // Xvfb's screen is 1280 by 1024.
  assert.equal(rect.x, (1280 - 400) / 2);
  assert.equal(rect.y, (1024 - 500) / 2);
  assert.deepEqual(
    await app.driver.executeScript("return [window.innerWidth, window.innerHeight]"),
    [400, 500],
  );
  assert.equal(await app.driver.getTitle(), "Tarvels");

  const props = windowProperties("Tarvels", "400x500");
  // Motif hints: flags, functions, decorations, …: the decorations flag set and none asked.
  const motif = props.match(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)/);
  assert.ok(motif, props);
  const [flags, , decorations] = motif[1].split(",").map((v) => Number(v.trim()));
  assert.ok(flags & 2, `decorations flag in ${motif[1]}`);
  assert.equal(decorations, 0);
  assert.match(props, /minimum size: 400 by 500/);
  assert.match(props, /maximum size: 400 by 500/);

  const shot = await app.screenshot("window");
  assert.ok(fs.statSync(shot).size > 1000);
});

test("a first start creates the data folder, its eight folders, the database and the day's log", async (t) => {
  const app = await startApp(t);
  const mode = fs.statSync(app.dataRoot).mode & 0o777;
  assert.equal(mode, 0o700);
  for (const folder of ["objects/sha256", "manifests", "covers", "recovery", "quarantine", "exports", "logs"]) {
    assert.ok(fs.statSync(path.join(app.dataRoot, folder)).isDirectory(), folder);
  }
  assert.ok(fs.statSync(path.join(app.dataRoot, "tarvels.sqlite")).isFile());
  assert.ok(fs.statSync(path.join(app.dataRoot, "logs", `tarvels.log.${utcDate()}`)).isFile());
  // The web view keeps nothing of its own in or beside the data folder.
  assert.deepEqual(fs.readdirSync(app.dataHome), ["dev.brannoq.tarvels"]);
  const expected = ["covers", "exports", "logs", "manifests", "objects", "quarantine", "recovery", "tarvels.sqlite"];
  const extra = fs.readdirSync(app.dataRoot).filter((n) => !expected.includes(n) && !/^tarvels\.sqlite-(wal|shm)$/.test(n));
  assert.deepEqual(extra, []);
});

test("a second start while the window runs exits 0 and creates nothing", async (t) => {
  const app = await startApp(t);
  const otherHome = makeTempDir();
  t.after(() => fs.rmSync(otherHome, { recursive: true, force: true }));
  const second = await runProgram({ env: { XDG_DATA_HOME: otherHome, TARVELS_TEST_INSTANCE: app.instance } });
  assert.equal(second.code, 0, second.stderr);
  assert.deepEqual(fs.readdirSync(otherHome), []);
});

test("a file where the logs folder belongs ends start-up with the display text", async (t) => {
  const home = makeTempDir();
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  fs.mkdirSync(path.join(home, "dev.brannoq.tarvels"), { recursive: true });
  fs.writeFileSync(path.join(home, "dev.brannoq.tarvels", "logs"), "in the way");
  const run = await runProgram({ env: { XDG_DATA_HOME: home } });
  assert.equal(run.code, 1);
  assert.match(run.stderr, /^Tarvels could not start: I\/O error: .*logs/m);
  assert.ok(!fs.existsSync(path.join(home, "dev.brannoq.tarvels", "tarvels.sqlite")));
});
