// The dialogs that can cover any screen: the error on show, the unfinished operation on
// offer, and the decision after a FiveM session that asked for one.
import type { ReactNode } from "react";
import { Dialog } from "./Dialog";
import { Icon } from "./icons";
import { Name } from "./names";
import { RESTORE_CONFLICT_STEP, useAppStore } from "./store";
import type { BootstrapPayload, RecoveryItem } from "./types";

export function ErrorDialog() {
  const error = useAppStore((s) => s.error);
  const clearError = useAppStore((s) => s.clearError);
  if (!error) return null;
  return (
    <Dialog title={error.title ?? ""} onClose={clearError}>
      <div className="error-content">
        <span className="error-icon">
          <Icon name="alertCircle" size={22} />
        </span>
        <div>
          <p>{error.message}</p>
          {error.suggestedAction !== undefined && <small>{error.suggestedAction}</small>}
          <code>{error.code}</code>
        </div>
      </div>
      <div className="dialog-actions">
        <button type="button" className="button primary" onClick={clearError}>
          Compris
        </button>
      </div>
    </Dialog>
  );
}

// The items the recovery dialog offers, in the report's order: the running session's own
// items are left out while it runs.
export function recoveryOffers(boot: BootstrapPayload | null): RecoveryItem[] {
  if (!boot) return [];
  const active = boot.activeSession;
  return boot.recovery.filter(
    (item) => !(active && item.status === "session_active" && item.profileId === active.profileId),
  );
}

// The profile's name, isolated from the text around it; undefined without such a profile.
function profileName(boot: BootstrapPayload | null, id: string | null): ReactNode | undefined {
  if (!boot || id === null) return undefined;
  const name = boot.profiles.find((p) => p.id === id)?.name;
  return name === undefined ? undefined : <Name>{name}</Name>;
}

// Whether the back end accepts keeping the item: a rollback that is required cannot be
// kept, unless its restore stopped at a conflict (the disk is then kept as it is) or its
// journal cannot be read (it is then set aside and the operation closed).
export function canKeep(item: RecoveryItem): boolean {
  return (
    item.status !== "rollback_required" ||
    !item.rollbackPossible ||
    item.currentStep === RESTORE_CONFLICT_STEP
  );
}

export function RecoveryDialog() {
  const boot = useAppStore((s) => s.boot);
  const busy = useAppStore((s) => s.busy);
  const resolveRecovery = useAppStore((s) => s.resolveRecovery);
  const offers = recoveryOffers(boot);
  if (offers.length === 0) return null;
  const item = offers[0];
  const wayOn = !item.rollbackPossible
    ? "Le journal de cette opération est illisible : « Conserver l’état » le met de côté pour examen et ferme l’opération sans toucher aux fichiers de FiveM."
    : item.currentStep === RESTORE_CONFLICT_STEP
      ? "La restauration s’est arrêtée : un fichier ou une junction a changé depuis, et rien n’a été restauré. « Conserver l’état » garde l’état actuel."
      : null;
  return (
    <Dialog
      title="Récupération nécessaire"
      description="Une opération précédente n’a pas été finalisée."
    >
      <div className="recovery-hero">
        <span className="recovery-icon">
          <Icon name="shieldAlert" size={22} />
        </span>
        <div>
          <strong>{profileName(boot, item.profileId) ?? "Opération locale"}</strong>
          <p>
            Étape interrompue : <code>{item.currentStep}</code>
          </p>
        </div>
      </div>
      <div className="recovery-explanation">
        <Icon name="triangleAlert" size={16} />
        <p>
          Toute nouvelle mutation est bloquée. La restauration vérifie d’abord que les fichiers ou
          junctions n’ont pas changé depuis la panne.
          {wayOn !== null && (
            <>
              {" "}
              <strong className="recovery-way-on">{wayOn}</strong>
            </>
          )}
        </p>
      </div>
      <div className="recovery-details">
        <div>
          <span>Démarrée</span>
          <strong>{new Date(item.startedAt).toLocaleString()}</strong>
        </div>
        <div>
          <span>Statut</span>
          <strong>{item.status.replaceAll("_", " ")}</strong>
        </div>
      </div>
      <div className="dialog-actions">
        <button
          type="button"
          className="button subtle"
          disabled={busy !== null || !canKeep(item)}
          onClick={() => void resolveRecovery(item.transactionId, "keep")}
        >
          <Icon name="check" size={14} />
          Conserver l’état
        </button>
        <button
          type="button"
          className="button primary"
          disabled={busy !== null || !item.rollbackPossible}
          onClick={() => void resolveRecovery(item.transactionId, "restore")}
        >
          <Icon name="rotateCcw" size={14} />
          Restaurer l’état précédent
        </button>
      </div>
      {offers.length > 1 && (
        <p className="recovery-remaining">
          {offers.length - 1} autre(s) opération(s) seront proposées ensuite.
        </p>
      )}
    </Dialog>
  );
}

export function SessionDialog() {
  const boot = useAppStore((s) => s.boot);
  const busy = useAppStore((s) => s.busy);
  const profileId = useAppStore((s) => s.sessionDecisionProfileId);
  const resolveSession = useAppStore((s) => s.resolveSession);
  if (profileId === null) return null;
  return (
    <Dialog
      title="Session FiveM terminée"
      description={profileName(boot, profileId) ?? "Profil actif"}
    >
      <p className="session-question">
        Voulez-vous restaurer exactement l’état présent avant le lancement, ou conserver le profil
        actuellement appliqué ?
      </p>
      <div className="dialog-actions">
        <button
          type="button"
          className="button subtle"
          disabled={busy !== null}
          onClick={() => void resolveSession(profileId, "keep")}
        >
          <Icon name="check" size={14} />
          Conserver
        </button>
        <button
          type="button"
          className="button primary"
          disabled={busy !== null}
          onClick={() => void resolveSession(profileId, "restore")}
        >
          <Icon name="rotateCcw" size={14} />
          Restaurer
        </button>
      </div>
    </Dialog>
  );
}
