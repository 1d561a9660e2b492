// Small records shaped like the back end's replies.
import type {
  AppSettings,
  BootstrapPayload,
  Profile,
  ProfileComponent,
  RecoveryItem,
  VisualPackRecord,
} from "../types";

export function makeSettings(overrides: Partial<AppSettings> = {}): AppSettings {
  return {
    setupComplete: true,
    fivemExecutable: "/games/FiveM/FiveM.exe",
    fivemDataDirectory: "/games/FiveM",
    gtaDirectory: "/games/GTAV",
    visualPackRoot: null,
    language: "fr",
    cachePolicy: "prompt_if_large",
    ...overrides,
  };
}

export function makeProfile(overrides: Partial<Profile> = {}): Profile {
  return {
    id: "p-alpha",
    name: "Alpha",
    slug: "alpha",
    coverAssetId: null,
    serverLabel: null,
    serverTarget: null,
    pureMode: null,
    gameBuild: null,
    restorePolicy: "ask_after_exit",
    favorite: false,
    lastUsedAt: null,
    status: "ready",
    ...overrides,
  };
}

export function makePack(overrides: Partial<VisualPackRecord> = {}): VisualPackRecord {
  return {
    id: "pack-1",
    name: "Cinématique",
    rootPath: "/packs/cine",
    coverAssetId: null,
    isNative: false,
    createdAt: "2025-01-01T10:00:00+00:00",
    updatedAt: "2025-01-01T10:00:00+00:00",
    ...overrides,
  };
}

export function makeComponent(overrides: Partial<ProfileComponent> = {}): ProfileComponent {
  return {
    id: "c-1",
    profileId: "p-alpha",
    kind: "citizenfx",
    enabled: true,
    status: "ready",
    capturedAt: "2025-01-01T10:00:00+00:00",
    configuration: {
      type: "citizen_fx",
      approved_root: "/games/FiveM",
      relative_path: "FiveM.app/CitizenFX.ini",
      object_hash: "a".repeat(64),
      entry_count: 3,
    },
    ...overrides,
  };
}

export function makeRecovery(overrides: Partial<RecoveryItem> = {}): RecoveryItem {
  return {
    transactionId: "t-1",
    profileId: "p-alpha",
    status: "applied",
    currentStep: "verify",
    startedAt: "2025-03-04T05:06:07+00:00",
    journalPath: "/data/recovery/transactions/t-1/journal.json",
    rollbackPossible: true,
    keepPossible: true,
    journalDamaged: false,
    journalUnreadable: false,
    restoreBlockers: [],
    ...overrides,
  };
}

export function makeBoot(overrides: Partial<BootstrapPayload> = {}): BootstrapPayload {
  return {
    version: "0.1.0",
    platform: "windows",
    windowsSupported: true,
    settings: makeSettings(),
    profiles: [],
    components: [],
    visualPacks: [],
    recovery: [],
    activeSession: null,
    pendingSession: null,
    endedSession: null,
    discovery: { supportedPlatform: true, fivem: [], gta: [], citizenfx: [] },
    ...overrides,
  };
}
