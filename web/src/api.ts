// The page's only way out: one entry per back-end command it may call and per shell
// facility it uses (dialogs, window buttons, the session event, cover addresses).
// The facade catches nothing; callers turn rejections into an ErrorPayload themselves.
import { desktopBridge, type Unlisten } from "./bridge";
import { TARVEL_FILTER } from "./constants";
import type {
  AppSettings,
  ApplyResult,
  ArchiveExport,
  ArchiveImport,
  BootstrapPayload,
  CacheInspection,
  CoverAsset,
  Diagnostics,
  ErrorPayload,
  FileFilter,
  LaunchResult,
  Profile,
  ProfileComponent,
  ProfileInput,
  QuarantineEntry,
  RecoveryItem,
  SessionEndedEvent,
  TransactionOutcome,
  VisualPackRecord,
} from "./types";

const ipc = desktopBridge();

export function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (!ipc) return Promise.reject("the desktop bridge is missing");
  return ipc.invoke(name, args) as Promise<T>;
}

export function normalizeError(rejection: unknown): ErrorPayload {
  if (
    typeof rejection === "object" &&
    rejection !== null &&
    "code" in rejection &&
    "message" in rejection
  ) {
    return rejection as ErrorPayload;
  }
  return {
    code: "UNKNOWN_ERROR",
    title: "Erreur inattendue",
    message: rejection instanceof Error ? rejection.message : String(rejection),
    recoverable: true,
  };
}

// The dialogs answer a path, or null (or anything else) when cancelled.
function pathOrNull(answer: unknown): string | null {
  return typeof answer === "string" ? answer : null;
}

export const api = {
  available: ipc !== undefined,

  bootstrap: () => invokeCommand<BootstrapPayload>("bootstrap"),
  saveSettings: (settings: AppSettings) =>
    invokeCommand<AppSettings>("save_settings", { settings }),
  createProfile: (input: ProfileInput) => invokeCommand<Profile>("create_profile", { input }),
  updateProfile: (profileId: string, input: ProfileInput) =>
    invokeCommand<Profile>("update_profile", { profileId, input }),
  duplicateProfile: (profileId: string) =>
    invokeCommand<Profile>("duplicate_profile", { profileId }),
  deleteProfile: (profileId: string) => invokeCommand<null>("delete_profile", { profileId }),
  listComponents: (profileId: string) =>
    invokeCommand<ProfileComponent[]>("list_components", { profileId }),
  captureCitizenFx: (profileId: string, path: string) =>
    invokeCommand<ProfileComponent>("capture_citizenfx", { profileId, path }),
  setComponentEnabled: (profileId: string, kind: string, enabled: boolean) =>
    invokeCommand<ProfileComponent>("set_component_enabled", { profileId, kind, enabled }),
  importCover: (profileId: string, source: string) =>
    invokeCommand<CoverAsset>("import_cover", { profileId, source }),
  resolveCover: (assetId: string) => invokeCommand<string>("resolve_cover", { assetId }),
  applyProfile: (profileId: string) => invokeCommand<ApplyResult>("apply_profile", { profileId }),
  launchProfile: (profileId: string) =>
    invokeCommand<LaunchResult>("launch_profile", { profileId }),
  resolveSession: (profileId: string, decision: "keep" | "restore") =>
    invokeCommand<TransactionOutcome[]>("resolve_session", { profileId, decision }),
  listRecovery: () => invokeCommand<RecoveryItem[]>("list_recovery"),
  recoverTransaction: (transactionId: string) =>
    invokeCommand<TransactionOutcome>("recover_transaction", { transactionId }),
  keepTransaction: (transactionId: string) =>
    invokeCommand<TransactionOutcome>("keep_transaction", { transactionId }),
  createVisualPack: (name: string, rootPath: string) =>
    invokeCommand<VisualPackRecord>("create_visual_pack", { name, rootPath }),
  deleteVisualPack: (packId: string) => invokeCommand<null>("delete_visual_pack", { packId }),
  assignVisualPack: (profileId: string, packId: string) =>
    invokeCommand<ProfileComponent>("assign_visual_pack", { profileId, packId }),
  inspectCache: () => invokeCommand<CacheInspection>("inspect_cache"),
  quarantineCache: (category: string) =>
    invokeCommand<QuarantineEntry>("quarantine_cache", { category }),
  listQuarantine: () => invokeCommand<QuarantineEntry[]>("list_quarantine"),
  restoreQuarantine: (id: string) => invokeCommand<QuarantineEntry>("restore_quarantine", { id }),
  deleteQuarantine: (id: string) => invokeCommand<QuarantineEntry>("delete_quarantine", { id }),
  diagnostics: () => invokeCommand<Diagnostics>("diagnostics"),
  exportProfile: (profileId: string, destination: string) =>
    invokeCommand<ArchiveExport>("export_profile", { profileId, destination }),
  importProfile: (source: string) => invokeCommand<ArchiveImport>("import_profile", { source }),

  async chooseFile(filters?: FileFilter[]): Promise<string | null> {
    const options: Record<string, unknown> = { multiple: false, directory: false };
    if (filters) options.filters = filters;
    return pathOrNull(await invokeCommand("plugin:dialog|open", { options }));
  },
  async chooseDirectory(): Promise<string | null> {
    const options = { multiple: false, directory: true };
    return pathOrNull(await invokeCommand("plugin:dialog|open", { options }));
  },
  async chooseExport(defaultName: string): Promise<string | null> {
    const options = { defaultPath: defaultName, filters: [TARVEL_FILTER] };
    return pathOrNull(await invokeCommand("plugin:dialog|save", { options }));
  },
  // The shell serves asset://localhost/<percent-encoded absolute path> inside the covers
  // folder only.
  assetUrl: (path: string) => "asset://localhost/" + encodeURIComponent(path),
  minimize: () => invokeCommand<null>("plugin:window|minimize"),
  close: () => invokeCommand<null>("plugin:window|close"),
  startDragging: () => invokeCommand<null>("plugin:window|start_dragging"),
  onSessionEnded(handler: (payload: SessionEndedEvent) => void): Promise<Unlisten> {
    if (!ipc) return Promise.reject("the desktop bridge is missing");
    return ipc.listen("session-ended", (event) => handler(event.payload as SessionEndedEvent));
  },
};
