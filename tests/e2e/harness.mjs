// Starts the real program for one test: its own data folder (XDG_DATA_HOME), its own
// WebKitWebDriver, a WebDriver session on the program's window, and a folder for the
// screenshots. Everything is stopped when the test ends.
import { execFileSync, spawn } from "node:child_process";
import { test as nodeTest } from "node:test";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { Builder, By, error as webdriverError } from "selenium-webdriver";

export const program = process.env.TARVELS_BIN;

// Every test has a bound: one that hangs fails with its name, its after hooks end what it
// started, and the next test runs. The slowest takes a few seconds.
const testTimeout = Number(process.env.TARVELS_E2E_TEST_TIMEOUT ?? 120000);
export function test(name, options, fn) {
  if (typeof options === "function") [options, fn] = [{}, options];
  return nodeTest(name, { timeout: testTimeout, ...options }, fn);
}
// The test build's own instance names: each program started here has one of its own, so it
// never meets (or hands over to) a Tarvels the user runs, nor a copy an earlier test left
// closing. A start handed over to another copy would leave the driver waiting for a window
// that never comes.
let instances = 0;
export function newInstance() {
  return `dev.brannoq.tarvels.e2e.${process.pid}.${++instances}`;
}
export const outputDir = process.env.TARVELS_E2E_OUTPUT ?? path.join(os.tmpdir(), "tarvels-e2e");
export const identity = "dev.brannoq.tarvels";

if (!program) throw new Error("TARVELS_BIN names the program under test");
fs.mkdirSync(outputDir, { recursive: true });

