// The page's shared state: the last bootstrap report, the running operation, the error on
// show, the current view, the editor, the cache data, diagnostics and the toast. A session
// that awaits the player's answer is the report's own (`pendingSession`), so that a reload,
// a restart or the window's return shows the same question. Every action reads the store
// afresh after each wait, so a step sees what other actions changed meanwhile.
import { create } from "zustand";
import { api, normalizeError } from "./api";
import type {
  AppSettings,
  BootstrapPayload,
  CacheInspection,
  Diagnostics,
  ErrorPayload,
  PendingSession,
  Profile,
  ProfileInput,
  QuarantineEntry,
  SessionEndedEvent,
  TransactionOutcome,
} from "./types";

export type ViewName = "profiles" | "packs" | "cache" | "settings";
export type ToastTone = "success" | "info" | "warning";
export type BusyKey =
  | "settings"
  | "profile"
  | "delete-profile"
  | "duplicate-profile"
  | "apply-profile"
  | "launch-profile"
  | "recovery"
  | "cache"
  | "diagnostics"
  | "session";
export type Decision = "keep" | "restore";

export interface Toast {
  id: number;
  tone: ToastTone;
  message: string;
}

export interface AppStateFields {
  boot: BootstrapPayload | null;
  loading: boolean;
  busy: BusyKey | null;
  error: ErrorPayload | null;
  view: ViewName;
  editorProfile: Profile | "new" | null;
  cache: CacheInspection | null;
  quarantine: QuarantineEntry[];
  diagnostics: Diagnostics | null;
  // The session ends whose notice has been shown, by session id: each end is said once,
  // whether the event or a report brought it.
  noticedEnds: string[];
  toast: Toast | null;
}

export interface AppActions {
  load(): Promise<void>;
  refresh(): Promise<void>;
  refreshOnReturn(): Promise<void>;
  setView(view: ViewName): void;
  openEditor(profile: Profile | "new" | null): void;
  clearError(): void;
  notify(message: string, tone?: ToastTone): void;
  saveSettings(settings: AppSettings): Promise<void>;
  saveProfile(profileId: string | null, input: ProfileInput): Promise<void>;
  deleteProfile(profileId: string): Promise<void>;
  duplicateProfile(profileId: string): Promise<void>;
  applyProfile(profileId: string): Promise<void>;
  launchProfile(profileId: string): Promise<void>;
  resolveRecovery(transactionId: string, decision: Decision): Promise<void>;
  loadCache(): Promise<void>;
  quarantineCache(category: string): Promise<void>;
  restoreQuarantine(id: string): Promise<void>;
  deleteQuarantine(id: string): Promise<void>;
  runDiagnostics(): Promise<void>;
  handleSessionEnded(payload: SessionEndedEvent): Promise<void>;
  resolveSession(profileId: string, decision: Decision): Promise<void>;
}

export type AppStore = AppStateFields & AppActions;

export const TOAST_MS = 3200;

export function initialState(): AppStateFields {
  return {
    boot: null,
    loading: true,
    busy: null,
    error: null,
    view: "profiles",
    editorProfile: null,
    cache: null,
    quarantine: [],
    diagnostics: null,
    noticedEnds: [],
    toast: null,
  };
}

// Page-wide, so that a toast's timer recognises whether it is still the one on show.
let toastCounter = 0;

// The ended launch that awaits the player's answer, as the report says.
export function pendingSessionOf(boot: BootstrapPayload | null): PendingSession | null {
  return boot?.pendingSession ?? null;
}

// The refresh the window's return started, while it runs: a focus and a visibility change
// arriving together share it.
let returning: Promise<void> | null = null;

export const DAMAGED_JOURNAL_NOTICE =
  "Journal endommagé mis de côté pour examen · opération fermée sans toucher aux fichiers de FiveM";

// What a keep or a restore did, from the status its reply names: a restore asked for a
// transaction that had already been kept answers "completed", and a transaction whose
// journal was damaged is closed as "failed" without anything being restored.
export function recoveryNotice(status: string): { message: string; tone: ToastTone } {
  switch (status) {
    case "rolled_back":
      return { message: "État précédent restauré", tone: "success" };
    case "completed":
      return { message: "État actuel conservé", tone: "success" };
    case "failed":
      return { message: DAMAGED_JOURNAL_NOTICE, tone: "warning" };
    default:
      return { message: `Opération terminée · statut ${status.replaceAll("_", " ")}`, tone: "info" };
  }
}

