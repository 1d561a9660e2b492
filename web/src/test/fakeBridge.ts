// A programmable stand-in for the desktop bridge: each command answers through a handler
// the test sets; a command without handler is refused with the shell's not-found text.
import type { BridgeEvent, Unlisten } from "../bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

class FakeBridge {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<number, { event: string; handler: (e: BridgeEvent) => void }>();
  private nextListener = 1;

  // A value, or a function of the arguments; a thrown value becomes the rejection.
  on(name: string, answer: unknown) {
    this.handlers.set(name, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  fail(name: string, rejection: unknown) {
    this.handlers.set(name, () => {
      throw rejection;
    });
    return this;
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) return Promise.reject(`command ${name} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (rejection) {
      return Promise.reject(rejection);
    }
  }

  listen(event: string, handler: (e: BridgeEvent) => void): Promise<Unlisten> {
    const id = this.nextListener++;
    this.listeners.set(id, { event, handler });
    return Promise.resolve(() => {
      this.listeners.delete(id);
    });
  }

  emit(event: string, payload: unknown) {
    for (const [id, listener] of [...this.listeners]) {
      if (listener.event === event) listener.handler({ event, id, payload });
    }
  }

  listenerCount(event: string) {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  callsTo(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  reset() {
    this.calls = [];
    this.handlers.clear();
    this.listeners.clear();
  }
}

export const fakeBridge = new FakeBridge();

// A promise the test settles by hand, to hold a command open.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
