// The modal that creates or edits a profile. For an existing profile it also sets the
// cover, captures CitizenFX.ini, assigns a visual pack, exports an archive and deletes;
// those side actions call the facade directly and report failures inline.
import { useState, type FormEvent } from "react";
import { api, normalizeError } from "./api";
import { CITIZENFX_FILTER, IMAGE_FILTER } from "./constants";
import { Dialog } from "./Dialog";
import { Icon } from "./icons";
import { isolate, useNameField } from "./names";
import { useAppStore } from "./store";
import type { Profile, ProfileInput, RestorePolicy } from "./types";

export interface ProfileForm {
  name: string;
  // The editor has no notes field: a new profile gets none, an existing one sends null so
  // that the back end keeps its stored notes (an imported profile's, for one).
  notes: string | null;
  serverLabel: string;
  serverTarget: string;
  pureMode: number | null;
  // Kept as typed; it becomes a number only when it is sent.
  gameBuild: string;
  restorePolicy: RestorePolicy;
  favorite: boolean;
}

const MAX_BUILD = 4294967295;

// Empty text is no build; digits are a build; anything else is no number at all and
// must not reach the back end as a build.
export function readGameBuild(text: string): number | null | undefined {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  if (!/^[0-9]+$/.test(trimmed)) return undefined;
  const value = Number(trimmed);
  return value <= MAX_BUILD ? value : undefined;
}

export function initialForm(profile: Profile | "new"): ProfileForm {
  if (profile === "new") {
    return {
      name: "",
      notes: "",
      serverLabel: "",
      serverTarget: "",
      pureMode: null,
      gameBuild: "",
      restorePolicy: "ask_after_exit",
      favorite: false,
    };
  }
  return {
    name: profile.name,
    notes: null,
    serverLabel: profile.serverLabel ?? "",
    serverTarget: profile.serverTarget ?? "",
    pureMode: profile.pureMode,
    gameBuild: profile.gameBuild === null ? "" : String(profile.gameBuild),
    restorePolicy: profile.restorePolicy ?? "ask_after_exit",
    favorite: profile.favorite,
  };
}

function blankToNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

export function toProfileInput(form: ProfileForm): ProfileInput {
  return {
    name: form.name.trim(),
    notes: form.notes,
    serverLabel: blankToNull(form.serverLabel),
    serverTarget: blankToNull(form.serverTarget),
    pureMode: form.pureMode,
    gameBuild: readGameBuild(form.gameBuild) ?? null,
    restorePolicy: form.restorePolicy,
    favorite: form.favorite,
  };
}

function citizenFxState(status: string | undefined): string {
  if (status === undefined) return "Non capturé";
  return status === "ready" ? "Capturé et vérifié" : "Chemin local à confirmer";
}

