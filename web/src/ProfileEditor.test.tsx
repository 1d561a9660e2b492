import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ErrorDialog } from "./dialogs";
import { ProfileEditor, readGameBuild, toProfileInput, initialForm } from "./ProfileEditor";
import { useAppStore } from "./store";
import { fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeComponent, makePack, makeProfile } from "./test/fixtures";
import type { BootstrapPayload, Profile, ProfileInput } from "./types";

function renderEditor(profile: Profile | "new", boot: Partial<BootstrapPayload> = {}) {
  useAppStore.setState({ boot: makeBoot(boot), editorProfile: profile });
  return render(
    <>
      <ProfileEditor profile={profile} />
      <ErrorDialog />
    </>,
  );
}

const field = (label: string) =>
  screen.getByText(label, { selector: "span" }).closest("label")!.querySelector("input, select") as
    | HTMLInputElement
    | HTMLSelectElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const submit = () => screen.getByRole("button", { name: /Créer le profil|Mettre à jour/ }) as HTMLButtonElement;
const sentInput = (command: string) => fakeBridge.callsTo(command)[0]?.input as ProfileInput;

describe("form to input", () => {
  it.each([
    ["", null],
    [" 3258 ", 3258],
    ["0", 0],
    ["32a", undefined],
    ["-1", undefined],
    ["12.5", undefined],
    ["4294967296", undefined],
  ])("game build text %j reads as %j", (text, value) => {
    expect(readGameBuild(text)).toBe(value);
  });

  it("trims the name and turns blank server fields into null, keys in order", () => {
    const input = toProfileInput({
      ...initialForm("new"),
      name: "  Alpha ",
      serverLabel: "  ",
      serverTarget: " 1.2.3.4:30120 ",
    });
    expect(Object.entries(input)).toEqual([
      ["name", "Alpha"],
      ["notes", ""],
      ["serverLabel", null],
      ["serverTarget", "1.2.3.4:30120"],
      ["pureMode", null],
      ["gameBuild", null],
      ["restorePolicy", "ask_after_exit"],
      ["favorite", false],
    ]);
  });
});

