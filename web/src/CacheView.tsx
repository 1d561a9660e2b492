// The cache screen: sizes of FiveM's three cache folders, moving one into the internal
// quarantine, and the active quarantines, each restorable or deletable for good.
import { useEffect } from "react";
import { formatBytes, formatDateTime } from "./format";
import { Icon } from "./icons";
import { useAppStore } from "./store";

export function CacheView() {
  const windowsSupported = useAppStore((s) => s.boot?.windowsSupported === true);
  const dataDirectory = useAppStore((s) => s.boot?.settings.fivemDataDirectory ?? null);
  const busy = useAppStore((s) => s.busy);
  const cache = useAppStore((s) => s.cache);
  const quarantine = useAppStore((s) => s.quarantine);
  const loadCache = useAppStore((s) => s.loadCache);
  const quarantineCache = useAppStore((s) => s.quarantineCache);
  const restoreQuarantine = useAppStore((s) => s.restoreQuarantine);
  const deleteQuarantine = useAppStore((s) => s.deleteQuarantine);
  const active = windowsSupported && dataDirectory !== null && dataDirectory !== "";

  // Loaded when shown while active and whenever it becomes active; never while inactive.
  useEffect(() => {
    if (active) void loadCache();
  }, [active, loadCache]);

  const entries = quarantine.filter((e) => e.restoredAt === null && e.deletedAt === null);

  return (
    <section className="view cache-view">
      <header className="view-header">
        <div>
          <p className="eyebrow">QUARANTAINE</p>
          <h1>Cache FiveM</h1>
        </div>
        <button
          type="button"
          className="button subtle"
          disabled={!active || busy !== null}
          onClick={() => void loadCache()}
        >
          <Icon name="refresh" size={14} />
          Actualiser
        </button>
      </header>
      {!active && (
        <p className="preview-note">
          Aperçu disponible sur macOS. L’inspection réelle du cache s’active automatiquement sur
          Windows avec FiveM.
        </p>
      )}
      <div className="cache-total">
        <span className="hero-icon small">
          <Icon name="database" size={18} />
        </span>
        <div>
          <strong>{formatBytes(cache?.totalSizeBytes ?? 0)}</strong>
          <span>détectés dans les dossiers de cache connus</span>
        </div>
      </div>
      <div className="cache-categories">
        {cache?.categories.map((category) => (
          <article key={category.id}>
            <div>
              <strong>{category.label}</strong>
              <span>{formatBytes(category.sizeBytes)}</span>
            </div>
            <button
              type="button"
              className="button subtle compact"
              disabled={!category.exists || category.sizeBytes === 0 || busy !== null}
              onClick={() => void quarantineCache(category.id)}
            >
              <Icon name="shieldAlert" size={13} />
              Mettre en quarantaine
            </button>
          </article>
        ))}
      </div>
      <div className="section-heading">
        <h2>Éléments récupérables</h2>
        <p>La suppression définitive ne vise que le stockage interne.</p>
      </div>
      <div className="quarantine-list">
        {entries.length === 0 ? (
          <div className="mini-empty compact-empty">
            <Icon name="archiveRestore" size={18} />
            <span>Aucune quarantaine active</span>
          </div>
        ) : (
          entries.map((entry) => (
            <article key={entry.id}>
              <div>
                <strong>{entry.category.replaceAll("_", " ")}</strong>
                <span>
                  {formatBytes(entry.sizeBytes)} · {formatDateTime(entry.createdAt)}
                </span>
              </div>
              <button
                type="button"
                className="icon-button"
                aria-label="Restaurer"
                onClick={() => void restoreQuarantine(entry.id)}
              >
                <Icon name="archiveRestore" size={14} />
              </button>
              <button
                type="button"
                className="icon-button danger-hover"
                aria-label="Supprimer définitivement"
                onClick={() => {
                  if (window.confirm("Supprimer définitivement cette quarantaine interne ?")) {
                    void deleteQuarantine(entry.id);
                  }
                }}
              >
                <Icon name="trash" size={14} />
              </button>
            </article>
          ))
        )}
      </div>
    </section>
  );
}
