// The settings screen: the four paths, the cache policy and the language, each saved at
// once as a whole settings record; the read-only local diagnostics; the about row.
import { useRef, type ReactNode } from "react";
import { api } from "./api";
import { FIVEM_FILTER, GTA_FILTER, LOGO, PRODUCT_NAME } from "./constants";
import { Icon, type IconName } from "./icons";
import { useAppStore } from "./store";
import type { AppSettings } from "./types";

export const CACHE_POLICIES = [
  { value: "prompt_if_large", label: "Avertir si volumineux" },
  { value: "prompt_before_launch", label: "Demander avant lancement" },
  { value: "never", label: "Ne jamais proposer" },
];

export function SettingsGroup({
  icon,
  title,
  description,
  children,
}: {
  icon: IconName;
  title: string;
  description: string;
  children: ReactNode;
}) {
  return (
    <section className="settings-group">
      <header>
        <span className="group-icon">
          <Icon name={icon} size={17} />
        </span>
        <div>
          <h2>{title}</h2>
          <p>{description}</p>
        </div>
      </header>
      <div className="settings-content">{children}</div>
    </section>
  );
}

export function SettingPath({
  icon,
  label,
  value,
  onClick,
}: {
  icon: IconName;
  label: string;
  value: string | null;
  onClick: () => void;
}) {
  return (
    <div className="setting-path">
      <div>
        <span className="setting-label">
          <Icon name={icon} size={14} />
          {label}
        </span>
        <small title={value ?? "Non configuré"}>{value ?? "Aucun chemin configuré"}</small>
      </div>
      <button
        type="button"
        className="button subtle compact"
        aria-label={`Parcourir — ${label}`}
        onClick={onClick}
      >
        Parcourir
      </button>
    </div>
  );
}

export function DiagnosticBadge({ ok, label }: { ok: boolean; label: string }) {
  return (
    <span className={ok ? "ok" : "warn"}>
      <span />
      {label}
    </span>
  );
}

// Always all seven fields, in the record's order.
function withChange(settings: AppSettings, change: Partial<AppSettings>): AppSettings {
  const next = { ...settings, ...change };
  return {
    setupComplete: next.setupComplete,
    fivemExecutable: next.fivemExecutable,
    fivemDataDirectory: next.fivemDataDirectory,
    gtaDirectory: next.gtaDirectory,
    visualPackRoot: next.visualPackRoot,
    language: next.language,
    cachePolicy: next.cachePolicy,
  };
}

export function SettingsView() {
  const boot = useAppStore((s) => s.boot);
  const diagnostics = useAppStore((s) => s.diagnostics);
  const saveSettings = useAppStore((s) => s.saveSettings);
  const runDiagnostics = useAppStore((s) => s.runDiagnostics);
  // Saves run one after another, each built from the settings the previous one left, so a
  // second change made before the first reply does not undo the first.
  const queue = useRef<Promise<void>>(Promise.resolve());
  if (!boot) return null;
  const settings = boot.settings;

  const save = (change: Partial<AppSettings>) => {
    queue.current = queue.current.then(() => {
      const current = useAppStore.getState().boot?.settings ?? settings;
      return saveSettings(withChange(current, change));
    });
  };
  const browse = (open: () => Promise<string | null>, field: keyof AppSettings) => async () => {
    let path: string | null;
    try {
      path = await open();
    } catch {
      return;
    }
    if (path !== null) save({ [field]: path });
  };

  return (
    <section className="view settings-view">
      <header className="view-header">
        <div>
          <p className="eyebrow">LOCAL &amp; SÛR</p>
          <h1>Réglages</h1>
        </div>
        <span className="autosave-badge">
          <Icon name="circleCheck" size={13} />
          Enregistrement auto
        </span>
      </header>
      <div className="settings-stack">
        <SettingsGroup
          icon="gamepad"
          title="Installation"
          description="Chemins locaux contrôlés avant chaque mutation."
        >
          <SettingPath
            icon="fileSearch"
            label="FiveM.exe"
            value={settings.fivemExecutable}
            onClick={browse(() => api.chooseFile([FIVEM_FILTER]), "fivemExecutable")}
          />
          <SettingPath
            icon="database"
            label="Données FiveM"
            value={settings.fivemDataDirectory}
            onClick={browse(() => api.chooseDirectory(), "fivemDataDirectory")}
          />
          <SettingPath
            icon="hardDrive"
            label="Grand Theft Auto V (GTA5.exe)"
            value={settings.gtaDirectory}
            onClick={browse(() => api.chooseFile([GTA_FILTER]), "gtaDirectory")}
          />
          <SettingPath
            icon="folderCog"
            label="Racine des packs"
            value={settings.visualPackRoot}
            onClick={browse(() => api.chooseDirectory(), "visualPackRoot")}
          />
        </SettingsGroup>
        <SettingsGroup
          icon="shieldCheck"
          title="Comportement"
          description="Les caches sont toujours déplacés avant suppression."
        >
          <label className="setting-control">
            <span className="setting-label">
              <Icon name="database" size={14} />
              Politique du cache
            </span>
            <select
              value={settings.cachePolicy}
              onChange={(e) => save({ cachePolicy: e.target.value })}
            >
              {CACHE_POLICIES.map((p) => (
                <option key={p.value} value={p.value}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <div className="setting-control">
            <span className="setting-label">
              <Icon name="globe" size={14} />
              Langue
            </span>
            <div className="segmented">
              {(
                [
                  ["fr", "Français"],
                  ["en", "English"],
                ] as const
              ).map(([language, label]) => (
                <button
                  key={language}
                  type="button"
                  className={settings.language === language ? "active" : undefined}
                  onClick={() => save({ language })}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
        </SettingsGroup>
        <SettingsGroup
          icon="bug"
          title="Diagnostic"
          description="Lecture seule : installation, processus et récupération."
        >
          <button type="button" className="diagnostic-run" onClick={() => void runDiagnostics()}>
            <span>
              <strong>Exécuter le diagnostic local</strong>
              <small>Aucune donnée n’est envoyée.</small>
            </span>
            <Icon name="bug" size={16} />
          </button>
          {diagnostics && (
            <div className="diagnostic-results">
              <DiagnosticBadge ok={diagnostics.fivemExecutableValid} label="FiveM.exe" />
              <DiagnosticBadge ok={diagnostics.fivemDataValid} label="Données FiveM" />
              <DiagnosticBadge ok={diagnostics.gtaDirectoryValid} label="GTA V" />
              <DiagnosticBadge
                ok={diagnostics.pendingRecovery === 0}
                label={
                  diagnostics.pendingRecovery === 0
                    ? "Aucune récupération"
                    : `${diagnostics.pendingRecovery} récupération(s)`
                }
              />
              {diagnostics.messages.map((message, i) => (
                <p key={i}>{message}</p>
              ))}
            </div>
          )}
        </SettingsGroup>
        <div className="about-row">
          <img src={LOGO} alt="" />
          <div>
            <strong>
              {PRODUCT_NAME} <span>v{boot.version}</span>
            </strong>
            <small>Local-first · aucun compte · aucune télémétrie · Windows</small>
          </div>
        </div>
      </div>
    </section>
  );
}