// Polls `probe` until it returns something truthy or the deadline passes.
export async function waitFor(probe, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function makeTempDir(prefix = "tarvels-e2e-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the program through WebKitWebDriver. `prepare(dataHome)` runs before the start. A
// `dataHome` given (an earlier start's, to start the program again on the same data) is
// left in place at the end; one made here is removed.
export async function startApp(t, { prepare, env = {}, dataHome: givenDataHome } = {}) {
  const dataHome = givenDataHome ?? makeTempDir();
  if (prepare) await prepare(dataHome);
  const port = await freePort();
  const driverLogPath = path.join(outputDir, `${slug(t.name)}.driver.log`);
  const driverLog = fs.openSync(driverLogPath, "w");
  // What the driver's environment holds reaches the program it starts; a variable given
  // as undefined is left out. Without LOCALAPPDATA and ProgramFiles the program looks in
  // the Wine prefix: by default one that does not exist, never the machine's own.
  const instance = newInstance();
  const driverEnv = {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    WINEPREFIX: path.join(dataHome, "no-wine-prefix"),
    TARVELS_TEST_INSTANCE: instance,
    ...env,
  };
  for (const key of Object.keys(driverEnv)) if (driverEnv[key] === undefined) delete driverEnv[key];
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: driverEnv,
    stdio: ["ignore", driverLog, driverLog],
  });
  let driver;
  let programPids = [];
  let closed = false;
  // Ends the session and the program (given a moment to close, then killed), once.
  async function close() {
    if (closed) return;
    closed = true;
    if (driver) await bounded(driver.quit(), 15000, "the driver to end its session").catch(() => {});
    // Whatever the driver started and is still there (also a program the session never
    // reached) is given a moment to close, then killed: nothing outlives its test.
    programPids = [...new Set([...programPids, ...childrenOf(driverProcess.pid)])];
    await waitFor(() => programPids.every((pid) => !alive(pid)), {
      timeout: 15000,
      what: "the program to end",
    }).catch(() => programPids.forEach((pid) => alive(pid) && process.kill(pid, "SIGKILL")));
    driverProcess.kill("SIGKILL");
    fs.closeSync(driverLog);
  }
  t.after(async () => {
    await close();
    if (givenDataHome === undefined) fs.rmSync(dataHome, { recursive: true, force: true });
  });
  const server = `http://127.0.0.1:${port}`;
  await waitFor(() => fetch(`${server}/status`).then((r) => r.ok, () => false), {
    what: "WebKitWebDriver",
  });
  driver = await bounded(
    new Builder()
      .usingServer(server)
      .withCapabilities({
        browserName: "Tarvels",
        "webkitgtk:browserOptions": { binary: program, args: ["--automation"] },
      })
      .build(),
    60000,
    "the driver's session on the program's window",
  ).catch((e) => {
    throw new Error(`${e.message}; the driver's log ends with:\n${tail(driverLogPath)}`);
  });
  programPids = childrenOf(driverProcess.pid).filter((pid) => exeOf(pid) === realProgram);
  // The page has loaded, with its bridge.
  await waitFor(
    () => driver.executeScript("return document.readyState === 'complete' && !!window.__TARVELS_IPC__"),
    { timeout: 30000, what: "the page" },
  );
  return {
    driver,
    instance,
    dataHome,
    close,
    dataRoot: path.join(dataHome, identity),
    async screenshot(name) {
      const file = path.join(outputDir, `${slug(t.name)}-${name}.png`);
      fs.writeFileSync(file, await driver.takeScreenshot(), "base64");
      return file;
    },
    // Calls window.__TARVELS_IPC__.invoke in the page and reports how it settled, with the
    // rejection's JavaScript type.
    invoke(name, args) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__TARVELS_IPC__.invoke(arguments[0], arguments[1]).then(
           (value) => done({ ok: true, json: JSON.stringify(value) }),
           (error) => done({ ok: false, json: JSON.stringify(error), type: typeof error,
                             isError: error instanceof Error }));`,
        name,
        args,
      );
    },
  };
}

const realProgram = fs.realpathSync(program);

// `promise`, or a rejection naming `what` once `ms` have passed: a call into the driver or
// the program never waits without end.
export function bounded(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

function tail(file, lines = 20) {
  try {
    return fs.readFileSync(file, "utf8").trimEnd().split("\n").slice(-lines).join("\n");
  } catch {
    return "(no log)";
  }
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^\d+ \(.*\) Z /.test(stat); // a zombie has ended
  } catch {
    return false;
  }
}

function childrenOf(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
}

function exeOf(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

function slug(text) {
  return text.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80);
}

// A small opaque PNG of one colour (for cover files).
export function pngBytes(width = 4, height = 3, rgb = [0x3e, 0xcf, 0x8e]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0, ...Array(width).fill(rgb).flat()]));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Runs the program directly (not through the driver) and collects its exit and output. It
// has an instance of its own unless `env` names one (a started app's `instance`).
export function runProgram({ env = {}, args = [], timeout = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, {
      env: { ...process.env, TARVELS_TEST_INSTANCE: newInstance(), ...env },
    });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${program} did not end within ${timeout} ms`));
    }, timeout);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
  });
}

// A fake installation under one temporary root: FiveM under Local (with FiveM.app, its data
// folder and a CitizenFX.ini holding `ini`) and the game under Programs, as discovery looks
// for them through LOCALAPPDATA and ProgramFiles.
// The test build's compiled stand-in for FiveM, and why a test that needs it is skipped
// when it is missing.
export const sleeper = program
  ? path.join(path.dirname(fs.realpathSync(program)), "platform_sleeper")
  : "";
export const sleeperMissing = !(sleeper && fs.existsSync(sleeper)) && "the test build's sleeper is missing";

// A profile card, found by its name.
export const profileCard = (name) =>
  `//article[contains(@class,'profile-card')][.//h3[.=${JSON.stringify(name)}]]`;

// The session's end is noticed within the watcher's 2-second poll; a slow machine gets more.
export const SESSION_END_BOUND = 30000;

// A command through the page's bridge that must succeed; its reply, parsed.
export async function callOk(app, name, args) {
  const reply = await app.invoke(name, args);
  if (!reply.ok) throw new Error(`${name}: ${reply.json}`);
  return JSON.parse(reply.json);
}

