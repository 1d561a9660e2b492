// Builds the page that the desktop program embeds: one script, one style sheet, served
// from tarvels://localhost/ (absolute paths under "/").
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The content-security policy admits no inline script, so nothing may be inlined
    // into index.html; the module preload polyfill is not needed by WebKitGTK either.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    // Tests that walk several screens take a few seconds on a loaded CI machine; the
    // default 5 s made them fail while nothing was wrong.
    testTimeout: 30000,
  },
});