export const SESSION_ASKS_NOTICE = "FiveM est fermé · choisissez la restauration";
export const SESSION_RESTORE_STOPPED_NOTICE = "Restauration automatique arrêtée · choisissez";
export const SESSION_KEEP_STOPPED_NOTICE = "Conservation automatique arrêtée · choisissez";
export const SESSION_RESTORED_NOTICE = "Session terminée · état restauré";
export const SESSION_KEPT_NOTICE = "Session terminée · profil conservé";
export const SESSION_ENDED_NOTICE = "Session terminée";
export const SESSION_DECISION_RESTORED_NOTICE = "État restauré";
export const SESSION_DECISION_KEPT_NOTICE = "Profil conservé";

// What a session's end did, from the event alone: a resolution the page does not know
// claims neither a restore nor a keep.
export function sessionEndedNotice(payload: SessionEndedEvent): { message: string; tone: ToastTone } {
  switch (payload.resolution) {
    case "awaiting_decision":
      return typeof payload.restoreStopped === "string"
        ? {
            message:
              payload.restorePolicy === "keep_profile"
                ? SESSION_KEEP_STOPPED_NOTICE
                : SESSION_RESTORE_STOPPED_NOTICE,
            tone: "warning",
          }
        : { message: SESSION_ASKS_NOTICE, tone: "warning" };
    case "restored":
      return { message: SESSION_RESTORED_NOTICE, tone: "success" };
    case "kept":
      return { message: SESSION_KEPT_NOTICE, tone: "success" };
    default:
      return { message: SESSION_ENDED_NOTICE, tone: "info" };
  }
}

// What a session decision did, from the outcomes its reply names: a success is claimed only
// when every transaction ended as the decision says (an empty reply settled nothing).
export function sessionDecisionNotice(outcomes: TransactionOutcome[]): string | null {
  if (outcomes.length === 0) return null;
  if (outcomes.every((o) => o.status === "rolled_back")) return SESSION_DECISION_RESTORED_NOTICE;
  if (outcomes.every((o) => o.status === "completed")) return SESSION_DECISION_KEPT_NOTICE;
  return null;
}

