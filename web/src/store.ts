// The page's shared state: the last bootstrap report, the running operation, the error on
// show, the current view, the editor, the cache data, diagnostics, a pending session
// decision and the toast. Every action reads the store afresh after each wait, so a step
// sees what other actions changed meanwhile.
import { create } from "zustand";
import { api, normalizeError } from "./api";
import type {
  AppSettings,
  BootstrapPayload,
  CacheInspection,
  Diagnostics,
  ErrorPayload,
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
  sessionDecisionProfileId: string | null;
  toast: Toast | null;
}

export interface AppActions {
  load(): Promise<void>;
  refresh(): Promise<void>;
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
    sessionDecisionProfileId: null,
    toast: null,
  };
}

// Page-wide, so that a toast's timer recognises whether it is still the one on show.
let toastCounter = 0;

// The step the back end records when a restore stopped before changing anything, because a
// file or link was changed since: the transaction can then be kept as the disk holds it.
export const RESTORE_CONFLICT_STEP = "restore_conflict";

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

export const useAppStore = create<AppStore>()((set, get) => {
  // Marks the operation as running, clears the error, stores a failure, and always ends
  // by clearing the marker. It refuses nothing: the views disable their own buttons.
  async function runBusy(key: BusyKey, work: () => Promise<void>): Promise<void> {
    set({ busy: key, error: null });
    try {
      await work();
    } catch (failure) {
      set({ error: normalizeError(failure) });
    } finally {
      set({ busy: null });
    }
  }

  return {
    ...initialState(),

    async load() {
      set({ loading: true, error: null });
      try {
        set({ boot: await api.bootstrap() });
      } catch (failure) {
        set({ error: normalizeError(failure) });
      } finally {
        set({ loading: false });
      }
    },

    async refresh() {
      try {
        set({ boot: await api.bootstrap() });
      } catch (failure) {
        set({ error: normalizeError(failure) });
      }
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
        let outcome: TransactionOutcome;
        try {
          outcome =
            decision === "restore"
              ? await api.recoverTransaction(transactionId)
              : await api.keepTransaction(transactionId);
        } catch (failure) {
          // A restore that stopped at a conflict has recorded it, and the item now offers
          // to keep what is on disk: reload before the error is shown.
          await get().refresh();
          throw failure;
        }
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

    async handleSessionEnded(payload) {
      await get().refresh();
      if (payload.resolution === "awaiting_decision") {
        set({ sessionDecisionProfileId: payload.profileId });
        get().notify("FiveM est fermé · choisissez la restauration", "warning");
      } else {
        get().notify(
          payload.resolution === "restored"
            ? "Session terminée · état restauré"
            : "Session terminée · profil conservé",
        );
      }
    },

    resolveSession: (profileId, decision) =>
      runBusy("session", async () => {
        await api.resolveSession(profileId, decision);
        set({ sessionDecisionProfileId: null });
        await get().refresh();
        // A restore that failed part-way leaves its transaction unfinished, which the answer
        // does not settle: the recovery dialog offers it then, and no success is claimed.
        const unsettled = get().boot?.recovery.some((item) => item.profileId === profileId);
        if (!unsettled) get().notify(decision === "restore" ? "État restauré" : "Profil conservé");
      }),
  };
});
