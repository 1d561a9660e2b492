import { describe, expect, it, vi } from "vitest";
import { DAMAGED_JOURNAL_NOTICE, TOAST_MS, useAppStore } from "./store";
import { deferred, fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeProfile, makeRecovery, makeSettings } from "./test/fixtures";

const store = () => useAppStore.getState();
const payload = (message: string) => ({ code: "VALIDATION_ERROR", title: "Configuration invalide", message });

describe("load and refresh", () => {
  it("the first load stores the report and ends loading", async () => {
    const boot = makeBoot();
    fakeBridge.on("bootstrap", boot);
    expect(store().loading).toBe(true);
    await store().load();
    expect(store()).toMatchObject({ boot, loading: false, error: null, busy: null });
  });

  it("a failed first load leaves boot null and shows the shell's text as unexpected", async () => {
    await store().load();
    expect(store().boot).toBeNull();
    expect(store().loading).toBe(false);
    expect(store().error).toMatchObject({ code: "UNKNOWN_ERROR", message: "command bootstrap not found" });
  });

  it("a failed refresh keeps the previous report", async () => {
    const boot = makeBoot();
    useAppStore.setState({ boot });
    fakeBridge.fail("bootstrap", payload("x"));
    await store().refresh();
    expect(store().boot).toBe(boot);
    expect(store().error?.message).toBe("x");
  });
});

