// The frame of the single page: which screen the window shows, the page's own title bar
// (the window has no system frame), the first load, the session event, the reload when the
// window comes back, and the dialogs, editor and toast drawn over every screen.
import { useEffect, type MouseEvent } from "react";
import { api } from "./api";
import { CacheView } from "./CacheView";
import { LOGO, PRODUCT_NAME } from "./constants";
import { ErrorDialog, RecoveryDialog, SessionDialog } from "./dialogs";
import { Icon, type IconName } from "./icons";
import { ProfileEditor } from "./ProfileEditor";
import { ProfilesView } from "./ProfilesView";
import { SettingsView } from "./SettingsView";
import { SetupWizard } from "./SetupWizard";
import { useAppStore, type ViewName } from "./store";
import { VisualPacksView } from "./VisualPacksView";

export const NAV_ITEMS: { id: ViewName; label: string; icon: IconName }[] = [
  { id: "profiles", label: "Profils", icon: "gamepad" },
  { id: "packs", label: "Packs visuels", icon: "boxes" },
  { id: "cache", label: "Cache", icon: "database" },
  { id: "settings", label: "Réglages", icon: "gear" },
];

// Window calls whose failure has nothing to tell the user.
function windowCall(call: () => Promise<unknown>) {
  if (api.available) call().catch(() => undefined);
}

const stopPress = (e: MouseEvent) => e.stopPropagation();

export function TitleBar() {
  const setupComplete = useAppStore((s) => s.boot?.settings.setupComplete === true);
  const view = useAppStore((s) => s.view);
  const setView = useAppStore((s) => s.setView);
  return (
    <header
      className="titlebar"
      onMouseDown={(e) => {
        if (e.button === 0) windowCall(api.startDragging);
      }}
    >
      <div className="titlebar-brand">
        <img src={LOGO} alt="" />
        <span>{PRODUCT_NAME}</span>
      </div>
      <div className="titlebar-actions">
        {setupComplete && (
          <nav className="titlebar-nav" aria-label="Navigation principale">
            {NAV_ITEMS.map((item) => (
              <button
                key={item.id}
                type="button"
                className={item.id === view ? "active" : undefined}
                aria-current={item.id === view ? "page" : undefined}
                aria-label={item.label}
                title={item.label}
                onMouseDown={stopPress}
                onClick={() => setView(item.id)}
              >
                <Icon name={item.icon} size={13} stroke={1.9} />
              </button>
            ))}
          </nav>
        )}
        <div className="window-actions">
          <button
            type="button"
            aria-label="Réduire"
            onMouseDown={stopPress}
            onClick={() => windowCall(api.minimize)}
          >
            <Icon name="minus" size={14} stroke={1.8} />
          </button>
          <button
            type="button"
            className="close-window"
            aria-label="Fermer"
            onMouseDown={stopPress}
            onClick={() => windowCall(api.close)}
          >
            <Icon name="x" size={14} stroke={1.8} />
          </button>
        </div>
      </div>
    </header>
  );
}

export function LoadingScreen() {
  return (
    <div className="loading-screen">
      <img src={LOGO} alt="" />
      <Icon name="loader" size={18} className="spin" />
      Vérification de l’état local…
    </div>
  );
}

export function DesktopRequiredScreen() {
  return (
    <div className="loading-screen">
      <span className="hero-icon">
        <Icon name="monitor" size={24} />
      </span>
      <strong>Ouvrez l’application desktop</strong>
      <p>
        Le front web seul ne peut pas atteindre les snapshots, les fichiers locaux ni le moteur
        transactionnel de l’application desktop.
      </p>
    </div>
  );
}

function CurrentView() {
  const view = useAppStore((s) => s.view);
  switch (view) {
    case "profiles":
      return <ProfilesView />;
    case "settings":
      return <SettingsView />;
    case "packs":
      return <VisualPacksView />;
    case "cache":
      return <CacheView />;
  }
}

export function App() {
  const loading = useAppStore((s) => s.loading);
  const busy = useAppStore((s) => s.busy);
  const boot = useAppStore((s) => s.boot);
  const editorProfile = useAppStore((s) => s.editorProfile);
  const toast = useAppStore((s) => s.toast);

  useEffect(() => {
    if (!api.available) return;
    const store = useAppStore.getState();
    void store.load();
    let unlisten: (() => void) | undefined;
    let gone = false;
    api
      .onSessionEnded((payload) => void useAppStore.getState().handleSessionEnded(payload))
      .then(
        (end) => {
          if (gone) end();
          else unlisten = end;
        },
        () => undefined,
      );
    // Coming back to the window reads the report again (refreshOnReturn runs one at a time).
    const onReturn = () => void useAppStore.getState().refreshOnReturn();
    const onVisibility = () => {
      if (document.visibilityState === "visible") onReturn();
    };
    window.addEventListener("focus", onReturn);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      gone = true;
      unlisten?.();
      window.removeEventListener("focus", onReturn);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

  const ready = api.available && !loading && boot !== null;
  return (
    <div className="app-root">
      <TitleBar />
      {busy !== null && (
        <div className="busy-line" role="progressbar" aria-label="Opération en cours" />
      )}
      {!api.available && <DesktopRequiredScreen />}
      {api.available && loading && <LoadingScreen />}
      {ready && !boot.settings.setupComplete && (
        <SetupWizard windowsSupported={boot.windowsSupported} />
      )}
      {ready && boot.settings.setupComplete && (
        <div className="shell">
          <main className="content">
            <CurrentView />
          </main>
        </div>
      )}
      {editorProfile !== null && (
        <ProfileEditor
          key={editorProfile === "new" ? "new" : editorProfile.id}
          profile={editorProfile}
        />
      )}
      <RecoveryDialog />
      <SessionDialog />
      <ErrorDialog />
      {toast !== null && (
        <div className={`toast toast-${toast.tone}`} role="status">
          <span />
          {toast.message}
        </div>
      )}
    </div>
  );
}