export const useAppStore = create<AppStore>()((set, get) => {
  // Marks the operation as running, clears the error, stores a failure, and always ends
  // by clearing the marker. It refuses nothing: the views disable their own buttons. A
  // refusal means the back end saw something the report on show does not (a session the
  // page thought ended, a restore stopped at a conflict): the report is brought up to date
  // before the error is shown over it.
  async function runBusy(key: BusyKey, work: () => Promise<void>): Promise<void> {
    set({ busy: key, error: null });
    try {
      await work();
    } catch (failure) {
      await get().refresh();
      set({ error: normalizeError(failure) });
    } finally {
      set({ busy: null });
    }
  }

  // Takes a new report; an end that the report itself settled (the program started after the
  // game, or the window came back before the watcher looked) gets the notice its event
  // would have brought, once per session.
  function receive(boot: BootstrapPayload) {
    set({ boot });
    const ended = boot.endedSession ?? null;
    if (ended !== null) sayEnded(ended);
  }

  function sayEnded(ended: SessionEndedEvent) {
    if (get().noticedEnds.includes(ended.sessionId)) return;
    set({ noticedEnds: [...get().noticedEnds, ended.sessionId] });
    const { message, tone } = sessionEndedNotice(ended);
    get().notify(message, tone);
  }

  return {
    ...initialState(),

    async load() {
      set({ loading: true, error: null });
      try {
        receive(await api.bootstrap());
      } catch (failure) {
        set({ error: normalizeError(failure) });
      } finally {
        set({ loading: false });
      }
    },

    async refresh() {
      try {
        receive(await api.bootstrap());
      } catch (failure) {
        set({ error: normalizeError(failure) });
      }
    },

    // The player may have changed files while the window was away (put a file back in a file
    // manager): the report is read again on return, once at a time, and only once there is
    // one (a failed first load is not retried by itself).
    refreshOnReturn() {
      if (get().boot === null || get().loading) return Promise.resolve();
      returning ??= get()
        .refresh()
        .finally(() => {
          returning = null;
        });
      return returning;
    },

    setView(view) {
      set({ view, editorProfile: null });
    },

    openEditor(profile) {
      set({ editorProfile: profile });
    },

    clearError() {
      set({ error: null });
    },

    notify(message, tone = "success") {
      const id = ++toastCounter;
      set({ toast: { id, tone, message } });
      setTimeout(() => {
        if (get().toast?.id === id) set({ toast: null });
      }, TOAST_MS);
    },

    saveSettings: (settings) =>
      runBusy("settings", async () => {
        const saved = await api.saveSettings(settings);
        const boot = get().boot;
        set({ boot: boot ? { ...boot, settings: saved } : boot });
        get().notify("Réglage enregistré");
      }),

    saveProfile: (profileId, input) =>
      runBusy("profile", async () => {
        if (profileId !== null) await api.updateProfile(profileId, input);
        else await api.createProfile(input);
        set({ editorProfile: null });
        await get().refresh();
        get().notify(profileId !== null ? "Profil mis à jour" : "Profil créé");
      }),

    deleteProfile: (profileId) =>
      runBusy("delete-profile", async () => {
        await api.deleteProfile(profileId);
        set({ editorProfile: null });
        await get().refresh();
        get().notify("Profil supprimé", "info");
      }),

    duplicateProfile: (profileId) =>
      runBusy("duplicate-profile", async () => {
        await api.duplicateProfile(profileId);
        await get().refresh();
        get().notify("Copie créée");
      }),

    applyProfile: (profileId) =>
      runBusy("apply-profile", async () => {
        const result = await api.applyProfile(profileId);
        await get().refresh();
        get().notify(result.changed ? "Profil appliqué et vérifié" : "Profil déjà prêt");
      }),

    launchProfile: (profileId) =>
      runBusy("launch-profile", async () => {
        const { launch } = await api.launchProfile(profileId);
        await get().refresh();
        const fallback =
          launch.protocolRequested &&
          !launch.protocolSucceeded &&
          typeof launch.fallbackCommand === "string" &&
          launch.fallbackCommand !== "";
        get().notify(
          fallback ? `FiveM lancé · fallback : ${launch.fallbackCommand}` : "FiveM lancé",
          launch.protocolSucceeded ? "success" : "info",
        );
      }),

    resolveRecovery: (transactionId, decision) =>
      runBusy("recovery", async () => {
        // A restore that stopped at a conflict has recorded it, and the item then offers to
        // keep what is on disk: runBusy reloads before the error is shown.
        const outcome =
          decision === "restore"
            ? await api.recoverTransaction(transactionId)
            : await api.keepTransaction(transactionId);
        await get().refresh();
        const { message, tone } = recoveryNotice(outcome.status);
        get().notify(message, tone);
      }),

    loadCache: () =>
      runBusy("cache", async () => {
        const [cache, quarantine] = await Promise.all([api.inspectCache(), api.listQuarantine()]);
        set({ cache, quarantine });
      }),

    quarantineCache: (category) =>
      runBusy("cache", async () => {
        await api.quarantineCache(category);
        await get().loadCache();
        get().notify("Cache placé en quarantaine");
      }),

    restoreQuarantine: (id) =>
      runBusy("cache", async () => {
        await api.restoreQuarantine(id);
        await get().loadCache();
        get().notify("Cache restauré");
      }),

    deleteQuarantine: (id) =>
      runBusy("cache", async () => {
        await api.deleteQuarantine(id);
        await get().loadCache();
        get().notify("Quarantaine supprimée", "info");
      }),

    runDiagnostics: () =>
      runBusy("diagnostics", async () => {
        set({ diagnostics: await api.diagnostics() });
      }),

    // The event only says that the report is out of date: the question, if any, comes with
    // the reloaded report's pendingSession.
    async handleSessionEnded(payload) {
      await get().refresh();
      sayEnded(payload);
    },

    // The question stays on show until the report that follows the answer replaces it, so
    // that nothing else (the launch's items as a crash) shows in between.
    resolveSession: (profileId, decision) =>
      runBusy("session", async () => {
        const outcomes = await api.resolveSession(profileId, decision);
        await get().refresh();
        const message = sessionDecisionNotice(outcomes);
        if (message !== null) get().notify(message);
      }),
  };
});
