import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useAppStore } from "./store";
import { deferred, fakeBridge } from "./test/fakeBridge";
import { makeBoot, makePack } from "./test/fixtures";
import { VisualPacksView } from "./VisualPacksView";
import type { VisualPackRecord } from "./types";

function renderView(visualPacks: VisualPackRecord[] = []) {
  useAppStore.setState({ boot: makeBoot({ visualPacks }) });
  return render(<VisualPacksView />);
}

const add = () => screen.getByRole("button", { name: "Ajouter" }) as HTMLButtonElement;
const nameInput = () => screen.getByPlaceholderText("Cinématique") as HTMLInputElement;
const folderButton = () => document.querySelector(".pack-folder button") as HTMLButtonElement;

async function chooseFolder(answer: unknown) {
  fakeBridge.on("plugin:dialog|open", answer);
  fireEvent.click(folderButton());
  await act(async () => undefined);
}

describe("VisualPacksView", () => {
  it("adds a pack with the name as typed, then empties the form, reloads and says so", async () => {
    renderView();
    expect(screen.getByText("Aucun pack configuré")).toBeTruthy();
    fireEvent.change(nameInput(), { target: { value: "   " } });
    await chooseFolder("/packs/cine");
    expect(folderButton().textContent).toBe("/packs/cine");
    expect(add().disabled).toBe(true);
    fireEvent.change(nameInput(), { target: { value: "  Cinématique  " } });
    expect(add().disabled).toBe(false);

    const pack = makePack({ id: "k-1", name: "Cinématique", rootPath: "/packs/cine" });
    fakeBridge.on("create_visual_pack", pack).on("bootstrap", makeBoot({ visualPacks: [pack] }));
    fireEvent.click(add());
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Pack visuel ajouté"));
    expect(fakeBridge.callsTo("create_visual_pack")).toEqual([{ name: "  Cinématique  ", rootPath: "/packs/cine" }]);
    expect(fakeBridge.callsTo("plugin:dialog|open")[0]).toEqual({ options: { multiple: false, directory: true } });
    expect(nameInput().value).toBe("");
    expect(folderButton().textContent).toBe("Choisir un dossier");
    expect(screen.getByText("Disponible")).toBeTruthy();
  });

  it("a refused addition reloads the list, goes inline and keeps the form; a cancelled dialog keeps the folder", async () => {
    renderView();
    // Another copy of the page added the same pack meanwhile.
    const added = makePack({ id: "k-9", name: "Net", rootPath: "/packs/net" });
    fakeBridge.on("bootstrap", makeBoot({ visualPacks: [added] }));
    fireEvent.change(nameInput(), { target: { value: "Net" } });
    await chooseFolder("\\\\server\\share\\pack");
    await chooseFolder(null);
    expect(folderButton().textContent).toBe("\\\\server\\share\\pack");
    fakeBridge.fail("create_visual_pack", {
      code: "UNSAFE_PATH",
      title: "Chemin refusé",
      message: "Un pack visuel doit se trouver sur un volume local.",
    });
    fireEvent.click(add());
    const inline = await screen.findByText("Un pack visuel doit se trouver sur un volume local.");
    expect(inline.className).toBe("inline-error");
    expect(nameInput().value).toBe("Net");
    expect(fakeBridge.names().slice(-2)).toEqual(["create_visual_pack", "bootstrap"]);
    expect(document.querySelectorAll(".pack-item")).toHaveLength(1);
  });

  it("shows the native pack protected and removes another one only when confirmed", async () => {
    const native = makePack({ id: "n", name: "Natif", rootPath: "/packs/native", isNative: true });
    const other = makePack({ id: "k-1", name: "Cinématique", rootPath: "/packs/cine" });
    renderView([native, other]);
    const [nativeRow, otherRow] = [...document.querySelectorAll(".pack-item")] as HTMLElement[];
    expect(nativeRow.querySelector("small")!.textContent).toBe("État natif protégé");
    expect(nativeRow.querySelector("small")!.getAttribute("title")).toBe("/packs/native");
    expect(nativeRow.querySelector(".pack-state")!.className).toBe("pack-state native");
    expect(nativeRow.querySelector("button")).toBeNull();
    expect(otherRow.querySelector("small")!.textContent).toBe("/packs/cine");

    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(screen.getByRole("button", { name: "Supprimer Cinématique" }));
    expect(confirm).toHaveBeenCalledWith("Retirer le pack « \u2068Cinématique\u2069 » ?");
    expect(fakeBridge.calls).toEqual([]);

    confirm.mockReturnValue(true);
    fakeBridge.on("delete_visual_pack", null).on("bootstrap", makeBoot({ visualPacks: [native] }));
    fireEvent.click(screen.getByRole("button", { name: "Supprimer Cinématique" }));
    await waitFor(() => expect(document.querySelectorAll(".pack-item")).toHaveLength(1));
    expect(fakeBridge.callsTo("delete_visual_pack")).toEqual([{ packId: "k-1" }]);
    expect(useAppStore.getState().toast).toBeNull();
  });

  // The pack was removed elsewhere: the reason is shown beside the list as it now stands,
  // never beside a pack that is no longer there.
  it("a refused removal reloads the list, then says why inline", async () => {
    const kept = makePack({ id: "k-2", name: "Autre", rootPath: "/packs/autre" });
    renderView([makePack({ id: "k-1", name: "Cinématique" }), kept]);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const reload = deferred();
    fakeBridge.fail("delete_visual_pack", { code: "VALIDATION_ERROR", title: "t", message: "Pack visuel introuvable." });
    fakeBridge.on("bootstrap", () => reload.promise);
    fireEvent.click(screen.getByRole("button", { name: "Supprimer Cinématique" }));
    await waitFor(() => expect(fakeBridge.names()).toEqual(["delete_visual_pack", "bootstrap"]));
    expect(screen.queryByText("Pack visuel introuvable.")).toBeNull();
    await act(async () => reload.resolve(makeBoot({ visualPacks: [kept] })));
    expect(screen.getByText("Pack visuel introuvable.").className).toBe("inline-error");
    expect([...document.querySelectorAll(".pack-item strong")].map((e) => e.textContent)).toEqual(["Autre"]);
  });
});