// A fake installation whose FiveM.exe is the sleeper; the game a test starts (its pid put in
// `game.pid`) is ended when the test ends, and the installation removed.
export function sleeperInstallation(t, prefix, ini) {
  const install = fakeInstallation(prefix, ini);
  t.after(() => fs.rmSync(install.root, { recursive: true, force: true }));
  const exe = path.join(install.fivem, "FiveM.exe");
  fs.copyFileSync(sleeper, exe);
  fs.chmodSync(exe, 0o755);
  const game = { pid: null };
  t.after(() => {
    if (game.pid !== null) {
      try {
        process.kill(game.pid, "SIGKILL");
      } catch {}
    }
  });
  return { install, exe, game };
}

export function fakeInstallation(prefix, ini = "[Game]\n") {
  const root = fs.realpathSync(makeTempDir(prefix));
  const local = path.join(root, "Local");
  const programs = path.join(root, "Programs");
  const fivem = path.join(local, "FiveM");
  fs.mkdirSync(path.join(fivem, "FiveM.app", "data"), { recursive: true });
  fs.writeFileSync(path.join(fivem, "FiveM.exe"), "MZ");
  const iniPath = path.join(fivem, "FiveM.app", "CitizenFX.ini");
  fs.writeFileSync(iniPath, ini);
  const gta = path.join(programs, "Rockstar Games", "Grand Theft Auto V");
  fs.mkdirSync(gta, { recursive: true });
  fs.writeFileSync(path.join(gta, "GTA5.exe"), "MZ");
  return { root, local, programs, fivem, gta, ini: iniPath };
}

// The element of that tag whose whole text is `text`.
export const byText = (text, tag = "*") =>
  By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`);

// The first displayed element that `locator` finds, waited for.
export async function find(driver, locator, what) {
  return waitFor(
    async () => {
      const found = await driver.findElements(locator);
      return found.length > 0 && (await found[0].isDisplayed()) ? found[0] : null;
    },
    { what },
  );
}

// Clicks once the element is enabled (not while an action is busy) and nothing lies over
// it any more (a toast fades after a few seconds).
export async function press(element, what) {
  await waitFor(
    async () =>
      (await element.isEnabled()) &&
      element.click().then(
        () => true,
        (e) => {
          if (e instanceof webdriverError.ElementClickInterceptedError) return false;
          throw e;
        },
      ),
    { what },
  );
}

// Native windows (GTK's file chooser, the shell's own questions) are answered as a user
// would, from the keyboard: xdotool types through the XTEST extension of the virtual
// display. Every call is bounded. Without a window manager nothing gives a new window the
// keyboard: the test does.
function x11(tool, ...args) {
  return execFileSync(tool, args, { encoding: "utf8", timeout: 5000 }).replace(/\n$/, "");
}

// The program's shown top-level windows, with their title and role.
export function shownWindows() {
  let ids;
  try {
    ids = x11("xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--class", identity);
  } catch (e) {
    if (e.status === 1) return []; // none
    throw e;
  }
  return ids.split("\n").flatMap((id) => {
    try {
      const role = /"(.*)"/.exec(x11("xprop", "-id", id, "WM_WINDOW_ROLE"))?.[1] ?? null;
      return [{ id, title: x11("xdotool", "getwindowname", id), role }];
    } catch (e) {
      if (e.status === 1) return []; // gone since the search
      throw e;
    }
  });
}

// Waits for the shown window that `matches` ({ id, title, role }), gives it the keyboard
// and sends it `keys`: each a key for `xdotool key` ("ctrl+a", "Return") or { type: text }.
export async function answerWindow(matches, what, ...keys) {
  const { id } = await waitFor(() => shownWindows().find(matches), { what });
  x11("xdotool", "windowfocus", id);
  await waitFor(() => x11("xdotool", "getwindowfocus") === id, { what: `the keyboard in ${what}` });
  for (const key of keys) {
    if (typeof key === "string") x11("xdotool", "key", "--clearmodifiers", key);
    else x11("xdotool", "type", "--clearmodifiers", "--delay", "5", "--", key.type);
  }
}

// GTK's file chooser, open or save.
export const fileChooser = (w) => w.role === "GtkFileChooserDialog";
