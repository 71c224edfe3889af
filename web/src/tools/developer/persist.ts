// What the toolkit remembers between windows: the chosen tool and each tool's inputs,
// in local storage. Secrets (JWT secrets and private keys, HMAC keys) and bearer tokens
// never come here: the tools keep those in component state only.
import { useEffect, useState } from "preact/hooks";

export const STORAGE_KEY = "kavo.developer";
// An input bigger than this is kept for the session only; the storage quota is shared.
const MAX_FIELD_CHARS = 64 * 1024;
const SAVE_DELAY_MS = 300;

type Saved = { tool?: string; inputs: Record<string, Record<string, unknown>> };

function read(): Saved {
  try {
    const parsed = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? "null") as unknown;
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
      const p = parsed as { tool?: unknown; inputs?: unknown };
      const inputs = p.inputs && typeof p.inputs === "object" && !Array.isArray(p.inputs) ? (p.inputs as Saved["inputs"]) : {};
      return { tool: typeof p.tool === "string" ? p.tool : undefined, inputs };
    }
  } catch {
    // Unreadable: start afresh.
  }
  return { inputs: {} };
}

let saved: Saved | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;

function state(): Saved {
  saved ??= read();
  return saved;
}

function flush(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(state()));
  } catch {
    // Storage refused or full: the page goes on without remembering.
  }
}

function schedule(): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(flush, SAVE_DELAY_MS);
}

if (typeof window !== "undefined") window.addEventListener("pagehide", () => timer && flush());

export function savedTool(): string | undefined {
  return state().tool;
}

export function saveTool(tool: string): void {
  state().tool = tool;
  schedule();
}

/** Forgets what was remembered (tests, and a reset of the page). */
export function resetSaved(): void {
  saved = { inputs: {} };
}

/**
 * A remembered input of `tool`: like useState, starting from the stored value when it
 * has the initial value's type (and, for strings, passes `allowed`).
 */
export function usePersisted<T extends string>(tool: string, field: string, initial: T, allowed: readonly T[]): [T, (value: T) => void];
export function usePersisted(tool: string, field: string, initial: string): [string, (value: string) => void];
export function usePersisted(tool: string, field: string, initial: boolean): [boolean, (value: boolean) => void];
export function usePersisted(tool: string, field: string, initial: string[]): [string[], (value: string[]) => void];
export function usePersisted<T extends string | boolean | string[]>(
  tool: string,
  field: string,
  initial: T,
  allowed?: readonly T[],
): [T, (value: T) => void] {
  const [value, setValue] = useState<T>(() => {
    const stored = state().inputs[tool]?.[field];
    if (stored === undefined || typeof stored !== typeof initial || Array.isArray(stored) !== Array.isArray(initial)) return initial;
    if (allowed && !allowed.includes(stored as T)) return initial;
    return stored as T;
  });
  useEffect(() => {
    const inputs = (state().inputs[tool] ??= {});
    const big = typeof value === "string" && value.length > MAX_FIELD_CHARS;
    if (big) delete inputs[field];
    else inputs[field] = value;
    schedule();
  }, [tool, field, value]);
  return [value, setValue];
}
