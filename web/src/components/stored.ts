// Interface choices a page keeps for its next opening (sizes, views) in the web view's
// local storage, shared by the windows of the process. Storage may be refused or full:
// then the choice lasts for this window only.

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // refused or full: kept for this window only
  }
}

/** A stored whole number within [min, max], else `fallback`. */
export function readStoredSize(key: string, fallback: number, min: number, max: number): number {
  const raw = readStored(key);
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return Number.isInteger(n) && n >= min && n <= max ? n : fallback;
}
