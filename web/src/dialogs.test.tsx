import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ErrorDialog, RecoveryDialog, SessionDialog } from "./dialogs";
import { useAppStore } from "./store";
import { deferred, fakeBridge } from "./test/fakeBridge";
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
          makeRecovery({ transactionId: "t-1", profileId: "p-a", status: "rollback_required", currentStep: "write 2/3", keepPossible: false }),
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

  // The report's judgement of each crash-left status, as the back end gives it: a readable
  // journal whose restore can be proven offers the restore (and the keep once the game may
  // have run on it), a blocked restore offers the keep of the disk as it stands, a damaged
  // journal the keep that sets it aside (worded apart when it could not be read at all from
  // when it was read and is unusable), and a journal that another operation holds nothing.
  const BLOCKER = "CitizenFX.ini a été modifié depuis l’application : la restauration l’écraserait.";
  const judgements = {
    readable: (status: string) => ({ rollbackPossible: true, keepPossible: status === "applied" || status === "session_active", journalDamaged: false, restoreBlockers: [] }),
    blocked: () => ({ rollbackPossible: false, keepPossible: true, journalDamaged: false, restoreBlockers: [BLOCKER, "La junction citizen/common a été remplacée par un dossier."] }),
    damaged: () => ({ rollbackPossible: false, keepPossible: true, journalDamaged: true, journalUnreadable: false, restoreBlockers: [] }),
    unreadable: () => ({ rollbackPossible: false, keepPossible: true, journalDamaged: true, journalUnreadable: true, restoreBlockers: [] }),
    unread: () => ({ rollbackPossible: false, keepPossible: false, journalDamaged: false, restoreBlockers: [] }),
  };
  const statuses = ["prepared", "applying", "applied", "session_active", "rollback_required", "restoring"];
  const cases = statuses.flatMap((status) => (Object.keys(judgements) as (keyof typeof judgements)[]).map((kind) => [status, kind] as const));
  const wayOn: Record<keyof typeof judgements, string[]> = {
    readable: [],
    blocked: [BLOCKER, "La junction citizen/common a été remplacée par un dossier.", "Rien ne peut être restauré tant que cela reste ainsi. « Conserver l’état » termine l’opération en gardant l’état actuel."],
    damaged: ["Le journal de cette opération est endommagé : « Conserver l’état » le met de côté pour examen et ferme l’opération sans toucher aux fichiers de FiveM."],
    unreadable: ["Le journal de cette opération est illisible : « Conserver l’état » le met de côté pour examen et ferme l’opération sans toucher aux fichiers de FiveM."],
    unread: ["Une autre opération de Tarvels est en cours. Réessayez plus tard."],
  };

  it.each(cases)("a %s item whose journal is %s enables exactly what the report offers, and says what it does", (status, kind) => {
    const judgement = judgements[kind](status);
    useAppStore.setState({ boot: makeBoot({ recovery: [makeRecovery({ status, ...judgement })] }) });
    render(<Dialogs />);
    const enabled = screen.getAllByRole("button").filter((b) => !(b as HTMLButtonElement).disabled).map((b) => b.textContent);
    const offered = [judgement.keepPossible && "Conserver l’état", judgement.rollbackPossible && "Restaurer l’état précédent"].filter(Boolean);
    expect(enabled).toEqual(offered);
    const said = [...document.querySelectorAll(".recovery-blockers li, .recovery-way-on")].map((e) => e.textContent);
    expect(said).toEqual(wayOn[kind]);
  });

  it("a busy page enables neither button", () => {
    useAppStore.setState({ busy: "cache", boot: makeBoot({ recovery: [makeRecovery({ status: "applied" })] }) });
    render(<Dialogs />);
    for (const b of screen.getAllByRole("button")) expect((b as HTMLButtonElement).disabled).toBe(true);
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

// The report's account of an ended launch that awaits the player's answer.
const pending = (transactionIds: string[], restoreStopped: string | null = null, profileId = "p-a") => ({
  sessionId: "s-1",
  profileId,
  restorePolicy: restoreStopped === null ? "ask_after_exit" : "restore_automatically",
  restoreStopped,
  transactionIds,
  partlyRestored: false,
});

describe("SessionDialog", () => {
  const KEEP_EFFECT = "« Conserver » garde le profil appliqué et les fichiers tels qu’ils sont.";
  const RESTORE_EFFECT = "« Restaurer » remet l’état présent avant le lancement.";
  const QUESTION = "Voulez-vous restaurer exactement l’état présent avant le lancement, ou conserver le profil actuellement appliqué ?";
  const BLOCKED = "Pour restaurer, remettez d’abord le fichier ou la junction tel qu’il était avant le lancement.";
  const blocker = "CitizenFX.ini a été modifié depuis le lancement.";
  const texts = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
  const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

  // The launch's items are the session's, never a crash: not even while the answer runs, nor
  // between the answer and the report that follows it.
  it("covers the launch's items, which the recovery dialog leaves out until the new report lands", async () => {
    const other = makeRecovery({ transactionId: "t-b", profileId: "p-b", currentStep: "other" });
    const own = makeRecovery({ transactionId: "t-1", profileId: "p-a", status: "session_active", currentStep: "own" });
    // An item of the same profile that the launch did not make is the crash dialog's.
    const older = makeRecovery({ transactionId: "t-0", profileId: "p-a", status: "rollback_required", currentStep: "older" });
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha], recovery: [own, other, older], pendingSession: pending(["t-1"]) }) });
    const answer = deferred();
    const reload = deferred();
    fakeBridge.on("resolve_session", () => answer.promise).on("bootstrap", () => reload.promise);
    render(<Dialogs />);
    const shown = () => screen.queryAllByRole("dialog").map((d) => d.getAttribute("aria-label"));
    const crashSteps = () => [...document.querySelectorAll(".recovery-hero code")].map((e) => e.textContent);
    const dialogs = screen.getAllByRole("dialog");
    expect(shown()).toEqual(["Récupération nécessaire", "Session FiveM terminée"]);
    expect(crashSteps()).toEqual(["other"]);
    expect(within(dialogs[0]).getByText("1 autre(s) opération(s) seront proposées ensuite.")).toBeTruthy();
    expect(within(dialogs[1]).getByText("Alpha")).toBeTruthy();
    expect(texts(".session-question")).toEqual([QUESTION]);
    expect(texts(".session-effects")).toEqual([`${KEEP_EFFECT} ${RESTORE_EFFECT}`]);
    fireEvent.click(within(dialogs[1]).getByRole("button", { name: "Conserver" }));
    expect(fakeBridge.calls[0]).toEqual({ name: "resolve_session", args: { profileId: "p-a", decision: "keep" } });
    // Answered, not yet reported: the question stays (buttons off), the launch's item stays out.
    expect(shown()).toEqual(["Récupération nécessaire", "Session FiveM terminée"]);
    expect(button("Conserver").disabled).toBe(true);
    await act(async () => answer.resolve([{ transactionId: "t-1", status: "completed" }]));
    await waitFor(() => expect(fakeBridge.names()).toEqual(["resolve_session", "bootstrap"]));
    expect(shown()).toEqual(["Récupération nécessaire", "Session FiveM terminée"]);
    expect(crashSteps()).toEqual(["other"]);
    expect(useAppStore.getState().toast).toBeNull();
    await act(async () => reload.resolve(makeBoot({ profiles: [alpha], recovery: [other, older] })));
    expect(shown()).toEqual(["Récupération nécessaire"]);
    expect(crashSteps()).toEqual(["other"]);
    expect(useAppStore.getState().toast?.message).toBe("Profil conservé");
  });

  it("after a stopped automatic restore says why instead of asking, and offers only the keep", () => {
    const stopped = `${blocker}\nLa junction citizen/common a été remplacée par un dossier.`;
    const items = [
      makeRecovery({ transactionId: "t-1", profileId: "p-a", status: "session_active", currentStep: "restore_conflict", rollbackPossible: false, restoreBlockers: [blocker] }),
      makeRecovery({ transactionId: "t-2", profileId: "p-a", status: "session_active", rollbackPossible: false, restoreBlockers: ["La junction citizen/common a été remplacée par un dossier.", "Le dossier mods a été déplacé."] }),
    ];
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha], recovery: items, pendingSession: pending(["t-1", "t-2"], stopped) }) });
    render(<Dialogs />);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.queryByText(QUESTION)).toBeNull();
    expect(texts(".session-question")).toEqual(["La restauration automatique s’est arrêtée sans rien changer :"]);
    expect(texts(".session-stopped")).toEqual([stopped]);
    // What the stopped restore already named is not said twice; what stands in the way since is.
    expect(texts(".session-blockers li")).toEqual(["Le dossier mods a été déplacé."]);
    expect(texts(".session-blocked")).toEqual([BLOCKED]);
    expect(button("Restaurer").disabled).toBe(true);
    expect(button("Conserver").disabled).toBe(false);
    expect(texts(".session-effects")).toEqual([KEEP_EFFECT]);
  });

  // The lead says what the policy did, never "nothing changed" once the report says part of
  // the launch is rolled back (whatever the account's words); the account follows word for word.
  it.each([
    ["restore_automatically", "Conflit détecté pour CitizenFX.ini. La version actuelle est conservée.", false, "La restauration automatique s’est arrêtée sans rien changer :", KEEP_EFFECT],
    [
      "restore_automatically",
      "Le fichier ne peut pas être remplacé. Déjà restauré : le pack visuel (mods, plugins). Pas encore restauré : CitizenFX.ini. « Restaurer » reprend la restauration là où elle s’est arrêtée.",
      true,
      "La restauration automatique s’est arrêtée en cours de route :",
      "« Conserver » termine la session en gardant les fichiers tels qu’ils sont.",
    ],
    [
      "restore_automatically",
      "Conflit détecté pour CitizenFX.ini. Rien de plus n’a été restauré ; le reste de la session l’était déjà, et « Conserver » garde ce qui ne l’est pas tel qu’il est.",
      true,
      "La restauration automatique s’est arrêtée en cours de route :",
      "« Conserver » termine la session en gardant les fichiers tels qu’ils sont.",
    ],
    [
      "keep_profile",
      "La base de données est verrouillée. Déjà conservé : CitizenFX.ini. Pas encore conservé : le pack visuel (mods, plugins). Rien n’a été restauré ; « Conserver » termine la conservation.",
      false,
      "La conservation automatique s’est arrêtée :",
      KEEP_EFFECT,
    ],
  ])("a stopped %s says so with the back end's account", (policy, stopped, partlyRestored, lead, keepEffect) => {
    const item = makeRecovery({ transactionId: "t-1", profileId: "p-a", rollbackPossible: false });
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha], recovery: [item], pendingSession: { ...pending(["t-1"], stopped), restorePolicy: policy, partlyRestored } }) });
    render(<Dialogs />);
    expect(texts(".session-question")).toEqual([lead]);
    expect(texts(".session-stopped")).toEqual([stopped]);
    expect(texts(".session-effects")).toEqual([keepEffect]);
  });

  // A launch part of which the player's own restore already put back: the plain question, but
  // "Conserver" no longer claims to keep the profile applied.
  it("a launch partly restored by an earlier answer does not claim the profile is applied", () => {
    const item = makeRecovery({ transactionId: "t-1", profileId: "p-a", rollbackPossible: false, keepPossible: true });
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha], recovery: [item], pendingSession: { ...pending(["t-1"]), partlyRestored: true } }) });
    render(<Dialogs />);
    expect(texts(".session-question")).toEqual([QUESTION]);
    expect(texts(".session-effects")).toEqual(["« Conserver » termine la session en gardant les fichiers tels qu’ils sont."]);
  });

  // Only the launch's own items count: another of the profile's, or another profile's, never
  // stands in the way of an answer.
  it.each([
    ["a blocker, asked after the game", [{ rollbackPossible: false, restoreBlockers: [blocker] }], [blocker], false, true],
    ["an item that cannot be restored", [{ rollbackPossible: true }, { rollbackPossible: false }], [], false, true],
    ["an item that cannot be kept", [{ rollbackPossible: true }, { keepPossible: false }], [], true, false],
    ["every item restorable", [{ rollbackPossible: true }, { rollbackPossible: true }], [], true, true],
  ])("with %s asks the plain question and enables each answer only when all its items accept it", (_what, judgements, blockers, restorable, keepable) => {
    const items = judgements.map((j, i) => makeRecovery({ transactionId: `t-${i}`, profileId: "p-a", status: "session_active", ...j }));
    const strangers = [
      makeRecovery({ transactionId: "t-b", profileId: "p-b", rollbackPossible: false, keepPossible: false, restoreBlockers: ["ailleurs"] }),
      makeRecovery({ transactionId: "t-old", profileId: "p-a", rollbackPossible: false, keepPossible: false, restoreBlockers: ["avant"] }),
    ];
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha], recovery: [...items, ...strangers], pendingSession: pending(items.map((i) => i.transactionId)) }) });
    render(<Dialogs />);
    expect(texts(".session-question")).toEqual([QUESTION]);
    expect(texts(".session-blockers li")).toEqual(blockers);
    expect(texts(".session-blocked")).toEqual(blockers.length > 0 ? [BLOCKED] : []);
    expect(button("Restaurer").disabled).toBe(!restorable);
    expect(button("Conserver").disabled).toBe(!keepable);
    expect(texts(".session-effects")).toEqual([[keepable && KEEP_EFFECT, restorable && RESTORE_EFFECT].filter(Boolean).join(" ")]);
  });

  it("claims no restore the reply does not name, and the recovery dialog then offers what is left", async () => {
    const left = makeRecovery({ profileId: "p-a", status: "restoring" });
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha], recovery: [left], pendingSession: pending([left.transactionId]) }) });
    fakeBridge.on("resolve_session", []).on("bootstrap", makeBoot({ profiles: [alpha], recovery: [left] }));
    render(<Dialogs />);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Restaurer" }));
    await waitFor(() => expect(screen.getByRole("dialog").getAttribute("aria-label")).toBe("Récupération nécessaire"));
    expect(useAppStore.getState().toast).toBeNull();
  });

  it("names an unknown profile \"Profil actif\"; a later report's pending session replaces it", () => {
    useAppStore.setState({ boot: makeBoot({ profiles: [alpha], pendingSession: pending([], null, "p-x") }) });
    render(<Dialogs />);
    expect(screen.getByText("Profil actif")).toBeTruthy();
    act(() => useAppStore.setState({ boot: makeBoot({ profiles: [alpha], pendingSession: pending([]) }) }));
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