describe("busy operations", () => {
  it("marks the operation, clears the old error, and stops at the failing step", async () => {
    useAppStore.setState({ error: payload("old"), boot: makeBoot() });
    const held = deferred();
    fakeBridge.on("duplicate_profile", () => held.promise).on("bootstrap", makeBoot());
    const running = store().duplicateProfile("p");
    expect(store().busy).toBe("duplicate-profile");
    expect(store().error).toBeNull();
    held.reject(payload("Profil introuvable."));
    await running;
    expect(store().busy).toBeNull();
    expect(store().error?.message).toBe("Profil introuvable.");
    expect(store().toast).toBeNull();
  });

  // The page thought the session over; the back end still follows it. The reload brings the
  // open session (and the cards' refusal) in before the refusal is shown.
  it.each([
    ["applyProfile", "apply_profile"],
    ["launchProfile", "launch_profile"],
    ["loadCache", "inspect_cache"],
  ] as const)("a refused %s reloads the report, then shows the refusal", async (action, command) => {
    const stale = makeBoot();
    const fresh = makeBoot({ activeSession: { id: "s", profileId: "p", transactionId: null, fivemPid: 7, startedAt: "2025-01-01T00:00:00+00:00", endedAt: null, restoreDecision: null } });
    useAppStore.setState({ boot: stale });
    const reload = deferred();
    const refusal = { code: "SESSION_ACTIVE", title: "Session active", message: "Une session FiveM est déjà suivie." };
    fakeBridge.fail(command, refusal).on("list_quarantine", []).on("bootstrap", () => reload.promise);
    const running = (store()[action] as (id: string) => Promise<void>)("p");
    await vi.waitFor(() => expect(fakeBridge.names()).toContain("bootstrap"));
    expect(store().error).toBeNull();
    reload.resolve(fresh);
    await running;
    expect(store().boot).toBe(fresh);
    expect(store().error).toMatchObject(refusal);
    expect(store().busy).toBeNull();
  });

  it("a refusal whose reload fails still shows the refusal, over the old report", async () => {
    const stale = makeBoot();
    useAppStore.setState({ boot: stale });
    fakeBridge.fail("apply_profile", payload("Une session FiveM est déjà suivie.")).fail("bootstrap", payload("Base indisponible."));
    await store().applyProfile("p");
    expect(store().boot).toBe(stale);
    expect(store().error?.message).toBe("Une session FiveM est déjà suivie.");
  });

  it("two overlapping operations: busy shows the later, and clears when the first ends", async () => {
    const first = deferred();
    const second = deferred();
    fakeBridge.on("apply_profile", () => first.promise).on("diagnostics", () => second.promise);
    fakeBridge.on("bootstrap", makeBoot());
    const a = store().applyProfile("p");
    const b = store().runDiagnostics();
    expect(store().busy).toBe("diagnostics");
    first.resolve({ transactionIds: [], changed: false });
    await a;
    expect(store().busy).toBeNull();
    second.resolve({ messages: [] });
    await b;
  });

  it("saves settings into boot without a bootstrap", async () => {
    useAppStore.setState({ boot: makeBoot() });
    const saved = makeSettings({ gtaDirectory: "/games/GTAV-real" });
    fakeBridge.on("save_settings", saved);
    await store().saveSettings(makeSettings());
    expect(store().boot?.settings).toBe(saved);
    expect(fakeBridge.names()).toEqual(["save_settings"]);
    expect(store().toast).toMatchObject({ message: "Réglage enregistré", tone: "success" });
  });

  it.each([
    ["p-1", "update_profile", "Profil mis à jour"],
    [null, "create_profile", "Profil créé"],
  ])("saveProfile(%s) sends %s, closes the editor, reloads and says so", async (id, command, toast) => {
    useAppStore.setState({ editorProfile: "new" });
    fakeBridge.on(command, makeProfile()).on("bootstrap", makeBoot());
    await store().saveProfile(id, { name: "A" } as never);
    expect(fakeBridge.names()).toEqual([command, "bootstrap"]);
    expect(store().editorProfile).toBeNull();
    expect(store().toast?.message).toBe(toast);
  });

  it("a refused save leaves the editor open", async () => {
    const profile = makeProfile();
    useAppStore.setState({ editorProfile: profile });
    fakeBridge.fail("update_profile", payload("Le nom contient un caractère interdit."));
    await store().saveProfile(profile.id, { name: "a/b" } as never);
    expect(store().editorProfile).toBe(profile);
    expect(store().error?.message).toBe("Le nom contient un caractère interdit.");
  });

  it("a failed reload after a success still shows the success toast beside the error", async () => {
    fakeBridge.on("delete_profile", null).fail("bootstrap", payload("Base indisponible."));
    await store().deleteProfile("p");
    expect(store().toast).toMatchObject({ message: "Profil supprimé", tone: "info" });
    expect(store().error?.message).toBe("Base indisponible.");
  });

  it.each([
    [true, "Profil appliqué et vérifié"],
    [false, "Profil déjà prêt"],
  ])("apply with changed %s says %s", async (changed, message) => {
    fakeBridge.on("apply_profile", { transactionIds: changed ? ["t"] : [], changed }).on("bootstrap", makeBoot());
    await store().applyProfile("p");
    expect(store().toast).toMatchObject({ message, tone: "success" });
  });

  it.each([
    [{ protocolRequested: true, protocolSucceeded: true, fallbackCommand: null }, "FiveM lancé", "success"],
    [{ protocolRequested: false, protocolSucceeded: false, fallbackCommand: null }, "FiveM lancé", "info"],
    [{ protocolRequested: true, protocolSucceeded: false, fallbackCommand: "connect 1.2.3.4:30120" }, "FiveM lancé · fallback : connect 1.2.3.4:30120", "info"],
    [{ protocolRequested: true, protocolSucceeded: false, fallbackCommand: "" }, "FiveM lancé", "info"],
  ])("launch reply %j says %s (%s)", async (launch, message, tone) => {
    fakeBridge.on("launch_profile", { apply: {}, launch: { processId: 9, ...launch }, session: {}, companionProcessIds: [] });
    fakeBridge.on("bootstrap", makeBoot());
    await store().launchProfile("p");
    expect(fakeBridge.names()).toEqual(["launch_profile", "bootstrap"]);
    expect(store().toast).toMatchObject({ message, tone });
  });

  // The notice says what the reply says was done, never what was asked for.
  it.each([
    ["restore", "recover_transaction", "rolled_back", "État précédent restauré", "success"],
    ["restore", "recover_transaction", "completed", "État actuel conservé", "success"],
    ["keep", "keep_transaction", "completed", "État actuel conservé", "success"],
    ["anything", "keep_transaction", "completed", "État actuel conservé", "success"],
    ["keep", "keep_transaction", "failed", DAMAGED_JOURNAL_NOTICE, "warning"],
    ["restore", "recover_transaction", "failed", DAMAGED_JOURNAL_NOTICE, "warning"],
  ])("resolveRecovery %s goes to %s, whose reply %s says %s", async (decision, command, status, message, tone) => {
    fakeBridge.on(command, { transactionId: "t", status }).on("bootstrap", makeBoot());
    await store().resolveRecovery("t", decision as never);
    expect(fakeBridge.calls).toEqual([
      { name: command, args: { transactionId: "t" } },
      { name: "bootstrap", args: {} },
    ]);
    expect(store().toast).toMatchObject({ message, tone });
  });

  it("the damaged-journal notice says the journal was set aside and FiveM's files were not touched", () => {
    expect(DAMAGED_JOURNAL_NOTICE).toMatch(/endommagé/);
    expect(DAMAGED_JOURNAL_NOTICE).toMatch(/mis de côté pour examen/);
    expect(DAMAGED_JOURNAL_NOTICE).toMatch(/sans toucher aux fichiers de FiveM/);
  });

  it("a restore that stopped at a conflict reloads the list, then shows its message and no toast", async () => {
    const conflict = {
      code: "RECOVERY_REQUIRED",
      title: "Récupération nécessaire",
      message:
        "Conflit détecté pour CitizenFX.ini. La version actuelle est conservée. Rien n’a été restauré ; « Conserver l’état » termine la transaction en gardant l’état actuel.",
    };
    const after = makeBoot({ recovery: [makeRecovery({ currentStep: "restore_conflict" })] });
    const reload = deferred();
    fakeBridge.fail("recover_transaction", conflict).on("bootstrap", () => reload.promise);
    const running = store().resolveRecovery("t", "restore");
    await vi.waitFor(() => expect(fakeBridge.names()).toEqual(["recover_transaction", "bootstrap"]));
    // Shown before the reload, the error would stand over a list whose item still refuses
    // the keep its message offers.
    expect(store().error).toBeNull();
    reload.resolve(after);
    await running;
    expect(store().error).toMatchObject(conflict);
    expect(store().boot).toBe(after);
    expect(store().toast).toBeNull();
    expect(store().busy).toBeNull();
  });

  // The notice says what the outcomes say was done: nothing is claimed for an empty reply
  // or one that mixes a restore with a transaction that had been kept meanwhile.
  it.each([
    ["restore", ["rolled_back", "rolled_back"], "État restauré"],
    ["keep", ["completed", "completed"], "Profil conservé"],
    ["restore", ["completed"], "Profil conservé"],
    ["restore", ["rolled_back", "completed"], null],
    ["restore", [], null],
    ["keep", [], null],
  ])("resolveSession %s replying %j reloads and says %s", async (decision, statuses, message) => {
    const outcomes = statuses.map((status, i) => ({ transactionId: `t-${i}`, status }));
    fakeBridge.on("resolve_session", outcomes).on("bootstrap", makeBoot());
    await store().resolveSession("p", decision as never);
    expect(fakeBridge.calls).toEqual([
      { name: "resolve_session", args: { profileId: "p", decision } },
      { name: "bootstrap", args: {} },
    ]);
    expect(store().toast?.message ?? null).toBe(message);
  });

  it("a refused session decision reloads, then shows the refusal over the new report", async () => {
    const pendingSession = { sessionId: "s", profileId: "p", restorePolicy: "restore_automatically", restoreStopped: "arrêt", transactionIds: ["t-1"], partlyRestored: false };
    useAppStore.setState({ boot: makeBoot({ pendingSession }) });
    const fresh = makeBoot({ pendingSession, recovery: [makeRecovery({ profileId: "p", rollbackPossible: false, restoreBlockers: ["CitizenFX.ini a changé."] })] });
    const reload = deferred();
    fakeBridge.fail("resolve_session", payload("Le pack a été restauré ; CitizenFX.ini est conservé.")).on("bootstrap", () => reload.promise);
    const running = store().resolveSession("p", "restore");
    await vi.waitFor(() => expect(fakeBridge.names()).toEqual(["resolve_session", "bootstrap"]));
    expect(store().error).toBeNull();
    reload.resolve(fresh);
    await running;
    expect(store()).toMatchObject({ boot: fresh, toast: null, busy: null });
    expect(store().error?.message).toBe("Le pack a été restauré ; CitizenFX.ini est conservé.");
  });
});

