import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ErrorDialog, RecoveryDialog, SessionDialog } from "./dialogs";
import { useAppStore } from "./store";
import { fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeProfile, makeRecovery } from "./test/fixtures";

function Dialogs() {
  return (
    <>
      <RecoveryDialog />
      <SessionDialog />
      <ErrorDialog />
    </>
  );
}

const alpha = makeProfile({ id: "p-a", name: "Alpha" });
const session = {
  id: "s",
  profileId: "p-a",
  transactionId: "t-a",
  fivemPid: 4,
  startedAt: "2025-01-01T00:00:00+00:00",
  endedAt: null,
  restoreDecision: null,
};

describe("RecoveryDialog", () => {
  it("offers the first item and counts the others", () => {
    useAppStore.setState({
      boot: makeBoot({
        profiles: [alpha],
        recovery: [
          makeRecovery({ transactionId: "t-1", profileId: "p-a", status: "rollback_required", currentStep: "write 2/3" }),
          makeRecovery({ transactionId: "t-2", profileId: "p-gone" }),
        ],
      }),
    });
    render(<Dialogs />);
    const dialog = screen.getByRole("dialog", { name: "Récupération nécessaire" });
    expect(within(dialog).getByText("Une opération précédente n’a pas été finalisée.")).toBeTruthy();
    expect(within(dialog).getByText("Alpha")).toBeTruthy();
    expect(within(dialog).getByText("write 2/3").tagName).toBe("CODE");
    expect(within(dialog).getByText("rollback required")).toBeTruthy();
    expect(within(dialog).getByText("1 autre(s) opération(s) seront proposées ensuite.")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "Fermer" })).toBeNull();
    expect((within(dialog).getByRole("button", { name: "Conserver l’état" }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(dialog).getByRole("button", { name: "Restaurer l’état précédent" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ["no profile", null],
    ["a profile that no longer exists", "p-gone"],
  ])("shows an item with %s as a local operation", (_what, profileId) => {
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha], recovery: [makeRecovery({ profileId })] }) });
    render(<Dialogs />);
    expect(screen.getByText("Opération locale")).toBeTruthy();
    expect(screen.queryByText(/autre\(s\) opération/)).toBeNull();
  });

  it("leaves out the running session's own items but offers the others", () => {
    const items = [
      makeRecovery({ transactionId: "t-own", profileId: "p-a", status: "session_active", currentStep: "own" }),
      makeRecovery({ transactionId: "t-other", profileId: "p-b", status: "session_active", currentStep: "other" }),
    ];
    useAppStore.setState({ boot: makeBoot({ recovery: items, activeSession: session }) });
    render(<Dialogs />);
    expect(screen.getByText("other")).toBeTruthy();
    expect(screen.queryByText("own")).toBeNull();
    act(() => useAppStore.setState({ boot: makeBoot({ recovery: [items[0]], activeSession: session }) }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  // Every item offers a way on: a damaged journal can always be set aside by a keep, and a
  // restore that stopped at a conflict leaves the disk to be kept as it is.
  it.each([
    ["a damaged journal", "rollback_required", false, "write 1/1", /illisible.*met de côté pour examen.*sans toucher aux fichiers de FiveM/],
    ["a damaged journal of an applied transaction", "applied", false, "verified", /illisible/],
    ["a restore stopped at a conflict", "rollback_required", true, "restore_conflict", /rien n’a été restauré/],
    ["a restore stopped at a conflict in a session", "session_active", true, "restore_conflict", /rien n’a été restauré/],
    ["an ordinary required rollback", "rollback_required", true, "rollback_required", null],
  ])("%s", (_what, status, rollbackPossible, currentStep, explained) => {
    useAppStore.setState({ boot: makeBoot({ recovery: [makeRecovery({ status, rollbackPossible, currentStep })] }) });
    render(<Dialogs />);
    const keep = screen.getByRole("button", { name: "Conserver l’état" }) as HTMLButtonElement;
    const restore = screen.getByRole("button", { name: "Restaurer l’état précédent" }) as HTMLButtonElement;
    // Only an ordinary required rollback cannot be kept; restore needs a readable journal.
    expect(keep.disabled).toBe(explained === null);
    expect(restore.disabled).toBe(!rollbackPossible);
    if (explained) expect(screen.getByText(explained)).toBeTruthy();
    else expect(document.querySelector(".recovery-way-on")).toBeNull();
  });

  it("keeps a damaged journal's item and says it was set aside", async () => {
    const item = makeRecovery({ transactionId: "t-d", status: "applied", rollbackPossible: false });
    useAppStore.setState({ boot: makeBoot({ recovery: [item] }) });
    fakeBridge.on("keep_transaction", { transactionId: "t-d", status: "failed" });
    fakeBridge.on("bootstrap", makeBoot());
    render(<Dialogs />);
    fireEvent.click(screen.getByRole("button", { name: "Conserver l’état" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(useAppStore.getState().toast).toMatchObject({
      message: "Journal endommagé mis de côté pour examen · opération fermée sans toucher aux fichiers de FiveM",
      tone: "warning",
    });
  });

  it("restores the item, reloads, and the next item takes its place", async () => {
    const items = [makeRecovery({ transactionId: "t-1", currentStep: "one" }), makeRecovery({ transactionId: "t-2", currentStep: "two" })];
    useAppStore.setState({ boot: makeBoot({ recovery: items }) });
    fakeBridge.on("recover_transaction", { transactionId: "t-1", status: "rolled_back" });
    fakeBridge.on("bootstrap", makeBoot({ recovery: [items[1]] }));
    render(<Dialogs />);
    fireEvent.click(screen.getByRole("button", { name: "Restaurer l’état précédent" }));
    expect((screen.getByRole("button", { name: "Conserver l’état" }) as HTMLButtonElement).disabled).toBe(true);
    expect(await screen.findByText("two")).toBeTruthy();
    expect(fakeBridge.calls).toEqual([
      { name: "recover_transaction", args: { transactionId: "t-1" } },
      { name: "bootstrap", args: {} },
    ]);
    expect(useAppStore.getState().toast?.message).toBe("État précédent restauré");
  });
});

describe("SessionDialog", () => {
  it("lies over the recovery dialog of the ended session and sends the decision", async () => {
    useAppStore.setState({
      boot: makeBoot({ profiles: [alpha], recovery: [makeRecovery({ status: "session_active" })] }),
      sessionDecisionProfileId: "p-a",
    });
    fakeBridge.on("resolve_session", []).on("bootstrap", makeBoot({ profiles: [alpha] }));
    render(<Dialogs />);
    const dialogs = screen.getAllByRole("dialog");
    expect(dialogs.map((d) => d.getAttribute("aria-label"))).toEqual(["Récupération nécessaire", "Session FiveM terminée"]);
    expect(within(dialogs[1]).getByText("Alpha")).toBeTruthy();
    fireEvent.click(within(dialogs[1]).getByRole("button", { name: "Conserver" }));
    await waitFor(() => expect(screen.queryAllByRole("dialog")).toHaveLength(0));
    expect(fakeBridge.calls[0]).toEqual({ name: "resolve_session", args: { profileId: "p-a", decision: "keep" } });
    expect(useAppStore.getState().toast?.message).toBe("Profil conservé");
  });

  it("claims no restore while the profile still has a transaction to recover", async () => {
    const left = makeRecovery({ profileId: "p-a", status: "restoring" });
    useAppStore.setState({
      boot: makeBoot({ profiles: [alpha], recovery: [left] }),
      sessionDecisionProfileId: "p-a",
    });
    fakeBridge.on("resolve_session", []).on("bootstrap", makeBoot({ profiles: [alpha], recovery: [left] }));
    render(<Dialogs />);
    fireEvent.click(screen.getByRole("button", { name: "Restaurer" }));
    await waitFor(() => expect(screen.queryAllByRole("dialog")).toHaveLength(1));
    expect(screen.getByRole("dialog").getAttribute("aria-label")).toBe("Récupération nécessaire");
    expect(useAppStore.getState().toast).toBeNull();
  });

  it("names an unknown profile \"Profil actif\"; a later event replaces the profile", () => {
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha] }), sessionDecisionProfileId: "p-x" });
    render(<Dialogs />);
    expect(screen.getByText("Profil actif")).toBeTruthy();
    act(() => useAppStore.setState({ sessionDecisionProfileId: "p-a" }));
    expect(screen.getByText("Alpha")).toBeTruthy();
  });
});

describe("ErrorDialog", () => {
  it("shows title, message, suggested action and code, and closes", () => {
    useAppStore.setState({
      error: {
        code: "VALIDATION_ERROR",
        title: "Configuration invalide",
        message: "FiveM, ses données et GTA V doivent être confirmés.",
        recoverable: true,
        suggestedAction: "Corrigez les éléments signalés puis réessayez.",
      },
    });
    render(<Dialogs />);
    const dialog = screen.getByRole("dialog", { name: "Configuration invalide" });
    expect(within(dialog).getByText("Corrigez les éléments signalés puis réessayez.").tagName).toBe("SMALL");
    expect(within(dialog).getByText("VALIDATION_ERROR").tagName).toBe("CODE");
    fireEvent.click(within(dialog).getByRole("button", { name: "Fermer" }));
    expect(useAppStore.getState().error).toBeNull();
  });

  it("without a suggested action shows no small line", () => {
    useAppStore.setState({ error: { code: "IO_ERROR", title: "Erreur", message: "m" } });
    render(<Dialogs />);
    expect(screen.getByRole("dialog").querySelector("small")).toBeNull();
  });
});
