// The visual packs screen: register a pack (a name and a folder holding mods and/or
// plugins), list the registered packs with the protected native one, remove the others.
import { useState } from "react";
import { api, normalizeError } from "./api";
import { Icon } from "./icons";
import { isolate, Name, useNameField } from "./names";
import { useAppStore } from "./store";
import type { VisualPackRecord } from "./types";

export function VisualPacksView() {
  const packs = useAppStore((s) => s.boot?.visualPacks) ?? [];
  const refresh = useAppStore((s) => s.refresh);
  const notify = useAppStore((s) => s.notify);
  const [name, setName] = useState("");
  const [folder, setFolder] = useState<string | null>(null);
  const [inlineError, setInlineError] = useState<string | null>(null);
  const nameField = useNameField(name, setName);

  const chooseFolder = async () => {
    try {
      const chosen = await api.chooseDirectory();
      if (chosen !== null) setFolder(chosen);
    } catch {
      // A failed dialog keeps the folder chosen before.
    }
  };

  // A refusal means the back end saw something the report on show does not (a pack added
  // or removed elsewhere, a root that moved): the list is brought up to date before the
  // reason is shown beside it.
  const refused = async (failure: unknown) => {
    await refresh();
    setInlineError(normalizeError(failure).message);
  };

  const add = async () => {
    if (folder === null) return;
    setInlineError(null);
    try {
      // The name goes as typed; the back end trims and checks it.
      await api.createVisualPack(name, folder);
    } catch (failure) {
      await refused(failure);
      return;
    }
    setName("");
    setFolder(null);
    await refresh();
    notify("Pack visuel ajouté");
  };

  // A failed removal's reason goes to the inline error line, as an addition's does, so that
  // the pack still listed is not taken for a success.
  const remove = async (pack: VisualPackRecord) => {
    if (!window.confirm(`Retirer le pack « ${isolate(pack.name)} » ?`)) return;
    setInlineError(null);
    try {
      await api.deleteVisualPack(pack.id);
    } catch (failure) {
      await refused(failure);
      return;
    }
    await refresh();
  };

  return (
    <section className="view packs-view">
      <header className="view-header">
        <div>
          <p className="eyebrow">JUNCTIONS NTFS</p>
          <h1>Packs visuels</h1>
        </div>
        <span className="autosave-badge">
          <Icon name="shieldCheck" size={13} />
          Réversible
        </span>
      </header>
      <div className="notice">
        <Icon name="link" size={16} />
        <div>
          <strong>Aucun dossier FiveM n’est écrasé</strong>
          <p>
            Le premier usage déplace les dossiers natifs dans un pack protégé, puis vérifie chaque
            junction.
          </p>
        </div>
      </div>
      <div className="pack-create">
        <label className="field">
          <span>Nom</span>
          <input
            type="text"
            placeholder="Cinématique"
            {...nameField}
          />
        </label>
        <div className="field pack-folder">
          <span>Dossier contenant mods et/ou plugins</span>
          <button
            type="button"
            className="path-button"
            title={folder ?? undefined}
            onClick={() => void chooseFolder()}
          >
            <span>{folder ?? "Choisir un dossier"}</span>
            <Icon name="folderOpen" size={15} />
          </button>
        </div>
        <button
          type="button"
          className="button primary"
          disabled={name.trim() === "" || folder === null}
          onClick={() => void add()}
        >
          <Icon name="plus" size={14} />
          Ajouter
        </button>
      </div>
      {inlineError !== null && <p className="inline-error">{inlineError}</p>}
      <div className="pack-list">
        {packs.length === 0 ? (
          <div className="mini-empty">
            <Icon name="box" size={18} />
            <strong>Aucun pack configuré</strong>
            <span>Le pack natif apparaîtra lors de la première adoption sûre.</span>
          </div>
        ) : (
          packs.map((pack) => (
            <article key={pack.id} className="pack-item">
              <span className="pack-icon">
                <Icon name="box" size={15} />
              </span>
              <div>
                <strong>
                  <Name>{pack.name}</Name>
                </strong>
                <small title={pack.rootPath}>
                  {pack.isNative ? "État natif protégé" : pack.rootPath}
                </small>
              </div>
              <span className={pack.isNative ? "pack-state native" : "pack-state"}>
                {pack.isNative ? "Natif" : "Disponible"}
              </span>
              {pack.isNative ? (
                <span />
              ) : (
                <button
                  type="button"
                  className="icon-button danger-hover"
                  aria-label={`Supprimer ${pack.name}`}
                  onClick={() => void remove(pack)}
                >
                  <Icon name="trash" size={14} />
                </button>
              )}
            </article>
          ))
        )}
      </div>
    </section>
  );
}
