import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { RecoveryDialog, SessionDialog } from "./dialogs";
import { fitName, nameLength } from "./names";
import { ProfileCard } from "./ProfileCard";
import { ProfileEditor } from "./ProfileEditor";
import { useAppStore } from "./store";
import { makeBoot, makePack, makeProfile, makeRecovery } from "./test/fixtures";
import { VisualPacksView } from "./VisualPacksView";

const a = (n: number) => "a".repeat(n);
const EMOJI = "\u{1F600}"; // 1 scalar value, 2 UTF-16 units
const FLAG = "\u{1F1EB}\u{1F1F7}"; // 2 scalar values, one grapheme
const FAMILY = "\u{1F469}\u200D\u{1F469}\u200D\u{1F467}"; // 5 scalar values joined by ZWJ
const ACUTE = "e\u0301"; // e and a combining acute accent: 2 scalar values

describe("a name's length", () => {
  it.each([
    ["", 0],
    ["\u3000 \t", 0],
    [a(64), 64],
    [EMOJI.repeat(64), 64],
    [FLAG, 2],
    [FAMILY, 5],
    [ACUTE, 2],
    // White_Space at the ends is trimmed as the program trims it (U+3000 and U+00A0 too).
    ["\u3000 Alpha\u00a0\t", 5],
    ["a \u2028 b", 5],
    // U+0085 is White_Space although JavaScript's \s leaves it out; U+FEFF is not, although
    // \s takes it in.
    ["\u0085a\u0085", 1],
    ["\ufeffa", 2],
  ])("%j counts %i", (text, count) => {
    expect(nameLength(text)).toBe(count);
  });
});

describe("fitting an edit to 64 characters", () => {
  // [what, previous, next, expected text (null: next stands), caret]
  it.each<[string, string, string, string | null, number?]>([
    ["an emoji typed as the 64th character", a(63), a(63) + EMOJI, null],
    ["a flag that would be the 64th and 65th", a(63), a(63) + FLAG, a(63), 63],
    ["a flag that fits", a(62), a(62) + FLAG, null],
    ["a ZWJ sequence past the limit, refused whole", a(61), a(61) + FAMILY, a(61), 61],
    ["a paste cut before a ZWJ sequence", a(59), a(59) + "x" + FAMILY, a(59) + "x", 60],
    ["a combining mark as the 65th", a(64), a(64) + "\u0301", a(64), 64],
    ["a combining mark as the 64th", a(63), a(63) + "\u0301", null],
    ["an accented letter split across the limit", a(62), a(62) + "x" + ACUTE, a(62) + "x", 63],
    ["a paste of flags into an empty field", "", FLAG.repeat(40), FLAG.repeat(32), 128],
    ["white space at the end is not counted", a(64), a(64) + " ", null],
    ["but a letter after it is", a(64) + " ", a(64) + " b", a(64) + " ", 65],
    ["white space pasted before a leading space is not counted either", " " + a(64), "\u3000x " + a(64), "\u3000 " + a(64), 1],
    ["a letter typed after the same letters", a(64), a(65), a(64), 64],
    ["typing inside a full name", "b" + a(63), "bX" + a(63), "b" + a(63), 1],
    ["a flag typed inside a full name", "b" + a(63), "b" + FLAG + a(63), "b" + a(63), 1],
    ["a paste over a selection", "abc" + a(61), FLAG + FLAG + a(61), FLAG + a(61), 4],
    ["a shorter edit of a name already over the limit", a(70), a(69), null],
    // An insertion that begins or ends with half of a pair of UTF-16 units the old text also
    // had there is still measured and cut as a whole emoji, never leaving a lone half.
    ["an emoji pasted over one with the same first unit", a(63) + EMOJI, a(63) + "\u{1F601}x", a(63) + "\u{1F601}", 65],
    ["a paste over an emoji with the same second unit", a(63) + EMOJI, a(63) + "x\u{1FA00}", a(63) + "x", 64],
  ])("%s", (_what, previous, next, text, caret) => {
    const fitted = fitName(previous, next);
    if (text === null) {
      expect(fitted).toBeNull();
      return;
    }
    expect(fitted).toEqual({ text, caret });
    expect(nameLength(fitted!.text)).toBeLessThanOrEqual(64);
  });
});

