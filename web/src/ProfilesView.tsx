// The profiles screen: the cards of the bootstrap report, a search, a list or grid
// layout, the import of a .tarvel archive, and the way into the editor.
import { useMemo, useState } from "react";
import { api, normalizeError } from "./api";
import { TARVEL_FILTER } from "./constants";
import { translate } from "./i18n";
import { Icon } from "./icons";
import { ProfileCard } from "./ProfileCard";
import { useAppStore } from "./store";
import type { Profile } from "./types";

export function filterProfiles(profiles: Profile[], search: string): Profile[] {
  const q = search.trim().toLocaleLowerCase();
  if (q === "") return profiles;
  return profiles.filter((p) =>
    [p.name, p.serverLabel, p.serverTarget].some(
      (text) => !!text && text.toLocaleLowerCase().includes(q),
    ),
  );
}

export function ProfilesView() {
  const profiles = useAppStore((s) => s.boot?.profiles);
  const language = useAppStore((s) => s.boot?.settings.language ?? "fr");
  const openEditor = useAppStore((s) => s.openEditor);
  const refresh = useAppStore((s) => s.refresh);
  const notify = useAppStore((s) => s.notify);
  const [search, setSearch] = useState("");
  const [grid, setGrid] = useState(false);
  const all = profiles ?? [];
  const shown = useMemo(() => filterProfiles(profiles ?? [], search), [profiles, search]);
  const t = (key: Parameters<typeof translate>[1]) => translate(language, key);

  // The import runs beside the store's operations (it takes no busy marker). A refused
  // archive is shown in the error dialog: its reason is the only way the user learns what
  // is wrong with the file.
  const importArchive = async () => {
    try {
      const source = await api.chooseFile([TARVEL_FILTER]);
      if (source === null) return;
      const { warnings } = await api.importProfile(source);
      await refresh();
      if (warnings.length > 0) notify(warnings[0], "warning");
      else notify("Profil importé", "success");
    } catch (failure) {
      useAppStore.setState({ error: normalizeError(failure) });
    }
  };

  const addButton = (
    <button type="button" className="button primary" onClick={() => openEditor("new")}>
      <Icon name="plus" size={14} />
      {t("addProfile")}
    </button>
  );

  return (
    <section className="view profiles-view">
      <header className="view-header">
        <div>
          <div className="heading-line">
            <h1>{t("profiles")}</h1>
            <span>{all.length}</span>
          </div>
          <p>Configurations locales et lancements FiveM.</p>
        </div>
        {addButton}
      </header>
      <div className="toolbar">
        <label className="search-field">
          <Icon name="search" size={14} />
          <input
            type="search"
            placeholder="Rechercher un profil"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
        <div className="segmented mini">
          <button
            type="button"
            aria-label="Vue liste"
            className={grid ? undefined : "active"}
            onClick={() => setGrid(false)}
          >
            <Icon name="list" size={13} />
          </button>
          <button
            type="button"
            aria-label="Vue grille"
            className={grid ? "active" : undefined}
            onClick={() => setGrid(true)}
          >
            <Icon name="grid" size={13} />
          </button>
        </div>
        <button
          type="button"
          className="icon-button"
          aria-label="Importer un profil"
          title="Importer un profil"
          onClick={() => void importArchive()}
        >
          <Icon name="import" size={15} />
        </button>
      </div>
      {shown.length > 0 ? (
        <div className={`profiles ${grid ? "profile-grid" : "profile-list"}`}>
          {shown.map((profile) => (
            <ProfileCard key={profile.id} profile={profile} grid={grid} />
          ))}
        </div>
      ) : (
        <div className="empty-state">
          <span className="empty-icon">
            <Icon name="plus" size={20} />
          </span>
          <h2>{t("emptyTitle")}</h2>
          <p>{t("emptyBody")}</p>
          {addButton}
        </div>
      )}
    </section>
  );
}
