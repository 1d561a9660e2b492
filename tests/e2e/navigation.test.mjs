// The view stays on the app's own page: navigations and new windows elsewhere are refused.
import assert from "node:assert/strict";
import { startApp, test } from "./harness.mjs";

const home = "tarvels://localhost/index.html";

test("a navigation to another origin is refused and the bridge stays", async (t) => {
  const app = await startApp(t);
  for (const target of ["https://example.com/", "about:blank", "file:///etc/passwd", "tarvels://other/index.html", "data:text/html,<p>x</p>"]) {
    await app.driver.executeScript("window.location.href = arguments[0]", target);
    // Give a refused navigation the chance to go through if it were not refused, then
    // prove the page is still the app's, alive, with its bridge.
    const ping = await app.invoke("plugin:window|title", {});
    assert.equal(ping.type, "string", target);
    assert.equal(await app.driver.getCurrentUrl(), home, target);
  }
  const opened = await app.driver.executeScript("return window.open('https://example.com/') === null");
  assert.equal(opened, true);
  assert.equal((await app.driver.getAllWindowHandles()).length, 1);
  await app.screenshot("after-navigations");
});

test("a navigation within the app's origin is allowed", async (t) => {
  const app = await startApp(t);
  await app.driver.executeScript("window.location.href = 'tarvels://localhost/index.html?again'");
  const { waitFor } = await import("./harness.mjs");
  await waitFor(async () => (await app.driver.getCurrentUrl()) === "tarvels://localhost/index.html?again", {
    what: "the in-app navigation",
  });
});
