// The window appearance: one of ten ids kept in local storage under "kavo.theme" and
// shared by all windows. The page styles itself through data attributes on the root;
// the native side matches the window (light or dark theme, translucency).
import { invoke, isDesktop } from "../bridge";
import { createStore, useStore } from "./store";

export type AppearanceId =
  | "silver"
  | "graphite"
  | "vermilion"
  | "seaglass"
  | "coral"
  | "clear"
  | "landscape"
  | "ocean"
  | "forest"
  | "snow";

export interface Appearance {
  id: AppearanceId;
  /** Chinese source name; show it through t(). */
  name: string;
  scheme: "light" | "dark";
}

/** In the order the picker offers them. */
export const APPEARANCES: readonly Appearance[] = [
  { id: "silver", name: "霜银", scheme: "light" },
  { id: "graphite", name: "石墨", scheme: "dark" },
  { id: "vermilion", name: "绯霞", scheme: "dark" },
  { id: "seaglass", name: "海盐", scheme: "light" },
  { id: "coral", name: "珊瑚玻璃", scheme: "light" },
  { id: "clear", name: "无色玻璃", scheme: "light" },
  { id: "landscape", name: "雾境山海", scheme: "dark" },
  { id: "ocean", name: "深海潮汐", scheme: "dark" },
  { id: "forest", name: "森野薄雾", scheme: "dark" },
  { id: "snow", name: "雪境晨光", scheme: "light" },
];

export const THEME_KEY = "kavo.theme";
export const DEFAULT_APPEARANCE: AppearanceId = "silver";

/** The appearance for a stored value: a known id, "dark" (an older value) as graphite, anything else silver. */
export function normalizeAppearance(stored: string | null | undefined): AppearanceId {
  if (stored === "dark") return "graphite";
  return APPEARANCES.some((a) => a.id === stored) ? (stored as AppearanceId) : DEFAULT_APPEARANCE;
}

export function appearanceById(id: AppearanceId): Appearance {
  return APPEARANCES.find((a) => a.id === id) ?? APPEARANCES[0]!;
}

function readStored(): AppearanceId {
  try {
    return normalizeAppearance(localStorage.getItem(THEME_KEY));
  } catch {
    return DEFAULT_APPEARANCE;
  }
}

export const appearanceStore = createStore<AppearanceId>(
  typeof window === "undefined" ? DEFAULT_APPEARANCE : readStored(),
);

function paint(id: AppearanceId): void {
  const root = document.documentElement;
  root.dataset.theme = id;
  root.dataset.scheme = appearanceById(id).scheme;
}

// The window follows every change, including those made in another window. Failures
// (an older shell, a window that went away) change nothing the user can act on.
function tellWindow(id: AppearanceId): void {
  if (isDesktop()) invoke("set_window_appearance", { theme: id }).catch(() => {});
}

/** Chooses an appearance for every window. */
export function setAppearance(id: AppearanceId): void {
  try {
    localStorage.setItem(THEME_KEY, id);
  } catch {
    // Storage refused: this window still changes.
  }
  apply(id);
}

function apply(id: AppearanceId): void {
  paint(id);
  if (appearanceStore.get() !== id) appearanceStore.set(id);
  tellWindow(id);
}

/**
 * Paints the stored appearance before the first render, tells the window, asks once
 * for the platform's glass mode, and follows changes from other windows.
 */
export function initAppearance(): void {
  const id = readStored();
  paint(id);
  appearanceStore.set(id);
  tellWindow(id);
  if (isDesktop()) {
    invoke<string>("window_glass_mode")
      .then((glass) => {
        if (typeof glass === "string") document.documentElement.dataset.glass = glass;
      })
      .catch(() => {});
  }
  window.addEventListener("storage", (e) => {
    if (e.key === THEME_KEY || e.key === null) apply(readStored());
  });
}

export function useAppearance(): AppearanceId {
  return useStore(appearanceStore);
}