describe("cache actions", () => {
  const inspection = { totalSizeBytes: 0, categories: [] };

  it("loads the inspection and the quarantine list together", async () => {
    const inspect = deferred();
    fakeBridge.on("inspect_cache", () => inspect.promise).on("list_quarantine", []);
    const loading = store().loadCache();
    expect(fakeBridge.names()).toEqual(["inspect_cache", "list_quarantine"]);
    inspect.resolve(inspection);
    await loading;
    expect(store().cache).toBe(inspection);
    expect(store().busy).toBeNull();
  });

  it("a failing half changes neither list", async () => {
    const earlier = { totalSizeBytes: 5, categories: [] };
    useAppStore.setState({ cache: earlier, quarantine: [] });
    fakeBridge.on("inspect_cache", inspection).fail("list_quarantine", payload("q"));
    await store().loadCache();
    expect(store().cache).toBe(earlier);
    expect(store().error?.message).toBe("q");
  });

  it("a quarantine whose reload fails shows both its toast and the error", async () => {
    fakeBridge.on("quarantine_cache", {}).fail("inspect_cache", payload("Le dossier de données FiveM est introuvable."));
    fakeBridge.on("list_quarantine", []);
    await store().quarantineCache("cache");
    expect(fakeBridge.calls[0]).toEqual({ name: "quarantine_cache", args: { category: "cache" } });
    expect(store().toast?.message).toBe("Cache placé en quarantaine");
    expect(store().error?.message).toBe("Le dossier de données FiveM est introuvable.");
    expect(store().busy).toBeNull();
  });

  it.each([
    ["restoreQuarantine", "restore_quarantine", "Cache restauré", "success"],
    ["deleteQuarantine", "delete_quarantine", "Quarantaine supprimée", "info"],
  ] as const)("%s sends %s then reloads", async (action, command, message, tone) => {
    fakeBridge.on(command, {}).on("inspect_cache", inspection).on("list_quarantine", []);
    await store()[action]("q-1");
    expect(fakeBridge.names()).toEqual([command, "inspect_cache", "list_quarantine"]);
    expect(fakeBridge.calls[0].args).toEqual({ id: "q-1" });
    expect(store().toast).toMatchObject({ message, tone });
  });
});

