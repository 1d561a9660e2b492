import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ProfilesView } from "./ProfilesView";
import { isolate } from "./names";
import { useAppStore } from "./store";
import { fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeProfile, makeSettings } from "./test/fixtures";

const alpha = makeProfile({ id: "a", name: "Alpha" });
const gamma = makeProfile({ id: "g", name: "Gamma", serverLabel: "Beta", serverTarget: "1.2.3.4:30120" });

function renderView(profiles = [alpha, gamma], language = "fr") {
  useAppStore.setState({ boot: makeBoot({ profiles, settings: makeSettings({ language }) }) });
  return render(<ProfilesView />);
}

const names = () => [...document.querySelectorAll(".profile-heading h3")].map((h) => h.textContent);
const search = () => screen.getByPlaceholderText("Rechercher un profil");

describe("ProfilesView", () => {
  it.each([
    ["  ALP ", ["Alpha"]],
    ["beta", ["Gamma"]],
    ["30120", ["Gamma"]],
    ["", ["Alpha", "Gamma"]],
  ])("the search %j shows %j and the count stays 2", (text, shown) => {
    renderView();
    fireEvent.change(search(), { target: { value: text } });
    expect(names()).toEqual(shown);
    expect(document.querySelector(".heading-line span")!.textContent).toBe("2");
  });

  it("a search that matches nothing shows the empty state with its create button", () => {
    renderView();
    fireEvent.change(search(), { target: { value: "zzz" } });
    expect(screen.getByText("Aucun profil")).toBeTruthy();
    const buttons = screen.getAllByRole("button", { name: "Nouveau profil" });
    expect(buttons).toHaveLength(2);
    fireEvent.click(buttons[1]);
    expect(useAppStore.getState().editorProfile).toBe("new");
  });

  it("in English only the four labels change", () => {
    renderView([], "en");
    expect(screen.getByRole("heading", { name: "Profiles" })).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "New profile" })).toHaveLength(2);
    expect(screen.getByText("No profiles")).toBeTruthy();
    expect(screen.getByText("Create a profile to capture your local configuration.")).toBeTruthy();
    expect(screen.getByText("Configurations locales et lancements FiveM.")).toBeTruthy();
  });

  it("while a session is open every card's Appliquer and Lancer are off and say why", () => {
    // The game was launched with a profile that applied nothing: only its own card shows the
    // session, the others are ready or applied.
    const profiles = [
      makeProfile({ id: "a", name: "Alpha", status: "session_active" }),
      makeProfile({ id: "b", name: "Bravo", status: "ready" }),
      makeProfile({ id: "c", name: "Charlie", status: "active" }),
      makeProfile({ id: "d", name: "Delta", status: "unavailable" }),
    ];
    const session = {
      id: "s",
      profileId: "a",
      transactionId: null,
      fivemPid: 4,
      startedAt: "2025-01-01T00:00:00+00:00",
      endedAt: null,
      restoreDecision: null,
    };
    useAppStore.setState({ boot: makeBoot({ profiles, activeSession: session }) });
    render(<ProfilesView />);
    const actions = () =>
      ["Appliquer", "Lancer"].flatMap((name) =>
        screen.getAllByRole("button", { name }).map((b) => b as HTMLButtonElement),
      );
    expect(actions()).toHaveLength(8);
    for (const action of actions()) {
      expect(action.disabled).toBe(true);
      // The program's own refusal, word for word.
      expect(action.title).toBe("Une session FiveM est déjà suivie.");
    }

    // The session's end (the next report) gives every other card its buttons back.
    act(() => useAppStore.setState({ boot: makeBoot({ profiles: profiles.slice(1), activeSession: null }) }));
    expect(actions().map((b) => [b.disabled, b.title])).toEqual([
      [false, `Appliquer ${isolate("Bravo")}`],
      [false, `Appliquer ${isolate("Charlie")}`],
      [false, `Appliquer ${isolate("Delta")}`],
      [false, `Lancer ${isolate("Bravo")}`],
      [false, `Lancer ${isolate("Charlie")}`],
      [false, `Lancer ${isolate("Delta")}`],
    ]);
  });

  it("switches between list and grid", () => {
    renderView();
    expect(document.querySelector(".profiles")!.className).toBe("profiles profile-list");
    fireEvent.click(screen.getByRole("button", { name: "Vue grille" }));
    expect(document.querySelector(".profiles")!.className).toBe("profiles profile-grid");
    expect(screen.getByRole("button", { name: "Vue grille" }).className).toBe("active");
    expect(document.querySelectorAll(".grid-card")).toHaveLength(2);
  });

  it.each([
    [["CitizenFX.ini est conservé mais désactivé jusqu’à la confirmation du chemin local."], "CitizenFX.ini est conservé mais désactivé jusqu’à la confirmation du chemin local.", "warning"],
    [[], "Profil importé", "success"],
  ])("an import with warnings %j reloads and says %s", async (warnings, message, tone) => {
    renderView();
    fakeBridge.on("plugin:dialog|open", "/dl/alpha.tarvel");
    fakeBridge.on("import_profile", { profile: alpha, warnings });
    fakeBridge.on("bootstrap", makeBoot({ profiles: [alpha, gamma, makeProfile({ id: "n", name: "Alpha — importé" })] }));
    fireEvent.click(screen.getByRole("button", { name: "Importer un profil" }));
    await waitFor(() => expect(useAppStore.getState().toast).toMatchObject({ message, tone }));
    expect(fakeBridge.calls).toEqual([
      { name: "plugin:dialog|open", args: { options: { multiple: false, directory: false, filters: [{ name: "Profil Tarvels", extensions: ["tarvel"] }] } } },
      { name: "import_profile", args: { source: "/dl/alpha.tarvel" } },
      { name: "bootstrap", args: {} },
    ]);
    expect(names()).toContain("Alpha — importé");
    expect(useAppStore.getState().busy).toBeNull();
  });

  it("a cancelled import shows nothing; a refused archive shows its reason without a reload", async () => {
    renderView();
    fakeBridge.on("plugin:dialog|open", null);
    fireEvent.click(screen.getByRole("button", { name: "Importer un profil" }));
    await act(async () => undefined);
    expect(useAppStore.getState()).toMatchObject({ toast: null, error: null });
    fakeBridge.on("plugin:dialog|open", "/dl/x.tarvel");
    const refusal = { code: "IMPORT_ERROR", title: "Import refusé", message: "L’archive dépasse la limite de 64 Mo." };
    fakeBridge.fail("import_profile", refusal);
    fireEvent.click(screen.getByRole("button", { name: "Importer un profil" }));
    await waitFor(() => expect(useAppStore.getState().error).toBe(refusal));
    expect(fakeBridge.names()).toEqual(["plugin:dialog|open", "plugin:dialog|open", "import_profile"]);
    expect(useAppStore.getState().toast).toBeNull();
  });
});
