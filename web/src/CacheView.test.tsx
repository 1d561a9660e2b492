import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { CacheView } from "./CacheView";
import { formatBytes } from "./format";
import { useAppStore } from "./store";
import { fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeSettings } from "./test/fixtures";
import type { CacheInspection, QuarantineEntry } from "./types";

describe("formatBytes", () => {
  it.each([
    [0, "0 o"],
    [1023, "1023 o"],
    [1024, "1.0 Ko"],
    [1536, "1.5 Ko"],
    [1048575, "1024.0 Ko"],
    [1048576, "1.0 Mo"],
    [5368709120, "5.0 Go"],
    [1024 ** 4, "1024.0 Go"],
  ])("%i reads %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

const inspection: CacheInspection = {
  totalSizeBytes: 1536,
  categories: [
    { id: "cache", label: "Cache principal", sizeBytes: 1536, exists: true },
    { id: "server_cache", label: "Cache serveur", sizeBytes: 0, exists: true },
    { id: "server_cache_private", label: "Cache serveur privé", sizeBytes: 0, exists: false },
  ],
};

const entry = (id: string, overrides: Partial<QuarantineEntry> = {}): QuarantineEntry => ({
  id,
  category: "server_cache_private",
  sizeBytes: 2048,
  createdAt: "2025-02-03T04:05:06+00:00",
  restoredAt: null,
  deletedAt: null,
  ...overrides,
});

function serve(quarantine: QuarantineEntry[], cache = inspection) {
  fakeBridge.on("inspect_cache", cache).on("list_quarantine", quarantine);
}

const categoryButton = (label: string) =>
  screen.getByText(label).closest("article")!.querySelector("button") as HTMLButtonElement;

describe("CacheView", () => {
  it.each([
    ["without a FiveM data folder", { fivemDataDirectory: null }, true],
    ["without Windows", {}, false],
  ])("%s shows the preview and sends nothing", (_what, settings, windowsSupported) => {
    useAppStore.setState({ boot: makeBoot({ windowsSupported, settings: makeSettings(settings) }) });
    render(<CacheView />);
    expect(screen.getByText(/^Aperçu disponible sur macOS/)).toBeTruthy();
    expect(screen.getByText("0 o")).toBeTruthy();
    expect(document.querySelectorAll(".cache-categories article")).toHaveLength(0);
    expect((screen.getByRole("button", { name: "Actualiser" }) as HTMLButtonElement).disabled).toBe(true);
    expect(fakeBridge.calls).toEqual([]);
  });

  it("loads when shown and enables quarantine only for a non-empty existing folder", async () => {
    useAppStore.setState({ boot: makeBoot() });
    serve([
      entry("q-1"),
      entry("q-2", { category: "cache", restoredAt: "2025-02-04T00:00:00+00:00" }),
      entry("q-3", { deletedAt: "2025-02-04T00:00:00+00:00" }),
    ]);
    render(<CacheView />);
    await screen.findByText("Cache principal");
    expect(screen.queryByText(/^Aperçu/)).toBeNull();
    expect(document.querySelector(".cache-total strong")!.textContent).toBe("1.5 Ko");
    expect(categoryButton("Cache principal").disabled).toBe(false);
    expect(categoryButton("Cache serveur").disabled).toBe(true);
    expect(categoryButton("Cache serveur privé").disabled).toBe(true);
    const rows = [...document.querySelectorAll(".quarantine-list article")];
    expect(rows).toHaveLength(1);
    expect(rows[0].querySelector("strong")!.textContent).toBe("server cache private");
    expect(rows[0].querySelector("span")!.textContent).toBe(
      `2.0 Ko · ${new Date("2025-02-03T04:05:06+00:00").toLocaleString()}`,
    );
  });

  it("a quarantine says so and the emptied category is disabled after the reload", async () => {
    useAppStore.setState({ boot: makeBoot() });
    serve([]);
    render(<CacheView />);
    await screen.findByText("Aucune quarantaine active");
    fakeBridge.calls = [];
    fakeBridge.on("quarantine_cache", entry("q-9", { category: "cache" }));
    serve([entry("q-9", { category: "cache" })], {
      totalSizeBytes: 0,
      categories: [{ ...inspection.categories[0], sizeBytes: 0 }, ...inspection.categories.slice(1)],
    });
    fireEvent.click(categoryButton("Cache principal"));
    expect((screen.getByRole("button", { name: "Actualiser" }) as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Cache placé en quarantaine"));
    expect(fakeBridge.names()).toEqual(["quarantine_cache", "inspect_cache", "list_quarantine"]);
    expect(categoryButton("Cache principal").disabled).toBe(true);
    expect(document.querySelectorAll(".quarantine-list article")).toHaveLength(1);
  });

  it("restores, and deletes only after the question", async () => {
    useAppStore.setState({ boot: makeBoot() });
    serve([entry("q-1")]);
    render(<CacheView />);
    await screen.findByText("server cache private");
    fakeBridge.calls = [];
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(screen.getByRole("button", { name: "Supprimer définitivement" }));
    expect(confirm).toHaveBeenCalledWith("Supprimer définitivement cette quarantaine interne ?");
    expect(fakeBridge.calls).toEqual([]);

    confirm.mockReturnValue(true);
    fakeBridge.on("delete_quarantine", entry("q-1"));
    fireEvent.click(screen.getByRole("button", { name: "Supprimer définitivement" }));
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Quarantaine supprimée"));
    fakeBridge.on("restore_quarantine", entry("q-1"));
    fireEvent.click(screen.getByRole("button", { name: "Restaurer" }));
    await waitFor(() => expect(useAppStore.getState().toast?.message).toBe("Cache restauré"));
    expect(fakeBridge.calls.filter((c) => c.name.endsWith("_quarantine") && c.name !== "list_quarantine")).toEqual([
      { name: "delete_quarantine", args: { id: "q-1" } },
      { name: "restore_quarantine", args: { id: "q-1" } },
    ]);
  });

  it("loads once the data folder is set, and keeps the lists when a load fails", async () => {
    useAppStore.setState({ boot: makeBoot({ settings: makeSettings({ fivemDataDirectory: null }) }) });
    serve([]);
    render(<CacheView />);
    expect(fakeBridge.calls).toEqual([]);
    act(() => useAppStore.setState({ boot: makeBoot() }));
    await screen.findByText("Cache principal");
    fakeBridge.fail("inspect_cache", { code: "UNSAFE_PATH", title: "t", message: "Les liens symboliques ne sont jamais suivis dans le cache." });
    fireEvent.click(screen.getByRole("button", { name: "Actualiser" }));
    await waitFor(() => expect(useAppStore.getState().error?.message).toBe("Les liens symboliques ne sont jamais suivis dans le cache."));
    expect(screen.getByText("Cache principal")).toBeTruthy();
  });
});
