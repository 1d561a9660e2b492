import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { App } from "./App";
import { useAppStore } from "./store";
import { fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeSettings } from "./test/fixtures";
import type { AppSettings, DiscoveryItem } from "./types";

const firstRun = makeSettings({
  setupComplete: false,
  fivemExecutable: null,
  fivemDataDirectory: null,
  gtaDirectory: null,
});

const item = (kind: string, path: string, valid = true): DiscoveryItem => ({
  kind,
  path,
  valid,
  source: kind === "gta" ? "standard_path" : "LOCALAPPDATA",
  message: valid ? "Détecté" : "Non trouvé",
});

const discovered = {
  supportedPlatform: true,
  fivem: [item("fivem", "/local/FiveM/FiveM.exe")],
  citizenfx: [item("fivem_data", "/local/FiveM")],
  gta: [
    item("gta", "/pf/Rockstar Games/Grand Theft Auto V", false),
    item("gta", "/pf/Epic Games/GTAV"),
    item("gta", "/pf/Steam/steamapps/common/Grand Theft Auto V"),
  ],
};

async function startWizard(settings: AppSettings = firstRun, overrides = {}) {
  fakeBridge.on("bootstrap", makeBoot({ settings, discovery: discovered, ...overrides }));
  render(<App />);
  await screen.findByText("BIENVENUE");
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const choices = () => [...document.querySelectorAll(".path-choice")] as HTMLElement[];

describe("SetupWizard", () => {
  it("walks the three steps with the detected paths and saves the whole settings", async () => {
    await startWizard();
    expect(screen.getByRole("progressbar", { name: "Étape 1 sur 3" })).toBeTruthy();
    expect(screen.getByText("Windows détecté")).toBeTruthy();
    expect(button("Retour").disabled).toBe(true);
    fireEvent.click(button("Continuer"));

    expect(screen.getByRole("progressbar", { name: "Étape 2 sur 3" }).querySelectorAll(".active")).toHaveLength(2);
    // Offered with the badge, but nothing is taken until the user takes it.
    expect(choices().map((c) => c.textContent)).toEqual([
      "FiveM.exeDétectéUtiliser le chemin détecté/local/FiveM/FiveM.exe",
      "Données FiveMDétectéUtiliser le chemin détecté/local/FiveM",
      "Grand Theft Auto V (GTA5.exe)DétectéUtiliser le chemin détecté/pf/Epic Games/GTAV",
    ]);
    expect(button("Continuer").disabled).toBe(true);
    for (const choice of choices()) fireEvent.click(choice.querySelector("button")!);
    expect(fakeBridge.callsTo("plugin:dialog|open")).toEqual([]);
    expect(choices().map((c) => c.querySelector("button")!.textContent)).toEqual(["Parcourir…", "Parcourir…", "Parcourir…"]);
    expect(screen.queryByText("Détecté")).toBeNull();

    // Back and forth keeps the working copy.
    fireEvent.click(button("Retour"));
    fireEvent.click(button("Continuer"));
    fireEvent.click(button("Continuer"));
    expect(screen.getByText("Choisissez le comportement sûr.")).toBeTruthy();
    expect((screen.getByRole("combobox", { name: "Politique initiale" }) as HTMLSelectElement).disabled).toBe(true);

    fakeBridge.on("plugin:dialog|open", "/packs");
    fireEvent.click(screen.getByText("Choisir plus tard").closest("button")!);
    await screen.findByText("/packs");

    const saved = makeSettings({
      fivemExecutable: "/local/FiveM/FiveM.exe",
      fivemDataDirectory: "/local/FiveM",
      gtaDirectory: "/pf/Epic Games/GTAV",
      visualPackRoot: "/packs",
    });
    fakeBridge.on("save_settings", saved);
    fireEvent.click(button("Terminer"));
    await screen.findByText("Configurations locales et lancements FiveM.");
    const sent = fakeBridge.callsTo("save_settings")[0].settings as AppSettings;
    expect(Object.entries(sent)).toEqual([
      ["setupComplete", true],
      ["fivemExecutable", "/local/FiveM/FiveM.exe"],
      ["fivemDataDirectory", "/local/FiveM"],
      ["gtaDirectory", "/pf/Epic Games/GTAV"],
      ["visualPackRoot", "/packs"],
      ["language", "fr"],
      ["cachePolicy", "prompt_if_large"],
    ]);
    expect(useAppStore.getState().toast?.message).toBe("Réglage enregistré");
    expect(screen.getByRole("navigation", { name: "Navigation principale" })).toBeTruthy();
  });

  it("a stored path has no badge and its button opens the chooser; a cancel changes nothing", async () => {
    await startWizard({ ...firstRun, fivemExecutable: "/stored/FiveM.exe" });
    fireEvent.click(button("Continuer"));
    const [fivem, , gta] = choices();
    expect(fivem.textContent).toBe("FiveM.exeParcourir…/stored/FiveM.exe");

    fakeBridge.on("plugin:dialog|open", null);
    fireEvent.click(fivem.querySelector("button")!);
    await act(async () => undefined);
    expect(fivem.querySelector("strong")!.textContent).toBe("/stored/FiveM.exe");

    fakeBridge.fail("plugin:dialog|open", "plugin:dialog|open is not available here");
    fireEvent.click(fivem.querySelector("button")!);
    await act(async () => undefined);
    expect(fivem.querySelector("strong")!.textContent).toBe("/stored/FiveM.exe");
    expect(useAppStore.getState().error).toBeNull();

    fireEvent.click(gta.querySelector("button")!); // takes the detected one
    fakeBridge.on("plugin:dialog|open", "/other/GTA5.exe");
    fireEvent.click(gta.querySelector("button")!);
    await screen.findByText("/other/GTA5.exe");
    expect(fakeBridge.callsTo("plugin:dialog|open").at(-1)).toEqual({
      options: { multiple: false, directory: false, filters: [{ name: "Grand Theft Auto V", extensions: ["exe"] }] },
    });
  });

  it("without a valid discovery item nothing is offered", async () => {
    await startWizard(firstRun, {
      discovery: { supportedPlatform: true, fivem: [item("fivem", "/x/FiveM.exe", false)], citizenfx: [], gta: [] },
    });
    fireEvent.click(button("Continuer"));
    expect(choices().map((c) => c.textContent)).toEqual([
      "FiveM.exeParcourir…Aucun chemin sélectionné",
      "Données FiveMParcourir…Aucun chemin sélectionné",
      "Grand Theft Auto V (GTA5.exe)Parcourir…Aucun chemin sélectionné",
    ]);
  });

  it("without Windows support the steps pass with no path and the last button opens the interface", async () => {
    await startWizard(firstRun, { windowsSupported: false });
    expect(screen.getByText("Mode développement non-Windows")).toBeTruthy();
    fireEvent.click(button("Continuer"));
    fireEvent.click(button("Continuer sans FiveM"));
    expect(button("Ouvrir l’interface").disabled).toBe(false);
  });

  it("a refused save shows the error and stays on the last step", async () => {
    await startWizard({ ...firstRun, fivemExecutable: "/a/FiveM.exe", fivemDataDirectory: "/a", gtaDirectory: "/g" });
    fireEvent.click(button("Continuer"));
    fireEvent.click(button("Continuer"));
    fakeBridge.fail("save_settings", {
      code: "VALIDATION_ERROR",
      title: "Configuration invalide",
      message: "Le fichier sélectionné doit être FiveM.exe.",
    });
    fireEvent.click(button("Terminer"));
    expect(await screen.findByText("Le fichier sélectionné doit être FiveM.exe.")).toBeTruthy();
    expect(screen.getByText("Choisissez le comportement sûr.")).toBeTruthy();
  });
});
