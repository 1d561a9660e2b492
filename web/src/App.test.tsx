import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { App } from "./App";
import type { TarvelsIpc } from "./bridge";

function installBridge(invoke: TarvelsIpc["invoke"]) {
  window.__TARVELS_IPC__ = { invoke, listen: vi.fn() };
}

afterEach(() => {
  cleanup();
  delete window.__TARVELS_IPC__;
});

describe("scaffold page", () => {
  it("outside the desktop program it says so and calls nothing", () => {
    render(<App />);
    expect(screen.getByTestId("bridge").textContent).toContain("application de bureau");
    expect(screen.queryByTestId("discovery")).toBeNull();
  });

  it("shows the shell's plain-text refusal when the command is not there yet", async () => {
    const invoke = vi.fn().mockRejectedValue("command refresh_discovery not found");
    installBridge(invoke);
    render(<App />);
    expect(screen.getByTestId("bridge").textContent).toBe("Pont présent.");
    await waitFor(() =>
      expect(screen.getByTestId("discovery").dataset.state).toBe("refused"),
    );
    expect(screen.getByTestId("discovery").textContent).toContain(
      "command refresh_discovery not found",
    );
    expect(invoke).toHaveBeenCalledWith("refresh_discovery", {});
  });

  it("shows the reply as JSON once the command answers", async () => {
    installBridge(vi.fn().mockResolvedValue({ fivem: null }));
    render(<App />);
    await waitFor(() =>
      expect(screen.getByTestId("discovery").textContent).toBe('{"fivem":null}'),
    );
  });

  it("shows an error payload's message", async () => {
    installBridge(vi.fn().mockRejectedValue({ code: "IO_ERROR", message: "Disque plein." }));
    render(<App />);
    await waitFor(() =>
      expect(screen.getByTestId("discovery").textContent).toBe("Indisponible : Disque plein."),
    );
  });
});
