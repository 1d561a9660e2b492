// The first-run wizard: welcome and platform, the three game paths (offering what the
// back end discovered), then the safe behaviour. Only its last button saves anything.
import { useMemo, useState } from "react";
import { api } from "./api";
import { Icon } from "./icons";
import { useAppStore } from "./store";
import { FIVEM_FILTER, GTA_FILTER } from "./constants";
import type { AppSettings, DiscoveryItem } from "./types";

function firstValid(items: DiscoveryItem[] | undefined): string | null {
  return items?.find((item) => item.valid)?.path ?? null;
}

// A chooser that fails or is cancelled changes nothing.
async function choose(open: () => Promise<string | null>, take: (path: string) => void) {
  try {
    const path = await open();
    if (path !== null) take(path);
  } catch {
    // Nothing to tell: the working copy stays as it was.
  }
}

export function PathChoice({
  label,
  value,
  detected,
  onUse,
  onChoose,
}: {
  label: string;
  value: string | null;
  detected: boolean;
  onUse: () => void;
  onChoose: () => void;
}) {
  return (
    <div className="path-choice">
      <div className="path-choice-heading">
        <span>{label}</span>
        {detected && <small>Détecté</small>}
      </div>
      <button type="button" className="path-picker" onClick={detected ? onUse : onChoose}>
        <Icon name="folderSearch" size={15} />
        {detected ? "Utiliser le chemin détecté" : "Parcourir…"}
      </button>
      {value !== null ? <strong title={value}>{value}</strong> : <strong>Aucun chemin sélectionné</strong>}
    </div>
  );
}

type PathField = "fivemExecutable" | "fivemDataDirectory" | "gtaDirectory";

