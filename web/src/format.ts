// Sizes as the cache view writes them: one decimal with a point, the unit chosen before
// rounding, gigabytes the largest unit.
const UNITS: [number, string][] = [
  [1024 ** 3, "Go"],
  [1024 ** 2, "Mo"],
  [1024, "Ko"],
];

export function formatBytes(n: number): string {
  for (const [size, unit] of UNITS) {
    if (n >= size) return `${(n / size).toFixed(1)} ${unit}`;
  }
  return `${n} o`;
}

// A stored time as a local date and time of the web view's locale.
export function formatDateTime(text: string): string {
  return new Date(text).toLocaleString();
}