describe("the name fields", () => {
  const fields = [
    [
      "profile editor",
      () => {
        useAppStore.setState({ boot: makeBoot(), editorProfile: "new" });
        render(<ProfileEditor profile="new" />);
        return screen.getByPlaceholderText("Los Santos RP") as HTMLInputElement;
      },
    ],
    [
      "visual pack",
      () => {
        useAppStore.setState({ boot: makeBoot() });
        render(<VisualPacksView />);
        return screen.getByPlaceholderText("Cinématique") as HTMLInputElement;
      },
    ],
  ] as const;

  it.each(fields)("the %s field counts characters, not UTF-16 units", (_field, show) => {
    const input = show();
    expect(input.maxLength).toBe(-1);
    fireEvent.change(input, { target: { value: a(62) + EMOJI } });
    // The flag is refused whole, never half kept as "🇫"; an emoji as the 64th is kept
    // although it makes 65 UTF-16 units.
    fireEvent.change(input, { target: { value: a(62) + EMOJI + FLAG } });
    expect(input.value).toBe(a(62) + EMOJI);
    fireEvent.change(input, { target: { value: a(62) + EMOJI + EMOJI } });
    expect(input.value).toBe(a(62) + EMOJI + EMOJI);
    // Typed in the middle of a full name: refused there, the caret stays where it was.
    fireEvent.change(input, { target: { value: a(30) + ACUTE + a(32) + EMOJI + EMOJI } });
    expect(input.value).toBe(a(62) + EMOJI + EMOJI);
    expect(input.selectionStart).toBe(30);
  });

  it.each(fields)("the %s field leaves an input method's text whole until it ends, then fits it", (_field, show) => {
    const input = show();
    fireEvent.change(input, { target: { value: a(63) } });
    fireEvent.compositionStart(input);
    fireEvent.change(input, { target: { value: a(63) + "かな" } });
    expect(input.value).toBe(a(63) + "かな");
    fireEvent.compositionEnd(input);
    expect(input.value).toBe(a(63) + "か");
  });
});

describe("names shown among other text", () => {
  // An override left open, as a name cut by an older version may hold.
  const NAME = "\u202Eimporté";

  // Every element whose own text holds the name is a bdi (isolated, its own direction).
  const expectIsolated = () => {
    const holders = [...document.querySelectorAll("body *")].filter((e) =>
      [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.includes(NAME)),
    );
    expect(holders.length).toBeGreaterThan(0);
    for (const holder of holders) expect(holder.tagName).toBe("BDI");
  };

  it("isolates a profile's name on its card, its tooltips and its delete question", () => {
    const profile = makeProfile({ name: NAME });
    useAppStore.setState({ boot: makeBoot({ profiles: [profile] }) });
    render(<ProfileCard profile={profile} grid={false} />);
    expectIsolated();
    // The status label stands beside the name, outside its isolate.
    expect(screen.getByText("Prêt").closest("bdi")).toBeNull();
    expect(screen.getByRole("button", { name: "Appliquer" }).title).toBe(
      `Appliquer \u2068${NAME}\u2069`,
    );
    expect(screen.getByRole("button", { name: "Lancer" }).title).toBe(
      `Lancer \u2068${NAME}\u2069`,
    );
  });

  it("isolates a pack's name in the list", () => {
    useAppStore.setState({ boot: makeBoot({ visualPacks: [makePack({ name: NAME })] }) });
    render(<VisualPacksView />);
    expectIsolated();
  });

  it("isolates a profile's name in the recovery and session dialogs", () => {
    // The session dialog settles its own profile's items: the recovery dialog shows another's.
    const profiles = [makeProfile({ id: "p-1", name: NAME }), makeProfile({ id: "p-2", name: NAME })];
    useAppStore.setState({
      boot: makeBoot({
        profiles,
        recovery: [makeRecovery({ profileId: "p-2" })],
        pendingSession: { sessionId: "s", profileId: "p-1", restorePolicy: "ask_after_exit", restoreStopped: null, transactionIds: [], partlyRestored: false },
      }),
    });
    render(
      <>
        <RecoveryDialog />
        <SessionDialog />
      </>,
    );
    expect(document.querySelectorAll("bdi").length).toBe(2);
    expectIsolated();
  });
});
