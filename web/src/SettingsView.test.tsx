import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { translate } from "./i18n";
import { SettingsView } from "./SettingsView";
import { ErrorDialog } from "./dialogs";
import { useAppStore } from "./store";
import { deferred, fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeSettings } from "./test/fixtures";
import type { AppSettings } from "./types";

function renderView(settings = makeSettings()) {
  useAppStore.setState({ boot: makeBoot({ settings }) });
  return render(
    <>
      <SettingsView />
      <ErrorDialog />
    </>,
  );
}

// save_settings answers with what it was given, the game path as its folder.
function echoSave() {
  fakeBridge.on("save_settings", ({ settings }: Record<string, unknown>) => {
    const s = settings as AppSettings;
    return { ...s, gtaDirectory: s.gtaDirectory?.replace(/\/GTA5\.exe$/, "") ?? null };
  });
}

const sent = () => fakeBridge.callsTo("save_settings").map((a) => a.settings as AppSettings);

describe("translate", () => {
  it.each([
    ["fr", "addProfile", "Nouveau profil"],
    ["en", "addProfile", "New profile"],
    [null, "emptyTitle", "Aucun profil"],
    ["en", "emptyBody", "Create a profile to capture your local configuration."],
    ["de", "unsupported", "Windows requis"],
  ] as const)("%s %s is %s", (language, key, text) => {
    expect(translate(language, key)).toBe(text);
  });
});

describe("SettingsView", () => {
  it("picking GTA5.exe saves all seven fields and the row shows the stored folder", async () => {
    renderView();
    echoSave();
    fakeBridge.on("plugin:dialog|open", "/games/GTAV/GTA5.exe");
    fireEvent.click(screen.getByRole("button", { name: "Parcourir — Grand Theft Auto V (GTA5.exe)" }));
    await screen.findByText("/games/GTAV");
    expect(fakeBridge.callsTo("plugin:dialog|open")[0]).toEqual({
      options: { multiple: false, directory: false, filters: [{ name: "Grand Theft Auto V", extensions: ["exe"] }] },
    });
    expect(Object.keys(sent()[0])).toEqual([
      "setupComplete", "fivemExecutable", "fivemDataDirectory", "gtaDirectory", "visualPackRoot", "language", "cachePolicy",
    ]);
    expect(sent()[0]).toEqual(makeSettings({ gtaDirectory: "/games/GTAV/GTA5.exe" }));
    expect(useAppStore.getState().toast?.message).toBe("Réglage enregistré");
  });

  it("a cancelled or failed chooser saves nothing", async () => {
    renderView();
    fakeBridge.on("plugin:dialog|open", null);
    fireEvent.click(screen.getByRole("button", { name: "Parcourir — Racine des packs" }));
    fakeBridge.fail("plugin:dialog|open", "refused");
    fireEvent.click(screen.getByRole("button", { name: "Parcourir — Données FiveM" }));
    await act(async () => undefined);
    expect(fakeBridge.names()).toEqual(["plugin:dialog|open", "plugin:dialog|open"]);
    expect(useAppStore.getState().error).toBeNull();
  });

  it("shows a missing path as not configured", () => {
    renderView(makeSettings({ visualPackRoot: null }));
    const row = screen.getByText("Racine des packs").closest(".setting-path")!;
    const small = row.querySelector("small")!;
    expect(small.textContent).toBe("Aucun chemin configuré");
    expect(small.getAttribute("title")).toBe("Non configuré");
  });

  it("choosing the language already stored saves again", async () => {
    renderView();
    echoSave();
    const french = screen.getByRole("button", { name: "Français" });
    expect(french.className).toBe("active");
    fireEvent.click(french);
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Réglage enregistré"));
    expect(sent()[0].language).toBe("fr");
  });

  it("a refused change shows the back end's message and the controls keep the stored values", async () => {
    renderView();
    fakeBridge.fail("save_settings", {
      code: "VALIDATION_ERROR",
      title: "Configuration invalide",
      message: "FiveM.exe est introuvable à ce chemin.",
    });
    const select = screen.getByRole("combobox") as HTMLSelectElement;
    fireEvent.change(select, { target: { value: "never" } });
    expect(await screen.findByText("FiveM.exe est introuvable à ce chemin.")).toBeTruthy();
    expect(sent()[0].cachePolicy).toBe("never");
    expect(select.value).toBe("prompt_if_large");
    fireEvent.click(screen.getByRole("button", { name: "English" }));
    await waitFor(() => expect(sent()).toHaveLength(2));
    expect(screen.getByRole("button", { name: "Français" }).className).toBe("active");
  });

  it("a second change made before the first reply keeps the first", async () => {
    renderView();
    const first = deferred();
    fakeBridge.on("save_settings", () => first.promise);
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "never" } });
    fireEvent.click(screen.getByRole("button", { name: "English" }));
    await waitFor(() => expect(sent()).toHaveLength(1));
    echoSave();
    await act(async () => first.resolve({ ...sent()[0] }));
    await waitFor(() => expect(sent()).toHaveLength(2));
    expect(sent()[1]).toMatchObject({ cachePolicy: "never", language: "en" });
  });

  it.each([
    [2, "2 récupération(s)", "warn"],
    [0, "Aucune récupération", "ok"],
  ])("diagnostics with %i pending shows %s", async (pendingRecovery, label, mark) => {
    renderView();
    fakeBridge.on("diagnostics", {
      platformSupported: true,
      fivemExecutableValid: true,
      fivemDataValid: false,
      gtaDirectoryValid: true,
      visualPackRootValid: false,
      pendingRecovery,
      fivemRunning: true,
      messages: ["Le dossier de données FiveM doit être confirmé.", "Une récupération est requise avant toute mutation."],
    });
    fireEvent.click(screen.getByText("Exécuter le diagnostic local").closest("button")!);
    const results = await waitFor(() => {
      const found = document.querySelector(".diagnostic-results");
      if (!found) throw new Error("no results yet");
      return found;
    });
    const badges = [...results.querySelectorAll(":scope > span")].map((b) => [b.textContent, b.className]);
    expect(badges).toEqual([
      ["FiveM.exe", "ok"],
      ["Données FiveM", "warn"],
      ["GTA V", "ok"],
      [label, mark],
    ]);
    expect([...results.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "Le dossier de données FiveM doit être confirmé.",
      "Une récupération est requise avant toute mutation.",
    ]);
  });

  it("shows the about row with the version", () => {
    renderView();
    const about = document.querySelector(".about-row")!;
    expect(within(about as HTMLElement).getByText("Tarvels", { exact: false }).textContent).toBe("Tarvels v0.1.0");
  });
});
