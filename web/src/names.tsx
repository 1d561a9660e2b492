// Names that users give to profiles and packs: their length counted as the program counts
// it, the editing of a name field that keeps to that length without cutting a character
// in half, and the isolation that keeps a name from reordering the text around it.
import { useRef, type ChangeEvent, type CompositionEvent } from "react";

// The program's limit: 64 Unicode scalar values once white space is trimmed at both ends.
export const NAME_MAX_CHARACTERS = 64;

// The White_Space property, the set the program trims (JavaScript's trim() differs).
const WHITE_SPACE = /^\p{White_Space}$/u;

// Scalar values of a text, and how many of them are white space at its start and its end.
interface Measure {
  count: number;
  lead: number;
  trail: number;
  blank: boolean;
}

const EMPTY: Measure = { count: 0, lead: 0, trail: 0, blank: true };

function extend(m: Measure, text: string): Measure {
  let { count, lead, trail, blank } = m;
  for (const c of text) {
    count++;
    if (WHITE_SPACE.test(c)) {
      trail++;
      if (blank) lead++;
    } else {
      trail = 0;
      blank = false;
    }
  }
  return { count, lead, trail, blank };
}

// The trimmed length of the text measured by `a` followed by the one measured by `b`.
function trimmedLength(a: Measure, b: Measure): number {
  if (a.blank && b.blank) return 0;
  const lead = a.blank ? a.count + b.lead : a.lead;
  const trail = b.blank ? b.count + a.trail : b.trail;
  return a.count + b.count - lead - trail;
}

// The length that the program checks: scalar values (an emoji is one, not two UTF-16
// units), white space at both ends left out.
export function nameLength(text: string): number {
  return trimmedLength(extend(EMPTY, text), EMPTY);
}

const graphemes =
  typeof Intl !== "undefined" && "Segmenter" in Intl
    ? new Intl.Segmenter(undefined, { granularity: "grapheme" })
    : null;

// The ends of the text's graphemes (a letter with its marks, a flag, an emoji sequence);
// without a segmenter, of its scalar values.
function* graphemeEnds(text: string): Generator<number> {
  if (graphemes !== null) {
    for (const { index, segment } of graphemes.segment(text)) yield index + segment.length;
    return;
  }
  let end = 0;
  for (const c of text) yield (end += c.length);
}

const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

export interface FittedName {
  text: string;
  // Where the caret goes: just after what was kept of the insertion.
  caret: number;
}

// What a name field holds after an edit turned `previous` into `next`: `next` itself
// (null) when it is within the limit or no longer than before; otherwise the insertion
// (typed, pasted or dropped) is kept only up to its last whole grapheme that fits, and
// the text around it is left as it was. So a flag or an emoji sequence at the limit is
// refused whole, never half kept, and an insertion in the middle never pushes the end of
// the name out.
export function fitName(previous: string, next: string): FittedName | null {
  const length = nameLength(next);
  if (length <= NAME_MAX_CHARACTERS || length <= nameLength(previous)) return null;

  // The insertion is what lies between the common start and the common end.
  const shorter = Math.min(previous.length, next.length);
  let start = 0;
  while (start < shorter && previous[start] === next[start]) start++;
  if (start > 0 && isHigh(next.charCodeAt(start - 1)) && isLow(next.charCodeAt(start))) start--;
  let tail = 0;
  while (tail < shorter - start && previous.at(-1 - tail) === next.at(-1 - tail)) tail++;
  const end = next.length - tail;
  if (tail > 0 && isHigh(next.charCodeAt(end - 1)) && isLow(next.charCodeAt(end))) tail--;
  const after = next.slice(next.length - tail);
  const insertionEnd = next.length - tail;

  // The kept text grows with each grapheme of the insertion, so the first that does not
  // fit ends the search.
  const rest = extend(EMPTY, after);
  let kept = extend(EMPTY, next.slice(0, start));
  let keep = start;
  for (const boundary of graphemeEnds(next)) {
    if (boundary <= keep) continue;
    if (boundary > insertionEnd) break;
    const longer = extend(kept, next.slice(keep, boundary));
    if (trimmedLength(longer, rest) > NAME_MAX_CHARACTERS) break;
    kept = longer;
    keep = boundary;
  }
  return { text: next.slice(0, keep) + after, caret: keep };
}

// The change and composition handlers of a name field (in place of maxLength, which
// counts UTF-16 units and cuts inside a character). A cut value is written back to the
// field before the state takes it, so that the caret stays where the insertion ended.
// While an input method composes, the text is left alone; its result is fitted at the end.
export function useNameField(value: string, onValue: (value: string) => void) {
  const beforeComposition = useRef<string | null>(null);
  const take = (field: HTMLInputElement, previous: string) => {
    const fitted = fitName(previous, field.value);
    if (fitted !== null) {
      field.value = fitted.text;
      field.setSelectionRange(fitted.caret, fitted.caret);
    }
    onValue(field.value);
  };
  return {
    value,
    onChange: (e: ChangeEvent<HTMLInputElement>) => {
      if (beforeComposition.current !== null) onValue(e.target.value);
      else take(e.target, value);
    },
    onCompositionStart: () => {
      beforeComposition.current = value;
    },
    onCompositionEnd: (e: CompositionEvent<HTMLInputElement>) => {
      const previous = beforeComposition.current ?? value;
      beforeComposition.current = null;
      take(e.currentTarget, previous);
    },
  };
}

// A name shown among other text: isolated, with its own direction, so that an override
// or a right-to-left name never reorders what stands around it.
export function Name({ children }: { children: string }) {
  return <bdi>{children}</bdi>;
}

// The same for plain text (a tooltip, a confirmation question): the name between FIRST
// STRONG ISOLATE and POP DIRECTIONAL ISOLATE.
export function isolate(name: string): string {
  return `\u2068${name}\u2069`;
}