export function ProfileEditor({ profile }: { profile: Profile | "new" }) {
  const busy = useAppStore((s) => s.busy);
  const components = useAppStore((s) => s.boot?.components);
  const packs = useAppStore((s) => s.boot?.visualPacks);
  const openEditor = useAppStore((s) => s.openEditor);
  const saveProfile = useAppStore((s) => s.saveProfile);
  const deleteProfile = useAppStore((s) => s.deleteProfile);
  const refresh = useAppStore((s) => s.refresh);
  const notify = useAppStore((s) => s.notify);
  const [form, setForm] = useState(() => initialForm(profile));
  const [inlineError, setInlineError] = useState<string | null>(null);

  const existing = profile === "new" ? null : profile;
  const own = existing ? (components ?? []).filter((c) => c.profileId === existing.id) : [];
  const citizenFx = own.find((c) => c.kind === "citizenfx");
  const packComponent = own.find((c) => c.kind === "visual_pack");
  const assignedPack =
    packComponent?.configuration.type === "visual_pack" ? packComponent.configuration.pack_id : "";
  const shownPack = (packs ?? []).some((p) => p.id === assignedPack) ? assignedPack : "";

  const buildValid = readGameBuild(form.gameBuild) !== undefined;
  const canSubmit = form.name.trim() !== "" && busy === null && buildValid;
  const set = <K extends keyof ProfileForm>(key: K, value: ProfileForm[K]) =>
    setForm((f) => ({ ...f, [key]: value }));
  const nameField = useNameField(form.name, (name) => set("name", name));

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!canSubmit) return;
    void saveProfile(existing ? existing.id : null, toProfileInput(form));
  };

  // Side actions: clear the inline error, run, and show a failure's message inline.
  const side = (action: (id: string) => Promise<void>) => async () => {
    if (!existing) return;
    setInlineError(null);
    try {
      await action(existing.id);
    } catch (failure) {
      setInlineError(normalizeError(failure).message);
    }
  };
  const importCover = side(async (id) => {
    const source = await api.chooseFile([IMAGE_FILTER]);
    if (source === null) return;
    await api.importCover(id, source);
    await refresh();
    notify("Couverture optimisée");
  });
  const captureCitizenFx = side(async (id) => {
    const path = await api.chooseFile([CITIZENFX_FILTER]);
    if (path === null) return;
    await api.captureCitizenFx(id, path);
    await refresh();
    notify("CitizenFX.ini capturé");
  });
  const assignPack = (packId: string) =>
    side(async (id) => {
      if (packId === "") return;
      await api.assignVisualPack(id, packId);
      await refresh();
      notify("Pack associé au profil");
    })();
  const exportArchive = side(async (id) => {
    const destination = await api.chooseExport(`${existing!.slug}.tarvel`);
    if (destination === null) return;
    await api.exportProfile(id, destination);
    notify("Archive exportée");
  });
  const remove = () => {
    if (existing && window.confirm(`Supprimer « ${isolate(existing.name)} » ?`)) {
      void deleteProfile(existing.id);
    }
  };

  return (
    <Dialog
      title={existing ? "Modifier le profil" : "Nouveau profil"}
      description="Configuration locale, lancement officiel et restauration."
      onClose={() => openEditor(null)}
      wide
    >
      <form className="editor-form" onSubmit={submit}>
        <div className="editor-columns">
          <div className="editor-main">
            <label className="field">
              <span>Nom du profil</span>
              <input
                type="text"
                autoFocus
                required
                placeholder="Los Santos RP"
                {...nameField}
              />
            </label>
            <div className="field-row">
              <label className="field">
                <span>Nom du serveur</span>
                <input
                  type="text"
                  placeholder="Mon serveur"
                  value={form.serverLabel}
                  onChange={(e) => set("serverLabel", e.target.value)}
                />
              </label>
              <label className="field">
                <span>Cible (optionnelle)</span>
                <input
                  type="text"
                  placeholder="cfx.re/join/abc123 ou IP:30120"
                  value={form.serverTarget}
                  onChange={(e) => set("serverTarget", e.target.value)}
                />
              </label>
            </div>
            <div className="field-row">
              <label className="field">
                <span>Pure mode</span>
                <select
                  value={form.pureMode === null ? "" : String(form.pureMode)}
                  onChange={(e) =>
                    set("pureMode", e.target.value === "" ? null : Number(e.target.value))
                  }
                >
                  <option value="">Automatique</option>
                  <option value="0">Pure 0</option>
                  <option value="1">Pure 1</option>
                  <option value="2">Pure 2</option>
                </select>
              </label>
              <label className="field">
                <span>Game build</span>
                <input
                  type="text"
                  inputMode="numeric"
                  placeholder="3258"
                  aria-invalid={buildValid ? undefined : true}
                  value={form.gameBuild}
                  onChange={(e) => set("gameBuild", e.target.value)}
                />
              </label>
            </div>
            <label className="field">
              <span>Après la fermeture de FiveM</span>
              <select
                value={form.restorePolicy}
                onChange={(e) => set("restorePolicy", e.target.value as RestorePolicy)}
              >
                <option value="ask_after_exit">Me demander</option>
                <option value="restore_automatically">Restaurer automatiquement</option>
                <option value="keep_profile">Conserver le profil</option>
              </select>
            </label>
            <label className="toggle-row">
              <span>
                <Icon name="star" size={12} />
                Épingler en premier
              </span>
              <input
                type="checkbox"
                checked={form.favorite}
                onChange={(e) => set("favorite", e.target.checked)}
              />
            </label>
          </div>
          <div className="editor-side">
            {existing ? (
              <>
                <button type="button" className="editor-action" onClick={() => void importCover()}>
                  <Icon name="camera" size={16} />
                  <span>
                    <strong>Couverture</strong>
                    <small>PNG, JPEG ou WebP · recadrage local</small>
                  </span>
                </button>
                <button
                  type="button"
                  className="editor-action"
                  onClick={() => void captureCitizenFx()}
                >
                  <Icon name="fileCog" size={16} />
                  <span>
                    <strong>CitizenFX.ini</strong>
                    <small>{citizenFxState(citizenFx?.status)}</small>
                  </span>
                </button>
                <label className="field compact-field">
                  <span>
                    <Icon name="folderSync" size={12} />
                    Pack visuel
                  </span>
                  <select value={shownPack} onChange={(e) => void assignPack(e.target.value)}>
                    <option value="">Aucun pack</option>
                    {(packs ?? []).map((pack) => (
                      <option key={pack.id} value={pack.id}>
                        {pack.name}
                      </option>
                    ))}
                  </select>
                </label>
                <button
                  type="button"
                  className="editor-action"
                  onClick={() => void exportArchive()}
                >
                  <Icon name="download" size={16} />
                  <span>
                    <strong>Exporter</strong>
                    <small>Archive portable vérifiée</small>
                  </span>
                </button>
              </>
            ) : (
              <div className="setup-after-save">
                <Icon name="shield" size={18} />
                <strong>Créez d’abord le profil</strong>
                <span>
                  Vous pourrez ensuite capturer CitizenFX.ini, choisir une couverture et associer
                  un pack.
                </span>
              </div>
            )}
          </div>
        </div>
        {inlineError !== null && <p className="inline-error">{inlineError}</p>}
        <div className="editor-footer">
          {existing ? (
            <button type="button" className="button danger ghost-danger" onClick={remove}>
              <Icon name="trash" size={14} />
              Supprimer
            </button>
          ) : (
            <span />
          )}
          <div>
            <button type="button" className="button ghost" onClick={() => openEditor(null)}>
              Annuler
            </button>
            <button type="submit" className="button primary" disabled={!canSubmit}>
              <Icon name="check" size={14} />
              {existing ? "Mettre à jour" : "Créer le profil"}
            </button>
          </div>
        </div>
      </form>
    </Dialog>
  );
}
