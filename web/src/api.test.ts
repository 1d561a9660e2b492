import { describe, expect, it, vi } from "vitest";
import { api, invokeCommand, normalizeError } from "./api";
import { fakeBridge } from "./test/fakeBridge";

describe("normalizeError", () => {
  it("returns a payload with code and message as it is, without filling a title", () => {
    const payload = { code: "VALIDATION_ERROR", message: "Profil introuvable." };
    expect(normalizeError(payload)).toBe(payload);
    expect(normalizeError(payload)).not.toHaveProperty("title");
  });

  it.each([
    ["an error object", new Error("boom"), "boom"],
    ["the shell's plain text", "command bootstrap not found", "command bootstrap not found"],
    ["null", null, "null"],
    ["an object without message", { code: "X" }, "[object Object]"],
    ["an object without code", { message: "m" }, "[object Object]"],
  ])("turns %s into the fallback error", (_what, rejection, message) => {
    expect(normalizeError(rejection)).toEqual({
      code: "UNKNOWN_ERROR",
      title: "Erreur inattendue",
      message,
      recoverable: true,
    });
  });
});

describe("command entries", () => {
  const settings = {
    setupComplete: false,
    fivemExecutable: null,
    fivemDataDirectory: null,
    gtaDirectory: null,
    visualPackRoot: null,
    language: "fr",
    cachePolicy: "never",
  };
  const input = {
    name: "A",
    notes: "",
    serverLabel: null,
    serverTarget: null,
    pureMode: null,
    gameBuild: null,
    restorePolicy: "ask_after_exit" as const,
    favorite: false,
  };
  const table: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["bootstrap", () => api.bootstrap(), "bootstrap", {}],
    ["saveSettings", () => api.saveSettings(settings), "save_settings", { settings }],
    ["createProfile", () => api.createProfile(input), "create_profile", { input }],
    ["updateProfile", () => api.updateProfile("p", input), "update_profile", { profileId: "p", input }],
    ["duplicateProfile", () => api.duplicateProfile("p"), "duplicate_profile", { profileId: "p" }],
    ["deleteProfile", () => api.deleteProfile("p"), "delete_profile", { profileId: "p" }],
    ["listComponents", () => api.listComponents("p"), "list_components", { profileId: "p" }],
    ["captureCitizenFx", () => api.captureCitizenFx("p", "/x.ini"), "capture_citizenfx", { profileId: "p", path: "/x.ini" }],
    ["setComponentEnabled", () => api.setComponentEnabled("p", "citizenfx", false), "set_component_enabled", { profileId: "p", kind: "citizenfx", enabled: false }],
    ["importCover", () => api.importCover("p", "/c.png"), "import_cover", { profileId: "p", source: "/c.png" }],
    ["resolveCover", () => api.resolveCover("a.webp"), "resolve_cover", { assetId: "a.webp" }],
    ["applyProfile", () => api.applyProfile("p"), "apply_profile", { profileId: "p" }],
    ["launchProfile", () => api.launchProfile("p"), "launch_profile", { profileId: "p" }],
    ["resolveSession", () => api.resolveSession("p", "keep"), "resolve_session", { profileId: "p", decision: "keep" }],
    ["listRecovery", () => api.listRecovery(), "list_recovery", {}],
    ["recoverTransaction", () => api.recoverTransaction("t"), "recover_transaction", { transactionId: "t" }],
    ["keepTransaction", () => api.keepTransaction("t"), "keep_transaction", { transactionId: "t" }],
    ["createVisualPack", () => api.createVisualPack(" n ", "/r"), "create_visual_pack", { name: " n ", rootPath: "/r" }],
    ["deleteVisualPack", () => api.deleteVisualPack("k"), "delete_visual_pack", { packId: "k" }],
    ["assignVisualPack", () => api.assignVisualPack("p", "k"), "assign_visual_pack", { profileId: "p", packId: "k" }],
    ["inspectCache", () => api.inspectCache(), "inspect_cache", {}],
    ["quarantineCache", () => api.quarantineCache("cache"), "quarantine_cache", { category: "cache" }],
    ["listQuarantine", () => api.listQuarantine(), "list_quarantine", {}],
    ["restoreQuarantine", () => api.restoreQuarantine("q"), "restore_quarantine", { id: "q" }],
    ["deleteQuarantine", () => api.deleteQuarantine("q"), "delete_quarantine", { id: "q" }],
    ["diagnostics", () => api.diagnostics(), "diagnostics", {}],
    ["exportProfile", () => api.exportProfile("p", "/a.tarvel"), "export_profile", { profileId: "p", destination: "/a.tarvel" }],
    ["importProfile", () => api.importProfile("/a.tarvel"), "import_profile", { source: "/a.tarvel" }],
  ];

  it.each(table)("%s calls %s with its arguments in order", async (_entry, call, name, args) => {
    fakeBridge.on(name, "reply");
    await expect(call()).resolves.toBe("reply");
    expect(fakeBridge.calls).toHaveLength(1);
    expect(fakeBridge.calls[0].name).toBe(name);
    expect(fakeBridge.calls[0].args).toEqual(args);
    expect(Object.keys(fakeBridge.calls[0].args)).toEqual(Object.keys(args));
  });

  it("passes a rejection on unchanged", async () => {
    const payload = { code: "IO_ERROR", title: "t", message: "m" };
    fakeBridge.fail("diagnostics", payload);
    await expect(api.diagnostics()).rejects.toBe(payload);
    // A command the back end lacks: the shell's text, which the page shows as unexpected.
    const refused = await invokeCommand("apply_profile", { profileId: "p" }).catch((e) => e);
    expect(normalizeError(refused).message).toBe("command apply_profile not found");
  });
});