export function SetupWizard({ windowsSupported }: { windowsSupported: boolean }) {
  const boot = useAppStore((s) => s.boot);
  const busy = useAppStore((s) => s.busy);
  const saveSettings = useAppStore((s) => s.saveSettings);
  const [step, setStep] = useState(0);
  // Taken once: later reloads of the report leave the user's choices alone.
  const [copy, setCopy] = useState<AppSettings>(() => boot!.settings);
  const discovery = boot?.discovery;
  const detected = useMemo(
    () => ({
      fivemExecutable: firstValid(discovery?.fivem),
      fivemDataDirectory: firstValid(discovery?.citizenfx),
      gtaDirectory: firstValid(discovery?.gta),
    }),
    [discovery],
  );
  const complete =
    copy.fivemExecutable !== null && copy.fivemDataDirectory !== null && copy.gtaDirectory !== null;
  const setField = (field: keyof AppSettings) => (path: string) =>
    setCopy((c) => ({ ...c, [field]: path }));

  const paths: { label: string; field: PathField; open: () => Promise<string | null> }[] = [
    { label: "FiveM.exe", field: "fivemExecutable", open: () => api.chooseFile([FIVEM_FILTER]) },
    { label: "Données FiveM", field: "fivemDataDirectory", open: () => api.chooseDirectory() },
    {
      label: "Grand Theft Auto V (GTA5.exe)",
      field: "gtaDirectory",
      open: () => api.chooseFile([GTA_FILTER]),
    },
  ];

  const finish = () =>
    void saveSettings({
      setupComplete: true,
      fivemExecutable: copy.fivemExecutable,
      fivemDataDirectory: copy.fivemDataDirectory,
      gtaDirectory: copy.gtaDirectory,
      visualPackRoot: copy.visualPackRoot,
      language: copy.language,
      cachePolicy: copy.cachePolicy,
    });

  return (
    <main className="wizard">
      <div
        className="wizard-progress"
        role="progressbar"
        aria-label={`Étape ${step + 1} sur 3`}
        aria-valuemin={1}
        aria-valuemax={3}
        aria-valuenow={step + 1}
      >
        {[0, 1, 2].map((i) => (
          <span key={i} aria-hidden="true" className={i <= step ? "active" : undefined} />
        ))}
      </div>
      <section className="wizard-step">
        {step === 0 && (
          <>
            <span className="hero-icon">
              <Icon name="gamepad" size={26} />
            </span>
            <p className="eyebrow">BIENVENUE</p>
            <h1>Vos profils FiveM, sans compromis.</h1>
            <p className="lead">
              Tarvels sauvegarde chaque état avant modification et peut restaurer automatiquement
              votre configuration.
            </p>
            {windowsSupported ? (
              <div className="platform-check ok">
                <Icon name="check" size={16} />
                <div>
                  <strong>Windows détecté</strong>
                  <span>Les contrôles NTFS et FiveM seront vérifiés à l’étape suivante.</span>
                </div>
              </div>
            ) : (
              <div className="platform-check warn">
                <Icon name="hardDrive" size={16} />
                <div>
                  <strong>Mode développement non-Windows</strong>
                  <span>
                    L’interface peut être examinée, mais FiveM et les junctions restent désactivés.
                  </span>
                </div>
              </div>
            )}
          </>
        )}
        {step === 1 && (
          <>
            <p className="eyebrow">INSTALLATION</p>
            <h1>Où sont vos jeux ?</h1>
            <p className="lead">
              Rien n’est modifié pendant cette étape. Les chemins réseau et device sont refusés.
            </p>
            {paths.map(({ label, field, open }) => {
              const found = detected[field];
              const offered = copy[field] === null && found !== null;
              return (
                <PathChoice
                  key={field}
                  label={label}
                  value={copy[field] ?? found}
                  detected={offered}
                  onUse={() => found !== null && setField(field)(found)}
                  onChoose={() => void choose(open, setField(field))}
                />
              );
            })}
          </>
        )}
        {step === 2 && (
          <>
            <span className="hero-icon">
              <Icon name="shieldCheck" size={25} />
            </span>
            <p className="eyebrow">SÉCURITÉ</p>
            <h1>Choisissez le comportement sûr.</h1>
            <p className="lead">
              Ces réglages restent modifiables. Aucun profil n’est appliqué sans snapshot préalable.
            </p>
            <div className="wizard-fields">
              <label className="field">
                <span>Après la fermeture de FiveM</span>
                <select disabled aria-label="Politique initiale" value="ask_after_exit">
                  <option value="ask_after_exit">Me demander</option>
                </select>
              </label>
              <div className="field">
                <span>Racine des packs visuels (optionnel)</span>
                <button
                  type="button"
                  className="path-button"
                  title={copy.visualPackRoot ?? undefined}
                  onClick={() => void choose(() => api.chooseDirectory(), setField("visualPackRoot"))}
                >
                  <span>{copy.visualPackRoot ?? "Choisir plus tard"}</span>
                  <Icon name="folderSearch" size={15} />
                </button>
              </div>
            </div>
            <div className="safety-note">
              <Icon name="shieldCheck" size={16} />
              <span>
                Journal persistant, écritures atomiques, vérification SHA-256 et rollback en ordre
                inverse.
              </span>
            </div>
          </>
        )}
      </section>
      <footer className="wizard-actions">
        <button
          type="button"
          className="button ghost"
          disabled={step === 0}
          onClick={() => setStep((s) => s - 1)}
        >
          <Icon name="chevronLeft" size={14} />
          Retour
        </button>
        {step < 2 ? (
          <button
            type="button"
            className="button primary"
            disabled={step === 1 && windowsSupported && !complete}
            onClick={() => setStep((s) => s + 1)}
          >
            {step === 1 && !windowsSupported ? "Continuer sans FiveM" : "Continuer"}
            <Icon name="chevronRight" size={14} />
          </button>
        ) : (
          <button
            type="button"
            className="button primary"
            disabled={(windowsSupported && !complete) || busy !== null}
            onClick={finish}
          >
            <Icon name="check" size={14} />
            {windowsSupported ? "Terminer" : "Ouvrir l’interface"}
          </button>
        )}
      </footer>
    </main>
  );
}
