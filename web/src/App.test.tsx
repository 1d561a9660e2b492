import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { initialState, useAppStore } from "./store";
import { deferred, fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeProfile, makeRecovery, makeSettings } from "./test/fixtures";

const nav = () => screen.queryByRole("navigation", { name: "Navigation principale" });

describe("App", () => {
  it("outside the desktop program shows the desktop-required screen and calls nothing", async () => {
    vi.resetModules();
    const saved = window.__TARVELS_IPC__;
    delete window.__TARVELS_IPC__;
    try {
      const fresh = await import("./App");
      render(<fresh.App />);
    } finally {
      window.__TARVELS_IPC__ = saved;
    }
    expect(screen.getByText("Ouvrez l’application desktop")).toBeTruthy();
    expect(screen.queryByText("Vérification de l’état local…")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Fermer" }));
    fireEvent.mouseDown(document.querySelector(".titlebar")!, { button: 0 });
    expect(fakeBridge.calls).toEqual([]);
  });

  it("shows the loading screen, then the wizard without navigation", async () => {
    const boot = deferred();
    fakeBridge.on("bootstrap", () => boot.promise);
    render(<App />);
    expect(screen.getByText("Vérification de l’état local…")).toBeTruthy();
    await act(async () => boot.resolve(makeBoot({ settings: makeSettings({ setupComplete: false }) })));
    expect(screen.getByText("BIENVENUE")).toBeTruthy();
    expect(nav()).toBeNull();
    expect(fakeBridge.names()).toEqual(["bootstrap"]);
  });

  it("after setup shows the profiles view and the navigation, which switches views and closes the editor", async () => {
    fakeBridge.on("bootstrap", makeBoot());
    render(<App />);
    await screen.findByText("Configurations locales et lancements FiveM.");
    const buttons = within(nav()!).getAllByRole("button");
    expect(buttons.map((b) => b.getAttribute("aria-label"))).toEqual(["Profils", "Packs visuels", "Cache", "Réglages"]);
    expect(buttons[0].className).toBe("active");
    expect(buttons[0].getAttribute("aria-current")).toBe("page");

    act(() => useAppStore.getState().openEditor("new"));
    expect(screen.getByRole("dialog", { name: "Nouveau profil" })).toBeTruthy();
    fireEvent.click(buttons[3]);
    expect(screen.queryByRole("dialog", { name: "Nouveau profil" })).toBeNull();
    expect(screen.getByText("LOCAL & SÛR")).toBeTruthy();
    expect(within(nav()!).getByRole("button", { name: "Réglages" }).className).toBe("active");
  });

  it("a failed first load leaves only the title bar and the error dialog", async () => {
    render(<App />);
    const dialog = await screen.findByRole("dialog", { name: "Erreur inattendue" });
    expect(within(dialog).getByText("command bootstrap not found")).toBeTruthy();
    expect(within(dialog).getByText("UNKNOWN_ERROR")).toBeTruthy();
    expect(nav()).toBeNull();
    expect(document.querySelector(".shell, .wizard, .loading-screen")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Compris" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the title bar moves the window on a primary press, not from its buttons", async () => {
    fakeBridge.on("bootstrap", makeBoot());
    for (const call of ["start_dragging", "minimize", "close"]) fakeBridge.on(`plugin:window|${call}`, null);
    render(<App />);
    await screen.findByText("Configurations locales et lancements FiveM.");
    fakeBridge.calls = [];
    const bar = document.querySelector(".titlebar")!;
    fireEvent.mouseDown(bar, { button: 2 });
    fireEvent.mouseDown(bar, { button: 0 });
    const minimise = screen.getByRole("button", { name: "Réduire" });
    fireEvent.mouseDown(minimise, { button: 0 });
    fireEvent.click(minimise);
    const close = document.querySelector(".close-window")!;
    fireEvent.mouseDown(close, { button: 0 });
    fireEvent.click(close);
    fireEvent.mouseDown(within(nav()!).getByRole("button", { name: "Cache" }), { button: 0 });
    expect(fakeBridge.names()).toEqual([
      "plugin:window|start_dragging",
      "plugin:window|minimize",
      "plugin:window|close",
    ]);
  });

  it("a session-ended event reloads, the report opens the session dialog, and it warns; unmount ends the subscription", async () => {
    const profile = makeProfile({ id: "p-1", name: "Alpha RP" });
    fakeBridge.on("bootstrap", makeBoot({ profiles: [profile] }));
    const { unmount } = render(<App />);
    await screen.findByText("Alpha RP");
    await waitFor(() => expect(fakeBridge.listenerCount("session-ended")).toBe(1));
    fakeBridge.calls = [];
    const item = makeRecovery({ transactionId: "t-1", profileId: "p-1", status: "session_active" });
    const pendingSession = { sessionId: "s", profileId: "p-1", restorePolicy: "ask_after_exit", restoreStopped: null, transactionIds: ["t-1"], partlyRestored: false };
    fakeBridge.on("bootstrap", makeBoot({ profiles: [{ ...profile, status: "session_active" }], recovery: [item], pendingSession }));
    act(() =>
      fakeBridge.emit("session-ended", { sessionId: "s", profileId: "p-1", restorePolicy: "ask_after_exit", resolution: "awaiting_decision", restoreStopped: null }),
    );
    const dialog = await screen.findByRole("dialog", { name: "Session FiveM terminée" });
    expect(screen.queryByRole("dialog", { name: "Récupération nécessaire" })).toBeNull();
    expect(within(dialog).getByText("Alpha RP")).toBeTruthy();
    expect(fakeBridge.names()).toEqual(["bootstrap"]);
    const toast = screen.getByRole("status");
    expect(toast.className).toBe("toast toast-warning");
    expect(toast.textContent).toBe("FiveM est fermé · choisissez la restauration");
    unmount();
    expect(fakeBridge.listenerCount("session-ended")).toBe(0);
  });

  // The program started after the game ended, or the page reloaded while the question waits:
  // the report alone brings the question, its stopped restore, and no crash dialog; the card
  // says the session ended, not that one runs.
  it("a report with a pending session shows its question at the first load and again after a page reload", async () => {
    const profile = makeProfile({ id: "p-1", name: "Alpha RP", status: "session_active" });
    const stopped = "Conflit détecté pour CitizenFX.ini. La version actuelle est conservée.";
    const items = ["t-1", "t-2"].map((id) => makeRecovery({ transactionId: id, profileId: "p-1", status: "session_active", rollbackPossible: false, restoreBlockers: id === "t-1" ? [stopped] : [] }));
    const boot = makeBoot({
      profiles: [profile],
      recovery: items,
      pendingSession: { sessionId: "s", profileId: "p-1", restorePolicy: "restore_automatically", restoreStopped: stopped, transactionIds: ["t-1", "t-2"], partlyRestored: false },
      endedSession: { sessionId: "s", profileId: "p-1", restorePolicy: "restore_automatically", resolution: "awaiting_decision", restoreStopped: stopped },
    });
    fakeBridge.on("bootstrap", boot);
    for (const start of ["first load", "reload"]) {
      const { unmount } = render(<App />);
      const dialog = await screen.findByRole("dialog", { name: "Session FiveM terminée" });
      expect(screen.getAllByRole("dialog")).toHaveLength(1);
      expect(dialog.querySelector(".session-stopped")?.textContent).toBe(stopped);
      expect((within(dialog).getByRole("button", { name: "Restaurer" }) as HTMLButtonElement).disabled).toBe(true);
      expect((within(dialog).getByRole("button", { name: "Conserver" }) as HTMLButtonElement).disabled).toBe(false);
      expect(document.querySelector(".profile-card .status")?.textContent).toBe("Session terminée");
      // The first report settled the end and says so; the same end is not said again.
      expect(screen.queryByRole("status")?.textContent ?? null).toBe(start === "first load" ? "Restauration automatique arrêtée · choisissez" : null);
      unmount();
      // A reload of the page keeps nothing but what the back end reports; the back end says
      // an end once, and its next report does not repeat it.
      useAppStore.setState(initialState());
      fakeBridge.on("bootstrap", { ...boot, endedSession: null });
    }
  });

  // A file put back in a file manager: coming back to the window brings the restore in.
  it("the window's return reloads the report, once for a focus and a visibility change together, and no more once gone", async () => {
    const blocked = makeRecovery({ rollbackPossible: false, keepPossible: true, restoreBlockers: ["CitizenFX.ini a changé."] });
    fakeBridge.on("bootstrap", makeBoot({ recovery: [blocked] }));
    const { unmount } = render(<App />);
    expect(await screen.findByText("CitizenFX.ini a changé.")).toBeTruthy();
    fakeBridge.calls = [];
    fakeBridge.on("bootstrap", makeBoot({ recovery: [{ ...blocked, rollbackPossible: true, restoreBlockers: [] }] }));
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await waitFor(() => expect((screen.getByRole("button", { name: "Restaurer l’état précédent" }) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.queryByText("CitizenFX.ini a changé.")).toBeNull();
    expect(fakeBridge.names()).toEqual(["bootstrap"]);
    unmount();
    window.dispatchEvent(new Event("focus"));
    expect(fakeBridge.names()).toEqual(["bootstrap"]);
  });

  it("shows the busy line while an operation runs", async () => {
    fakeBridge.on("bootstrap", makeBoot());
    render(<App />);
    await screen.findByText("Configurations locales et lancements FiveM.");
    expect(screen.queryByRole("progressbar", { name: "Opération en cours" })).toBeNull();
    act(() => useAppStore.setState({ busy: "cache" }));
    expect(screen.getByRole("progressbar", { name: "Opération en cours" })).toBeTruthy();
  });
});
