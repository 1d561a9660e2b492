// Cover images through the asset scheme: a file in the covers folder (or below it) loads;
// a file elsewhere in the data folder, or reached through a link out of covers, does not.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { identity, pngBytes, startApp, test } from "./harness.mjs";

const loadImage = `
  const [src, done] = arguments;
  const img = new Image();
  img.onload = () => done({ loaded: true, width: img.naturalWidth });
  img.onerror = () => done({ loaded: false, width: 0 });
  img.src = src;`;

test("an image from the covers folder loads and one from outside it does not", async (t) => {
  const app = await startApp(t, {
    prepare(dataHome) {
      const root = path.join(dataHome, identity);
      fs.mkdirSync(path.join(root, "covers", "deep"), { recursive: true });
      fs.mkdirSync(path.join(root, "exports"), { recursive: true });
      fs.writeFileSync(path.join(root, "covers", "in.png"), pngBytes(4, 3));
      fs.writeFileSync(path.join(root, "covers", "deep", "in two.png"), pngBytes(5, 2));
      fs.writeFileSync(path.join(root, "exports", "out.png"), pngBytes(6, 6));
      fs.symlinkSync(path.join(root, "exports", "out.png"), path.join(root, "covers", "link.png"));
    },
  });
  const url = (file) => "asset://localhost/" + encodeURIComponent(file);
  const covers = path.join(app.dataRoot, "covers");
  const cases = [
    [url(path.join(covers, "in.png")), { loaded: true, width: 4 }],
    [url(path.join(covers, "deep", "in two.png")), { loaded: true, width: 5 }],
    [url(path.join(app.dataRoot, "exports", "out.png")), { loaded: false, width: 0 }],
    [url(path.join(covers, "link.png")), { loaded: false, width: 0 }],
    [url(path.join(covers, "..", "exports", "out.png")), { loaded: false, width: 0 }],
    [url(path.join(app.dataRoot, "tarvels.sqlite")), { loaded: false, width: 0 }],
  ];
  for (const [src, expected] of cases) {
    assert.deepEqual(await app.driver.executeAsyncScript(loadImage, src), expected, src);
  }
  // Shown on the page, as a cover would be.
  await app.driver.executeScript(
    `const img = document.createElement("img"); img.src = arguments[0]; img.width = 120;
     img.style.cssText = "position:absolute;top:48px;left:12px;z-index:200";
     document.querySelector(".app-root").appendChild(img);`,
    cases[0][0],
  );
  await app.screenshot("cover");
});
