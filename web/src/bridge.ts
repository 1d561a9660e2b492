// The desktop program's entry point as the page sees it. The program defines
// window.__TARVELS_IPC__ before any script of the page runs; an ordinary browser has none.

export type Unlisten = () => void;

// What a listener receives for each event the program emits.
export interface BridgeEvent {
  event: string;
  id: number;
  payload: unknown;
}

export interface TarvelsIpc {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TARVELS_IPC__?: TarvelsIpc;
  }
}

export function desktopBridge(): TarvelsIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__TARVELS_IPC__;
}