describe("desktop entries", () => {
  it("opens files with or without filters and reads a cancel as null", async () => {
    fakeBridge.on("plugin:dialog|open", "/chosen");
    await expect(api.chooseFile()).resolves.toBe("/chosen");
    await expect(api.chooseFile([{ name: "CitizenFX", extensions: ["ini"] }])).resolves.toBe("/chosen");
    await expect(api.chooseDirectory()).resolves.toBe("/chosen");
    expect(fakeBridge.callsTo("plugin:dialog|open")).toEqual([
      { options: { multiple: false, directory: false } },
      { options: { multiple: false, directory: false, filters: [{ name: "CitizenFX", extensions: ["ini"] }] } },
      { options: { multiple: false, directory: true } },
    ]);
    expect(fakeBridge.callsTo("plugin:dialog|open")[0].options).not.toHaveProperty("filters");
    for (const answer of [null, ["/a"], 3]) {
      fakeBridge.on("plugin:dialog|open", answer);
      await expect(api.chooseFile()).resolves.toBeNull();
    }
  });

  it("asks the save dialog with the default name and only the tarvel filter", async () => {
    fakeBridge.on("plugin:dialog|save", null);
    await expect(api.chooseExport("alpha-rp.tarvel")).resolves.toBeNull();
    expect(fakeBridge.callsTo("plugin:dialog|save")).toEqual([
      {
        options: {
          defaultPath: "alpha-rp.tarvel",
          filters: [{ name: "Profil Tarvels", extensions: ["tarvel"] }],
        },
      },
    ]);
  });

  it("calls the window facilities by their shell names", async () => {
    for (const name of ["minimize", "close", "start_dragging"]) fakeBridge.on(`plugin:window|${name}`, null);
    await api.minimize();
    await api.close();
    await api.startDragging();
    expect(fakeBridge.names()).toEqual([
      "plugin:window|minimize",
      "plugin:window|close",
      "plugin:window|start_dragging",
    ]);
  });

  it("turns a cover path into an asset address", () => {
    expect(api.assetUrl("/data/covers/a b.webp")).toBe("asset://localhost/%2Fdata%2Fcovers%2Fa%20b.webp");
  });

  it("passes only each event's payload and stops after unlisten", async () => {
    const handler = vi.fn();
    const unlisten = await api.onSessionEnded(handler);
    const payload = { sessionId: "s", profileId: "p", restorePolicy: "keep_profile", resolution: "kept" };
    fakeBridge.emit("session-ended", payload);
    fakeBridge.emit("other", {});
    expect(handler.mock.calls).toEqual([[payload]]);
    unlisten();
    fakeBridge.emit("session-ended", payload);
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("knows it runs inside the desktop program", () => {
    expect(api.available).toBe(true);
  });
});
