// One profile as a card: its cover, favourite pin, name and status, server and launch
// options, and the apply, launch and actions-menu buttons.
import { useEffect, useRef, useState } from "react";
import { api } from "./api";
import { Icon } from "./icons";
import { isolate, Name } from "./names";
import { useAppStore } from "./store";
import type { BootstrapPayload, Profile, ProfileStatus } from "./types";

export const STATUS_LABELS: Record<ProfileStatus, string> = {
  ready: "Prêt",
  active: "Appliqué",
  modified: "Modifié",
  unavailable: "À relier",
  invalid: "Invalide",
  applying: "Application",
  session_active: "Session active",
  recovery_required: "Récupération",
};

// A profile whose launch's transactions are still "in session" after its game ended: its end
// awaits the player's answer in the session dialog.
export const SESSION_ENDED_LABEL = "Session terminée";

// The status as the whole report tells it: the profile's own status says "in session" as long
// as its launch is unsettled, but only an open session row is a session; after the game's end
// the launch awaits an answer (the session dialog) or a recovery.
export function shownStatus(
  profile: Profile,
  boot: BootstrapPayload | null,
): { label: string; status: ProfileStatus } {
  if (profile.status === "session_active" && boot?.activeSession?.profileId !== profile.id) {
    const label =
      boot?.pendingSession?.profileId === profile.id
        ? SESSION_ENDED_LABEL
        : STATUS_LABELS.recovery_required;
    return { label, status: "recovery_required" };
  }
  return { label: STATUS_LABELS[profile.status] ?? profile.status, status: profile.status };
}

const BLOCKED: ProfileStatus[] = ["applying", "recovery_required", "session_active"];

// The back end's own refusal of an apply or a launch while a FiveM session is open.
export const SESSION_OPEN = "Une session FiveM est déjà suivie.";

export function launchOptionsText(profile: Profile): string {
  const pure = profile.pureMode === null ? "Pure auto" : `Pure ${profile.pureMode}`;
  return profile.gameBuild === null ? pure : `${pure} · b${profile.gameBuild}`;
}

interface ResolvedCover {
  assetId: string;
  url: string | null;
}

// Resolves the card's cover whenever its asset id changes; a late answer for an earlier
// id, or for a card that has gone, is dropped.
function useCover(assetId: string | null): string | null {
  const [cover, setCover] = useState<ResolvedCover | null>(null);
  useEffect(() => {
    if (assetId === null) return;
    let current = true;
    api.resolveCover(assetId).then(
      (path) => current && setCover({ assetId, url: api.assetUrl(path) }),
      () => current && setCover({ assetId, url: null }),
    );
    return () => {
      current = false;
    };
  }, [assetId]);
  return cover !== null && cover.assetId === assetId ? cover.url : null;
}

export function ProfileCard({ profile, grid }: { profile: Profile; grid: boolean }) {
  const windowsSupported = useAppStore((s) => s.boot?.windowsSupported === true);
  const busy = useAppStore((s) => s.busy);
  // Whichever profile the running game was launched with: nothing is applied under it.
  const sessionOpen = useAppStore((s) => (s.boot?.activeSession ?? null) !== null);
  const status = shownStatus(profile, useAppStore((s) => s.boot));
  const openEditor = useAppStore((s) => s.openEditor);
  const applyProfile = useAppStore((s) => s.applyProfile);
  const launchProfile = useAppStore((s) => s.launchProfile);
  const duplicateProfile = useAppStore((s) => s.duplicateProfile);
  const deleteProfile = useAppStore((s) => s.deleteProfile);
  const [menuOpen, setMenuOpen] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const coverUrl = useCover(profile.coverAssetId);

  // While the menu is open, a press anywhere outside its anchor closes it.
  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      if (!anchor.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    window.addEventListener("mousedown", onPress);
    return () => window.removeEventListener("mousedown", onPress);
  }, [menuOpen]);

  const blocked =
    !windowsSupported || busy !== null || sessionOpen || BLOCKED.includes(profile.status);
  const why = (windows: string, allowed: string) =>
    !windowsSupported ? windows : sessionOpen ? SESSION_OPEN : allowed;
  const server = profile.serverLabel || profile.serverTarget || "Aucun serveur";

  return (
    <article className={`profile-card ${grid ? "grid-card" : "list-card"}`}>
      <button
        type="button"
        className="profile-cover"
        aria-label={`Modifier ${profile.name}`}
        onClick={() => openEditor(profile)}
      >
        {coverUrl !== null ? (
          <img src={coverUrl} alt="" />
        ) : (
          <span className="cover-placeholder">
            <Icon name="gamepad" size={grid ? 25 : 20} />
          </span>
        )}
        {profile.favorite && (
          <span className="favorite-pin" role="img" aria-label="Favori">
            <Icon name="star" size={9} />
          </span>
        )}
      </button>
      <div className="profile-copy">
        <div className="profile-heading">
          <h3>
            <Name>{profile.name}</Name>
          </h3>
          <span className={`status status-${status.status}`}>{status.label}</span>
        </div>
        <div className="profile-meta">
          <span>
            <Icon name="server" size={11} />
            {server}
          </span>
          <span>
            <Icon name="shieldCheck" size={11} />
            {launchOptionsText(profile)}
          </span>
        </div>
      </div>
      <div className="profile-actions">
        <button
          type="button"
          className="icon-button apply-action"
          aria-label="Appliquer"
          title={why(
            "L’application d’un profil nécessite Windows",
            `Appliquer ${isolate(profile.name)}`,
          )}
          disabled={blocked}
          onClick={() => void applyProfile(profile.id)}
        >
          <Icon name="rotateCcw" size={14} />
        </button>
        <button
          type="button"
          className="icon-button launch-action"
          aria-label="Lancer"
          title={why(
            "Le lancement de FiveM nécessite Windows",
            `Lancer ${isolate(profile.name)}`,
          )}
          disabled={blocked}
          onClick={() => void launchProfile(profile.id)}
        >
          <Icon name="play" size={13} />
        </button>
        <div className="context-anchor" ref={anchor}>
          <button
            type="button"
            className="icon-button"
            aria-label="Actions du profil"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
          >
            <Icon name="more" size={14} />
          </button>
          {menuOpen && (
            <div className="context-menu" role="menu">
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setMenuOpen(false);
                  openEditor(profile);
                }}
              >
                <Icon name="pencil" size={13} />
                Modifier
              </button>
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  setMenuOpen(false);
                  void duplicateProfile(profile.id);
                }}
              >
                <Icon name="copy" size={13} />
                Dupliquer
              </button>
              <button
                type="button"
                role="menuitem"
                className="danger-item"
                onClick={() => {
                  setMenuOpen(false);
                  if (window.confirm(`Supprimer définitivement « ${isolate(profile.name)} » ?`)) {
                    void deleteProfile(profile.id);
                  }
                }}
              >
                <Icon name="trash" size={13} />
                Supprimer
              </button>
            </div>
          )}
        </div>
      </div>
    </article>
  );
}
