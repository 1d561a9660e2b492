// Temporary page: shows whether the desktop bridge is present and asks the back end for
// the discovery report once. It gives way to the real screens later.
import { useEffect, useState } from "react";
import { desktopBridge, rejectionText, type TarvelsIpc } from "./bridge";

type Discovery =
  | { state: "waiting" }
  | { state: "answered"; json: string }
  | { state: "refused"; text: string };

function TitleBar({ ipc }: { ipc: TarvelsIpc }) {
  const call = (name: string) => () => {
    ipc.invoke(name).catch(() => undefined);
  };
  return (
    <header className="titlebar" onMouseDown={(e) => e.button === 0 && e.target === e.currentTarget && call("plugin:window|start_dragging")()}>
      <span className="titlebar-name">Tarvels</span>
      <button type="button" aria-label="Réduire" onClick={call("plugin:window|minimize")}>
        –
      </button>
      <button type="button" aria-label="Fermer" onClick={call("plugin:window|close")}>
        ×
      </button>
    </header>
  );
}

export function App() {
  const ipc = desktopBridge();
  const [discovery, setDiscovery] = useState<Discovery>({ state: "waiting" });

  useEffect(() => {
    if (!ipc) return;
    let live = true;
    ipc.invoke("refresh_discovery", {}).then(
      (value) => live && setDiscovery({ state: "answered", json: JSON.stringify(value) }),
      (reason) => live && setDiscovery({ state: "refused", text: rejectionText(reason) }),
    );
    return () => {
      live = false;
    };
  }, [ipc]);

  if (!ipc) {
    return (
      <main className="page">
        <p data-testid="bridge">Tarvels s’utilise dans son application de bureau.</p>
      </main>
    );
  }
  return (
    <>
      <TitleBar ipc={ipc} />
      <main className="page">
        <p data-testid="bridge">Pont présent.</p>
        <p data-testid="discovery" data-state={discovery.state}>
          {discovery.state === "waiting" && "Recherche de FiveM…"}
          {discovery.state === "answered" && discovery.json}
          {discovery.state === "refused" && `Indisponible : ${discovery.text}`}
        </p>
      </main>
    </>
  );
}