describe("toasts and session events", () => {
  it("a newer toast replaces the current one and keeps its full time", () => {
    vi.useFakeTimers();
    store().notify("un");
    vi.advanceTimersByTime(2000);
    store().notify("deux", "info");
    expect(store().toast).toMatchObject({ message: "deux", tone: "info" });
    vi.advanceTimersByTime(1500);
    expect(store().toast?.message).toBe("deux");
    vi.advanceTimersByTime(TOAST_MS - 1500);
    expect(store().toast).toBeNull();
  });

  it.each([
    ["awaiting_decision", null, "FiveM est fermé · choisissez la restauration", "warning", "p-9"],
    ["awaiting_decision", "CitizenFX.ini a changé depuis le lancement.", "Restauration automatique arrêtée · choisissez", "warning", "p-9"],
    ["awaiting_decision", "Base verrouillée. Déjà conservé : CitizenFX.ini.", "Conservation automatique arrêtée · choisissez", "warning", "p-9", "keep_profile"],
    ["restored", null, "Session terminée · état restauré", "success", null],
    ["kept", null, "Session terminée · profil conservé", "success", null],
    // A resolution the page does not know claims neither a restore nor a keep.
    ["surprise", null, "Session terminée", "info", null],
    // A session that changed nothing ends "kept" under this policy too: the notice follows
    // the resolution, not the policy.
    ["kept", null, "Session terminée · profil conservé", "success", null, "restore_automatically"],
  ])("resolution %s (stopped: %s) reloads, then says %s", async (resolution, restoreStopped, message, tone, _profile, restorePolicy = "x") => {
    const reload = deferred();
    fakeBridge.on("bootstrap", () => reload.promise);
    const handling = store().handleSessionEnded({ sessionId: "s", profileId: "p-9", restorePolicy, resolution, restoreStopped });
    expect(store().toast).toBeNull();
    reload.resolve(makeBoot());
    await handling;
    expect(fakeBridge.names()).toEqual(["bootstrap"]);
    expect(store().toast).toMatchObject({ message, tone });
  });

  // An end that a report settled (the program started after the game, the window back before
  // the watcher looked) has no event: the report says it, once, whatever brings it again.
  const ended = { sessionId: "s-1", profileId: "p-1", restorePolicy: "restore_automatically", resolution: "restored", restoreStopped: null };
  it.each([
    ["the first load", () => store().load()],
    ["a reload", () => store().refresh()],
    ["the window's return", () => store().refreshOnReturn()],
  ])("a report that settled an end says so once, brought by %s", async (_what, bring) => {
    useAppStore.setState({ boot: makeBoot(), loading: false });
    fakeBridge.on("bootstrap", makeBoot({ endedSession: ended }));
    await bring();
    expect(store().toast).toMatchObject({ message: "Session terminée · état restauré", tone: "success" });
    const first = store().toast!.id;
    await store().refresh();
    await store().handleSessionEnded(ended);
    expect(store().toast!.id).toBe(first);
    // Another end is said.
    fakeBridge.on("bootstrap", makeBoot({ endedSession: { ...ended, sessionId: "s-2", resolution: "awaiting_decision", restoreStopped: "CitizenFX.ini a changé." } }));
    await store().refresh();
    expect(store().toast).toMatchObject({ message: "Restauration automatique arrêtée · choisissez", tone: "warning" });
  });

  it("the event's second notice for one end is not shown", async () => {
    fakeBridge.on("bootstrap", makeBoot());
    const event = { ...ended, resolution: "kept" };
    await store().handleSessionEnded(event);
    const first = store().toast!.id;
    await store().handleSessionEnded(event);
    expect(store().toast!.id).toBe(first);
    expect(fakeBridge.names()).toEqual(["bootstrap", "bootstrap"]);
  });

  it("the window's return reloads once at a time, and not before a first report", async () => {
    const reload = deferred();
    fakeBridge.on("bootstrap", () => reload.promise);
    await store().refreshOnReturn();
    expect(fakeBridge.names()).toEqual([]);
    useAppStore.setState({ boot: makeBoot(), loading: false });
    const first = store().refreshOnReturn();
    const second = store().refreshOnReturn();
    expect(fakeBridge.names()).toEqual(["bootstrap"]);
    const fresh = makeBoot({ recovery: [makeRecovery()] });
    reload.resolve(fresh);
    await Promise.all([first, second]);
    expect(store().boot).toBe(fresh);
    fakeBridge.on("bootstrap", makeBoot());
    await store().refreshOnReturn();
    expect(fakeBridge.names()).toEqual(["bootstrap", "bootstrap"]);
  });

  it("setView closes the editor", () => {
    useAppStore.setState({ editorProfile: "new" });
    store().setView("cache");
    expect(store()).toMatchObject({ view: "cache", editorProfile: null });
  });
});