describe("ProfileEditor", () => {
  it("creates a profile from the typed fields", async () => {
    renderEditor("new");
    expect(screen.getByRole("dialog", { name: "Nouveau profil" })).toBeTruthy();
    expect(screen.getByText("Créez d’abord le profil")).toBeTruthy();
    expect(document.activeElement).toBe(field("Nom du profil"));
    expect(submit().disabled).toBe(true);
    type("Nom du profil", "   ");
    expect(submit().disabled).toBe(true);
    type("Nom du profil", "  Alpha ");
    type("Nom du serveur", " Mon serveur ");
    type("Cible (optionnelle)", "   ");
    type("Pure mode", "0");
    type("Game build", "2944");
    type("Après la fermeture de FiveM", "keep_profile");
    fireEvent.click(field("Épingler en premier"));
    fakeBridge.on("create_profile", makeProfile()).on("bootstrap", makeBoot());
    fireEvent.click(submit());
    await waitFor(() => expect(useAppStore.getState().editorProfile).toBeNull());
    expect(sentInput("create_profile")).toEqual({
      name: "Alpha",
      notes: "",
      serverLabel: "Mon serveur",
      serverTarget: null,
      pureMode: 0,
      gameBuild: 2944,
      restorePolicy: "keep_profile",
      favorite: true,
    });
    expect(useAppStore.getState().toast?.message).toBe("Profil créé");
  });

  it("the Enter key submits; a build that reads as no number holds the submission", async () => {
    renderEditor("new");
    type("Nom du profil", "Alpha");
    type("Game build", "b3258");
    expect(submit().disabled).toBe(true);
    fireEvent.submit(field("Nom du profil").closest("form")!);
    expect(fakeBridge.calls).toEqual([]);
    type("Game build", "");
    fakeBridge.fail("create_profile", {
      code: "VALIDATION_ERROR",
      title: "Configuration invalide",
      message: "Le nom contient un caractère interdit.",
    });
    fireEvent.submit(field("Nom du profil").closest("form")!);
    // A refused save keeps the editor open with its fields.
    expect(await screen.findByText("Le nom contient un caractère interdit.")).toBeTruthy();
    expect(sentInput("create_profile").gameBuild).toBeNull();
    expect(useAppStore.getState().editorProfile).toBe("new");
    expect(field("Nom du profil").value).toBe("Alpha");
  });

  it("edits an existing profile with its normalised target and keeps its stored notes", async () => {
    const profile = makeProfile({
      id: "p-1",
      name: "Alpha",
      serverLabel: "Serveur",
      serverTarget: "cfx.re/join/abc123",
      pureMode: 2,
      gameBuild: 3258,
      restorePolicy: "restore_automatically",
      favorite: true,
    });
    renderEditor(profile, { profiles: [profile] });
    expect(screen.getByRole("dialog", { name: "Modifier le profil" })).toBeTruthy();
    expect(field("Cible (optionnelle)").value).toBe("cfx.re/join/abc123");
    type("Pure mode", "");
    fakeBridge.on("update_profile", profile).on("bootstrap", makeBoot());
    fireEvent.click(submit());
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Profil mis à jour"));
    expect(fakeBridge.callsTo("update_profile")[0]).toEqual({
      profileId: "p-1",
      input: {
        name: "Alpha",
        notes: null,
        serverLabel: "Serveur",
        serverTarget: "cfx.re/join/abc123",
        pureMode: null,
        gameBuild: 3258,
        restorePolicy: "restore_automatically",
        favorite: true,
      },
    });
  });

  it.each([
    [[], "Non capturé"],
    [[makeComponent({ status: "ready" })], "Capturé et vérifié"],
    [[makeComponent({ status: "unavailable" })], "Chemin local à confirmer"],
  ])("the CitizenFX tile follows the component %#", (components, text) => {
    renderEditor(makeProfile(), { components });
    expect(screen.getByText("CitizenFX.ini").closest("button")!.textContent).toBe(`CitizenFX.ini${text}`);
  });

  it("captures CitizenFX.ini, reloads and says so; a refusal goes inline and the next action clears it", async () => {
    renderEditor(makeProfile({ id: "p-1" }));
    fakeBridge.on("plugin:dialog|open", "/games/FiveM/FiveM.app/CitizenFX.ini");
    fakeBridge.fail("capture_citizenfx", {
      code: "VALIDATION_ERROR",
      title: "t",
      message: "Confirmez d’abord le dossier de données FiveM.",
    });
    fireEvent.click(screen.getByText("CitizenFX.ini").closest("button")!);
    const inline = await screen.findByText("Confirmez d’abord le dossier de données FiveM.");
    expect(inline.className).toBe("inline-error");
    expect(screen.queryByRole("dialog", { name: "t" })).toBeNull();
    expect(fakeBridge.callsTo("plugin:dialog|open")[0]).toEqual({
      options: { multiple: false, directory: false, filters: [{ name: "CitizenFX", extensions: ["ini"] }] },
    });

    fakeBridge.on("capture_citizenfx", makeComponent()).on("bootstrap", makeBoot({ components: [makeComponent({ profileId: "p-1" })] }));
    fireEvent.click(screen.getByText("CitizenFX.ini").closest("button")!);
    await screen.findByText("Capturé et vérifié");
    expect(screen.queryByText("Confirmez d’abord le dossier de données FiveM.")).toBeNull();
    expect(fakeBridge.callsTo("capture_citizenfx").at(-1)).toEqual({
      profileId: "p-1",
      path: "/games/FiveM/FiveM.app/CitizenFX.ini",
    });
    expect(useAppStore.getState().toast?.message).toBe("CitizenFX.ini capturé");
  });

  it("imports a cover; a cancelled dialog changes nothing", async () => {
    renderEditor(makeProfile({ id: "p-1" }));
    fakeBridge.on("plugin:dialog|open", null);
    const tile = screen.getByText("Couverture").closest("button")!;
    fireEvent.click(tile);
    await act(async () => undefined);
    expect(fakeBridge.names()).toEqual(["plugin:dialog|open"]);
    fakeBridge.on("plugin:dialog|open", "/pics/c.png");
    fakeBridge.on("import_cover", { id: "x.webp", path: "/d/covers/x.webp", width: 64, height: 64 });
    fakeBridge.on("bootstrap", makeBoot());
    fireEvent.click(tile);
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Couverture optimisée"));
    expect(fakeBridge.callsTo("plugin:dialog|open")[1].options).toEqual({
      multiple: false,
      directory: false,
      filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp"] }],
    });
    expect(fakeBridge.callsTo("import_cover")[0]).toEqual({ profileId: "p-1", source: "/pics/c.png" });
  });

  it("shows the assigned pack; no pack sends nothing; another pack is assigned", async () => {
    const packs = [makePack({ id: "native", name: "Natif", isNative: true }), makePack({ id: "k-1", name: "Cinématique" })];
    const assigned = makeComponent({ id: "c-2", kind: "visual_pack", configuration: { type: "visual_pack", pack_id: "k-1" } });
    renderEditor(makeProfile({ id: "p-alpha" }), { visualPacks: packs, components: [assigned] });
    const select = screen.getByRole("combobox", { name: "Pack visuel" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Aucun pack", "Natif", "Cinématique"]);
    expect(select.value).toBe("k-1");
    fireEvent.change(select, { target: { value: "" } });
    await act(async () => undefined);
    expect(fakeBridge.calls).toEqual([]);
    expect(select.value).toBe("k-1");

    fakeBridge.on("assign_visual_pack", assigned);
    fakeBridge.on("bootstrap", makeBoot({ visualPacks: packs, components: [{ ...assigned, configuration: { type: "visual_pack", pack_id: "native" } }] }));
    fireEvent.change(select, { target: { value: "native" } });
    await waitFor(() => expect(select.value).toBe("native"));
    expect(fakeBridge.callsTo("assign_visual_pack")[0]).toEqual({ profileId: "p-alpha", packId: "native" });
    expect(useAppStore.getState().toast?.message).toBe("Pack associé au profil");
  });

  it("a pack removed from the registry shows as no pack", () => {
    const assigned = makeComponent({ kind: "visual_pack", configuration: { type: "visual_pack", pack_id: "gone" } });
    renderEditor(makeProfile(), { visualPacks: [makePack()], components: [assigned] });
    expect((screen.getByRole("combobox", { name: "Pack visuel" }) as HTMLSelectElement).value).toBe("");
  });

  it("exports to the chosen file with the slug as default name, without a reload", async () => {
    renderEditor(makeProfile({ id: "p-1", slug: "alpha-rp" }));
    fakeBridge.on("plugin:dialog|save", "/exports/alpha-rp.tarvel");
    fakeBridge.on("export_profile", { path: "/exports/alpha-rp.tarvel", sizeBytes: 900 });
    fireEvent.click(screen.getByText("Exporter").closest("button")!);
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Archive exportée"));
    expect(fakeBridge.calls).toEqual([
      { name: "plugin:dialog|save", args: { options: { defaultPath: "alpha-rp.tarvel", filters: [{ name: "Profil Tarvels", extensions: ["tarvel"] }] } } },
      { name: "export_profile", args: { profileId: "p-1", destination: "/exports/alpha-rp.tarvel" } },
    ]);
  });

  it("a save dialog the shell refuses is reported inline", async () => {
    renderEditor(makeProfile());
    fakeBridge.fail("plugin:dialog|save", "plugin:dialog|save not allowed: the call is not in the allowed list of window main");
    fireEvent.click(screen.getByText("Exporter").closest("button")!);
    expect(await screen.findByText(/^plugin:dialog\|save not allowed/)).toBeTruthy();
  });

  it("deletes after its own question; declining does nothing; Annuler and the cross close", async () => {
    const profile = makeProfile({ id: "p-1", name: "Alpha" });
    renderEditor(profile);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const dialog = screen.getByRole("dialog", { name: "Modifier le profil" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Supprimer" }));
    expect(confirm).toHaveBeenCalledWith("Supprimer « \u2068Alpha\u2069 » ?");
    expect(fakeBridge.calls).toEqual([]);
    confirm.mockReturnValue(true);
    fakeBridge.on("delete_profile", null).on("bootstrap", makeBoot());
    fireEvent.click(within(dialog).getByRole("button", { name: "Supprimer" }));
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Profil supprimé"));
    expect(useAppStore.getState().editorProfile).toBeNull();

    act(() => useAppStore.setState({ editorProfile: profile }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Annuler" }));
    expect(useAppStore.getState().editorProfile).toBeNull();
    act(() => useAppStore.setState({ editorProfile: profile }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Fermer" }));
    expect(useAppStore.getState().editorProfile).toBeNull();
  });
});
