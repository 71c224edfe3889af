// The interface language and t(). Every visible text is written in Chinese and passed
// through t(); in English the text is looked up in the dictionary of ./en.
import { useEffect, useState } from "preact/hooks";
import { en } from "./en";
import { resolveLanguage, translate, type Arg, type Language } from "./translate";

export type { Arg, Entry, Dictionary, Language } from "./translate";
export { resolveLanguage, translate, format } from "./translate";

/** Local-storage key of the chosen language; absent means follow the system. */
export const LANGUAGE_KEY = "kavo.language";

function readStored(): string | null {
  try {
    return localStorage.getItem(LANGUAGE_KEY);
  } catch {
    return null;
  }
}

function systemLanguage(): string {
  return typeof navigator === "undefined" ? "" : navigator.language;
}

let current: Language =
  typeof window === "undefined" ? "zh-CN" : resolveLanguage(readStored(), systemLanguage());
const subscribers = new Set<(language: Language) => void>();

function apply(): void {
  const next = resolveLanguage(readStored(), systemLanguage());
  if (typeof document !== "undefined") document.documentElement.lang = next;
  if (next === current) return;
  current = next;
  for (const fn of [...subscribers]) fn(next);
}

/** The interface language now. */
export function language(): Language {
  return current;
}

/** The stored choice: "zh-CN", "en-US", or null when the page follows the system. */
export function storedLanguage(): Language | null {
  const stored = readStored();
  return stored === "zh-CN" || stored === "en-US" ? stored : null;
}

/** Stores the choice (null: follow the system) and updates this page; other windows follow through storage events. */
export function setLanguage(choice: Language | null): void {
  try {
    if (choice) localStorage.setItem(LANGUAGE_KEY, choice);
    else localStorage.removeItem(LANGUAGE_KEY);
  } catch {
    // Storage refused (private mode of a browser): this page still switches.
  }
  apply();
}

/** Calls `fn` whenever the language changes; returns the unsubscribe function. */
export function onLanguageChange(fn: (language: Language) => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

/** Sets the document language and follows changes made in other windows or by the system. Call once at start. */
export function initLanguage(): void {
  apply();
  document.documentElement.lang = current;
  window.addEventListener("storage", (e) => {
    if (e.key === LANGUAGE_KEY || e.key === null) apply();
  });
  window.addEventListener("languagechange", apply);
}

/** Translates a Chinese source text into the interface language and fills in {0}, {1}, …. */
export function t(zh: string, ...args: Arg[]): string {
  return translate(current === "en-US" ? en : null, zh, args);
}

/** Re-renders the calling component when the language changes; returns the language. */
export function useLanguage(): Language {
  const [lang, setLang] = useState(current);
  useEffect(() => {
    setLang(current);
    return onLanguageChange(setLang);
  }, []);
  return lang;
}
