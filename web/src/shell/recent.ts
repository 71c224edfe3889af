// The recent tools: at most six ids, most recent first, kept under "kavo.recent-tools".
export const RECENT_KEY = "kavo.recent-tools";
export const RECENT_LIMIT = 6;

/** The stored list, tolerant of anything that is not a JSON array of texts. */
export function parseRecent(text: string | null | undefined): string[] {
  if (!text) return [];
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    const ids = value.filter((v): v is string => typeof v === "string");
    return [...new Set(ids)].slice(0, RECENT_LIMIT);
  } catch {
    return [];
  }
}

/** The list after `id` was opened: first, without duplicates, at most six. */
export function pushRecent(list: readonly string[], id: string): string[] {
  return [id, ...list.filter((x) => x !== id)].slice(0, RECENT_LIMIT);
}

/** The recent entries that are still available, in stored order. */
export function visibleRecent<T extends { id: string; available: boolean }>(
  list: readonly string[],
  tools: readonly T[],
): T[] {
  const out: T[] = [];
  for (const id of list) {
    const tool = tools.find((t) => t.id === id && t.available);
    if (tool && !out.includes(tool)) out.push(tool);
  }
  return out;
}

export function readRecent(): string[] {
  try {
    return parseRecent(localStorage.getItem(RECENT_KEY));
  } catch {
    return [];
  }
}

export function recordRecent(id: string): string[] {
  const next = pushRecent(readRecent(), id);
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(next));
  } catch {
    // Storage refused: the list simply does not change.
  }
  return next;
}
