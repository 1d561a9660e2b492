// The dialogs that can cover any screen: the error on show, the unfinished operation on
// offer, and the decision after a FiveM session that asked for one.
import type { ReactNode } from "react";
import { Dialog } from "./Dialog";
import { Icon } from "./icons";
import { Name } from "./names";
import { pendingSessionOf, useAppStore } from "./store";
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
// items are left out while it runs, and so are the transactions of an ended launch that
// awaits the player's answer, which the session dialog settles all at once.
export function recoveryOffers(boot: BootstrapPayload | null): RecoveryItem[] {
  if (!boot) return [];
  const active = boot.activeSession;
  const answered = new Set(pendingSessionOf(boot)?.transactionIds ?? []);
  return boot.recovery.filter(
    (item) =>
      !(active && item.status === "session_active" && item.profileId === active.profileId) &&
      !answered.has(item.transactionId),
  );
}

// The profile's name, isolated from the text around it; undefined without such a profile.
function profileName(boot: BootstrapPayload | null, id: string | null): ReactNode | undefined {
  if (!boot || id === null) return undefined;
  const name = boot.profiles.find((p) => p.id === id)?.name;
  return name === undefined ? undefined : <Name>{name}</Name>;
}

export const UNREADABLE_JOURNAL_WAY_ON =
  "Le journal de cette opération est illisible : « Conserver l’état » le met de côté pour examen et ferme l’opération sans toucher aux fichiers de FiveM.";
export const DAMAGED_JOURNAL_WAY_ON =
  "Le journal de cette opération est endommagé : « Conserver l’état » le met de côté pour examen et ferme l’opération sans toucher aux fichiers de FiveM.";
export const BLOCKED_RESTORE_WAY_ON =
  "Rien ne peut être restauré tant que cela reste ainsi. « Conserver l’état » termine l’opération en gardant l’état actuel.";
// Nothing is offered only while another operation of the program holds the transactions.
export const UNREAD_JOURNAL_WAY_ON =
  "Une autre opération de Tarvels est en cours. Réessayez plus tard.";

// What the enabled buttons will do, for an item whose way on is not the plain restore: the
// sentences that stop a restore come first, then what the keep does about them.
function recoveryWayOn(item: RecoveryItem): { blockers: string[]; sentence: string | null } {
  if (!item.keepPossible && !item.rollbackPossible && item.restoreBlockers.length === 0) {
    return { blockers: [], sentence: UNREAD_JOURNAL_WAY_ON };
  }
  if (item.journalDamaged) {
    // A journal that was read is never called unreadable.
    const sentence = item.journalUnreadable ? UNREADABLE_JOURNAL_WAY_ON : DAMAGED_JOURNAL_WAY_ON;
    return { blockers: [], sentence: item.keepPossible ? sentence : null };
  }
  if (item.restoreBlockers.length > 0) {
    return {
      blockers: item.restoreBlockers,
      sentence: item.keepPossible ? BLOCKED_RESTORE_WAY_ON : null,
    };
  }
  return { blockers: [], sentence: null };
}

