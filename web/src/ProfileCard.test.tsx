import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ProfileCard } from "./ProfileCard";
import { useAppStore } from "./store";
import { deferred, fakeBridge } from "./test/fakeBridge";
import { makeBoot, makeProfile } from "./test/fixtures";
import type { Profile } from "./types";

function renderCard(profile: Profile, { windowsSupported = true, grid = false } = {}) {
  useAppStore.setState({ boot: makeBoot({ profiles: [profile], windowsSupported }) });
  return render(<ProfileCard profile={profile} grid={grid} />);
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("ProfileCard", () => {
  it.each([
    [{ pureMode: 0 }, "Aucun serveur", "Pure 0"],
    [{ pureMode: null, gameBuild: 2944 }, "Aucun serveur", "Pure auto · b2944"],
    [{ pureMode: 1, gameBuild: 3258, serverTarget: "1.2.3.4:30120" }, "1.2.3.4:30120", "Pure 1 · b3258"],
    [{ serverLabel: "Mon serveur", serverTarget: "cfx.re/join/abc123" }, "Mon serveur", "Pure auto"],
  ])("meta line of %j", (fields, server, options) => {
    renderCard(makeProfile(fields));
    const meta = [...document.querySelectorAll(".profile-meta > span")].map((s) => s.textContent);
    expect(meta).toEqual([server, options]);
  });

  it.each([
    ["ready", "Prêt"],
    ["unavailable", "À relier"],
    ["recovery_required", "Récupération"],
    ["modified", "Modifié"],
  ] as const)("status %s reads %s", (status, label) => {
    renderCard(makeProfile({ status }));
    const pill = screen.getByText(label);
    expect(pill.className).toBe(`status status-${status}`);
  });

  // The profile's own status says "in session" until its launch is settled; only an open
  // session row is a running game. After the game's end the launch awaits the session's
  // answer, or a recovery; either way nothing can be applied until it is settled.
  it.each([
    ["an open session", "p-1", null, "Session active", "status-session_active"],
    ["an ended session awaiting its answer", null, "p-1", "Session terminée", "status-recovery_required"],
    ["no session at all", null, null, "Récupération", "status-recovery_required"],
    ["another profile's open session", "p-2", null, "Récupération", "status-recovery_required"],
  ])("a profile in session with %s reads %s", (_what, open, pending, label, cls) => {
    const profile = makeProfile({ id: "p-1", status: "session_active" });
    useAppStore.setState({
      boot: makeBoot({
        profiles: [profile],
        activeSession: open === null ? null : { id: "s", profileId: open, transactionId: null, fivemPid: 4, startedAt: "2025-01-01T00:00:00+00:00", endedAt: null, restoreDecision: null },
        pendingSession: pending === null ? null : { sessionId: "s", profileId: pending, restorePolicy: "ask_after_exit", restoreStopped: null, transactionIds: ["t-1"], partlyRestored: false },
      }),
    });
    render(<ProfileCard profile={profile} grid={false} />);
    expect(screen.getByText(label).className).toBe(`status ${cls}`);
    expect([button("Appliquer").disabled, button("Lancer").disabled]).toEqual([true, true]);
  });

  it("applies and launches a ready profile", async () => {
    renderCard(makeProfile({ id: "p-1", name: "Alpha" }));
    expect(button("Appliquer").title).toBe("Appliquer \u2068Alpha\u2069");
    expect(button("Lancer").title).toBe("Lancer \u2068Alpha\u2069");
    const held = deferred();
    fakeBridge.on("apply_profile", () => held.promise);
    fireEvent.click(button("Appliquer"));
    expect(fakeBridge.calls[0]).toEqual({ name: "apply_profile", args: { profileId: "p-1" } });
    // Any running store operation disables both buttons.
    expect(button("Appliquer").disabled).toBe(true);
    expect(button("Lancer").disabled).toBe(true);
    await act(async () => held.reject("x"));
    expect(button("Lancer").disabled).toBe(false);
  });

  it.each(["applying", "recovery_required", "session_active"] as const)(
    "a profile in %s cannot be applied or launched but its menu still works",
    (status) => {
      renderCard(makeProfile({ status }));
      expect(button("Appliquer").disabled).toBe(true);
      expect(button("Lancer").disabled).toBe(true);
      fireEvent.click(button("Actions du profil"));
      expect(screen.getByRole("menu")).toBeTruthy();
    },
  );

  it("without Windows support both buttons are disabled and say why", () => {
    renderCard(makeProfile(), { windowsSupported: false });
    expect(button("Appliquer").title).toBe("L’application d’un profil nécessite Windows");
    expect(button("Lancer").title).toBe("Le lancement de FiveM nécessite Windows");
    expect(button("Appliquer").disabled).toBe(true);
  });

  it("the menu closes on a press outside, not on one inside, and its entries act", async () => {
    const profile = makeProfile({ id: "p-1", name: "Alpha" });
    renderCard(profile);
    fireEvent.click(button("Actions du profil"));
    expect(button("Actions du profil").getAttribute("aria-expanded")).toBe("true");
    fireEvent.mouseDown(screen.getByRole("menuitem", { name: "Modifier" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Modifier" }));
    expect(useAppStore.getState().editorProfile).toBe(profile);
    expect(screen.queryByRole("menu")).toBeNull();

    fireEvent.click(button("Actions du profil"));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();

    fakeBridge.on("duplicate_profile", profile).on("bootstrap", makeBoot());
    fireEvent.click(button("Actions du profil"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Dupliquer" }));
    expect(fakeBridge.calls[0]).toEqual({ name: "duplicate_profile", args: { profileId: "p-1" } });
    await act(async () => undefined);
  });

  it("deleting asks first and sends nothing when declined", async () => {
    renderCard(makeProfile({ id: "p-1", name: "Alpha" }));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(button("Actions du profil"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Supprimer" }));
    expect(confirm).toHaveBeenCalledWith("Supprimer définitivement « \u2068Alpha\u2069 » ?");
    expect(fakeBridge.calls).toEqual([]);
    confirm.mockReturnValue(true);
    fireEvent.click(button("Actions du profil"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Supprimer" }));
    expect(fakeBridge.calls[0]).toEqual({ name: "delete_profile", args: { profileId: "p-1" } });
    await act(async () => undefined);
  });

  it("shows the resolved cover, the placeholder on failure, and drops a late answer", async () => {
    const first = deferred<string>();
    fakeBridge.on("resolve_cover", ({ assetId }: Record<string, unknown>) =>
      assetId === "old.webp" ? first.promise : "/data/covers/new.webp",
    );
    const profile = makeProfile({ coverAssetId: "old.webp", favorite: true });
    const { rerender } = renderCard(profile, { grid: true });
    const cover = button(`Modifier ${profile.name}`);
    expect(cover.querySelector(".cover-placeholder")).toBeTruthy();
    expect(within(cover).getByRole("img", { name: "Favori" })).toBeTruthy();

    rerender(<ProfileCard profile={{ ...profile, coverAssetId: "new.webp" }} grid />);
    await act(async () => undefined);
    expect(cover.querySelector("img")!.getAttribute("src")).toBe("asset://localhost/%2Fdata%2Fcovers%2Fnew.webp");
    await act(async () => first.resolve("/data/covers/old.webp"));
    expect(cover.querySelector("img")!.getAttribute("src")).toBe("asset://localhost/%2Fdata%2Fcovers%2Fnew.webp");

    fakeBridge.fail("resolve_cover", { code: "VALIDATION_ERROR", message: "Couverture introuvable." });
    rerender(<ProfileCard profile={{ ...profile, coverAssetId: "gone.webp" }} grid />);
    await act(async () => undefined);
    expect(cover.querySelector("img")).toBeNull();
    expect(cover.querySelector(".cover-placeholder")).toBeTruthy();
    expect(useAppStore.getState().error).toBeNull();
  });
});
