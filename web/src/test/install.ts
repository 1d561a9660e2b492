// Puts the fake desktop bridge in place before any module of the page reads it.
import { fakeBridge } from "./fakeBridge";

window.__TARVELS_IPC__ = {
  invoke: (name, args) => fakeBridge.invoke(name, args ?? {}),
  listen: (event, handler) => fakeBridge.listen(event, handler),
};