// The dialog has no judgement of its own: it enables exactly what the report says the back
// end accepts now, so that no button leads to a refusal.
export function RecoveryDialog() {
  const boot = useAppStore((s) => s.boot);
  const busy = useAppStore((s) => s.busy);
  const resolveRecovery = useAppStore((s) => s.resolveRecovery);
  const offers = recoveryOffers(boot);
  if (offers.length === 0) return null;
  const item = offers[0];
  const wayOn = recoveryWayOn(item);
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
          {wayOn.sentence !== null && wayOn.blockers.length === 0 && (
            <>
              {" "}
              <strong className="recovery-way-on">{wayOn.sentence}</strong>
            </>
          )}
        </p>
      </div>
      {wayOn.blockers.length > 0 && (
        <div className="recovery-blockers">
          <ul>
            {wayOn.blockers.map((sentence, index) => (
              <li key={index}>{sentence}</li>
            ))}
          </ul>
          {wayOn.sentence !== null && <strong className="recovery-way-on">{wayOn.sentence}</strong>}
        </div>
      )}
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
          disabled={busy !== null || !item.keepPossible}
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

export const SESSION_QUESTION =
  "Voulez-vous restaurer exactement l’état présent avant le lancement, ou conserver le profil actuellement appliqué ?";
export const SESSION_RESTORE_STOPPED_LEAD =
  "La restauration automatique s’est arrêtée sans rien changer :";
export const SESSION_BLOCKED_RESTORE =
  "Pour restaurer, remettez d’abord le fichier ou la junction tel qu’il était avant le lancement.";
export const SESSION_RESTORE_STOPPED_PART_WAY_LEAD =
  "La restauration automatique s’est arrêtée en cours de route :";
export const SESSION_KEEP_STOPPED_LEAD = "La conservation automatique s’est arrêtée :";
export const SESSION_KEEP_EFFECT =
  "« Conserver » garde le profil appliqué et les fichiers tels qu’ils sont.";
export const SESSION_KEEP_EFFECT_PART_WAY =
  "« Conserver » termine la session en gardant les fichiers tels qu’ils sont.";
export const SESSION_RESTORE_EFFECT = "« Restaurer » remet l’état présent avant le lancement.";
// What stopped, from the policy that was carried out and what the report says is already
// rolled back: a restore that had put part of the launch back changed something, and its
// profile is no longer wholly applied.
function stoppedLead(policy: string, partlyRestored: boolean): string {
  if (policy === "keep_profile") return SESSION_KEEP_STOPPED_LEAD;
  return partlyRestored ? SESSION_RESTORE_STOPPED_PART_WAY_LEAD : SESSION_RESTORE_STOPPED_LEAD;
}

// The report's pending session, whatever brought the report (the event, the first load, a
// reload, the window's return). One answer settles every transaction of the launch, so each
// answer is offered only when the report says every one of the launch's items accepts it.
export function SessionDialog() {
  const boot = useAppStore((s) => s.boot);
  const busy = useAppStore((s) => s.busy);
  const resolveSession = useAppStore((s) => s.resolveSession);
  const pending = pendingSessionOf(boot);
  if (pending === null) return null;
  const { profileId } = pending;
  const restoreStopped = pending.restoreStopped ?? null;
  const launch = new Set(pending.transactionIds);
  const items = (boot?.recovery ?? []).filter((item) => launch.has(item.transactionId));
  const blockers = items.flatMap((item) => item.restoreBlockers);
  const restorable =
    items.length > 0 && blockers.length === 0 && items.every((item) => item.rollbackPossible);
  const keepable = items.every((item) => item.keepPossible);
  const partlyRestored = pending.partlyRestored === true;
  const stoppedLeadText =
    restoreStopped === null ? null : stoppedLead(pending.restorePolicy, partlyRestored);
  const keepEffect = partlyRestored ? SESSION_KEEP_EFFECT_PART_WAY : SESSION_KEEP_EFFECT;
  // A blocker the stopped restore already named is not said twice.
  const newBlockers =
    restoreStopped === null ? blockers : blockers.filter((b) => !restoreStopped.includes(b));
  return (
    <Dialog
      title="Session FiveM terminée"
      description={profileName(boot, profileId) ?? "Profil actif"}
    >
      {restoreStopped === null ? (
        <p className="session-question">{SESSION_QUESTION}</p>
      ) : (
        <>
          <p className="session-question">{stoppedLeadText}</p>
          <p className="session-stopped">{restoreStopped}</p>
        </>
      )}
      {newBlockers.length > 0 && (
        <ul className="session-blockers">
          {newBlockers.map((sentence, index) => (
            <li key={index}>{sentence}</li>
          ))}
        </ul>
      )}
      {blockers.length > 0 && <p className="session-blocked">{SESSION_BLOCKED_RESTORE}</p>}
      <div className="dialog-actions">
        <button
          type="button"
          className="button subtle"
          disabled={busy !== null || !keepable}
          onClick={() => void resolveSession(profileId, "keep")}
        >
          <Icon name="check" size={14} />
          Conserver
        </button>
        <button
          type="button"
          className="button primary"
          disabled={busy !== null || !restorable}
          onClick={() => void resolveSession(profileId, "restore")}
        >
          <Icon name="rotateCcw" size={14} />
          Restaurer
        </button>
      </div>
      {(keepable || restorable) && (
        <p className="session-effects">
          {[keepable && keepEffect, restorable && SESSION_RESTORE_EFFECT]
            .filter(Boolean)
            .join(" ")}
        </p>
      )}
    </Dialog>
  );
}
