// The desktop program's entry point as the page sees it. The program defines
// window.__TARVELS_IPC__ before any script of the page runs; an ordinary browser has none.

export type Unlisten = () => void;

export interface TarvelsIpc {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TARVELS_IPC__?: TarvelsIpc;
  }
}

export function desktopBridge(): TarvelsIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__TARVELS_IPC__;
}

// A rejection is either the back end's error payload (an object with a code) or the
// shell's plain text; both are shown as text here.
export function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && "message" in reason) {
    return String((reason as { message: unknown }).message);
  }
  return String(reason);
}
