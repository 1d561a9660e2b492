// The records the back end sends and receives, as the page reads them. Key names and
// value forms follow the program's JSON replies exactly.

export interface ErrorPayload {
  code: string;
  title?: string;
  message: string;
  recoverable?: boolean;
  suggestedAction?: string;
}

export type Language = "fr" | "en";
export type CachePolicy = "prompt_if_large" | "prompt_before_launch" | "never";

export interface AppSettings {
  setupComplete: boolean;
  fivemExecutable: string | null;
  fivemDataDirectory: string | null;
  gtaDirectory: string | null;
  visualPackRoot: string | null;
  language: string;
  cachePolicy: string;
}

export interface DiscoveryItem {
  kind: string;
  path: string | null;
  valid: boolean;
  source: string;
  message: string;
}

export interface DiscoveryReport {
  supportedPlatform: boolean;
  fivem: DiscoveryItem[];
  gta: DiscoveryItem[];
  citizenfx: DiscoveryItem[];
}

export type ProfileStatus =
  | "ready"
  | "active"
  | "modified"
  | "unavailable"
  | "invalid"
  | "applying"
  | "session_active"
  | "recovery_required";

export type RestorePolicy = "ask_after_exit" | "restore_automatically" | "keep_profile";

export interface Profile {
  id: string;
  name: string;
  slug: string;
  coverAssetId: string | null;
  serverLabel: string | null;
  serverTarget: string | null;
  pureMode: number | null;
  gameBuild: number | null;
  restorePolicy: RestorePolicy;
  favorite: boolean;
  lastUsedAt: string | null;
  status: ProfileStatus;
}

export interface ProfileInput {
  name: string;
  // null keeps a profile's stored notes on an edit (and stores none on a creation).
  notes: string | null;
  serverLabel: string | null;
  serverTarget: string | null;
  pureMode: number | null;
  gameBuild: number | null;
  restorePolicy: RestorePolicy;
  favorite: boolean;
}

// Tagged by "type"; the other keys keep the back end's lower case with underscores.
export type ComponentConfiguration =
  | {
      type: "citizen_fx";
      approved_root: string;
      relative_path: string;
      object_hash: string;
      entry_count: number;
    }
  | { type: "imported_citizen_fx"; object_hash: string; entry_count: number }
  | { type: "visual_pack"; pack_id: string };

export interface ProfileComponent {
  id: string;
  profileId: string;
  kind: string;
  enabled: boolean;
  status: string;
  capturedAt: string | null;
  configuration: ComponentConfiguration;
}

export interface VisualPackRecord {
  id: string;
  name: string;
  rootPath: string;
  coverAssetId: string | null;
  isNative: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface RecoveryItem {
  transactionId: string;
  profileId: string | null;
  status: string;
  currentStep: string;
  startedAt: string;
  journalPath: string;
  // The back end's one judgement of what it accepts now: a restore is carried out exactly
  // when rollbackPossible, a keep accepted exactly when keepPossible.
  rollbackPossible: boolean;
  keepPossible: boolean;
  // The journal cannot be used: a keep sets it aside and closes the operation.
  journalDamaged: boolean;
  // Damaged because it could not be read at all (gone, permission, a read error, too large),
  // as opposed to read and found unusable.
  journalUnreadable: boolean;
  // With a usable journal, one sentence per file or link that stops a restore now.
  restoreBlockers: string[];
}

export interface SessionRecord {
  id: string;
  profileId: string;
  transactionId: string | null;
  fivemPid: number | null;
  startedAt: string;
  endedAt: string | null;
  restoreDecision: string | null;
}

// An ended launch whose transactions await the player's answer; it stays in every report
// until they are settled.
export interface PendingSession {
  sessionId: string;
  profileId: string;
  restorePolicy: string;
  // Why the automatic keep or restore stopped, word for word; null when the policy asks.
  restoreStopped: string | null;
  // The launch's unfinished transactions, in apply order: the session dialog answers them.
  transactionIds: string[];
  // Part of the launch is already rolled back: the profile is no longer wholly applied.
  partlyRestored: boolean;
}

export interface BootstrapPayload {
  version: string;
  platform: string;
  windowsSupported: boolean;
  settings: AppSettings;
  profiles: Profile[];
  components: ProfileComponent[];
  visualPacks: VisualPackRecord[];
  recovery: RecoveryItem[];
  activeSession: SessionRecord | null;
  pendingSession: PendingSession | null;
  // A session's end that this very report settled (no event is sent for it): said once.
  endedSession: SessionEndedEvent | null;
  discovery: DiscoveryReport;
}

export interface ApplyResult {
  transactionIds: string[];
  changed: boolean;
}

export interface LaunchOutcome {
  processId: number;
  protocolRequested: boolean;
  protocolSucceeded: boolean;
  fallbackCommand: string | null;
}

export interface LaunchResult {
  apply: ApplyResult;
  launch: LaunchOutcome;
  session: SessionRecord;
  companionProcessIds: number[];
}

export interface TransactionOutcome {
  transactionId: string;
  status: string;
}

export interface SessionEndedEvent {
  sessionId: string;
  profileId: string;
  restorePolicy: string;
  resolution: string;
  // Under restore_automatically, why the automatic restore stopped (it changed nothing).
  restoreStopped: string | null;
}

export interface CacheCategory {
  id: string;
  label: string;
  sizeBytes: number;
  exists: boolean;
}

export interface CacheInspection {
  totalSizeBytes: number;
  categories: CacheCategory[];
}

export interface QuarantineEntry {
  id: string;
  category: string;
  sizeBytes: number;
  createdAt: string;
  restoredAt: string | null;
  deletedAt: string | null;
}

export interface Diagnostics {
  platformSupported: boolean;
  fivemExecutableValid: boolean;
  fivemDataValid: boolean;
  gtaDirectoryValid: boolean;
  visualPackRootValid: boolean;
  pendingRecovery: number;
  fivemRunning: boolean;
  messages: string[];
}

export interface CoverAsset {
  id: string;
  path: string;
  width: number;
  height: number;
}

export interface ArchiveExport {
  path: string;
  sizeBytes: number;
}

export interface ArchiveImport {
  profile: Profile;
  warnings: string[];
}

export interface FileFilter {
  name: string;
  extensions: string[];
}
