// Where the file column stands beside the terminal: its width and whether it is shown.
// The choice is the user's for every session and every later window, so it is kept in
// the interface's local storage (as the terminal's font size is).
import { readStored, writeStored } from "../../../components/stored";

export interface FilesLayout {
  /** The width the user chose, in CSS pixels (the column may be narrower in a small window). */
  width: number;
  shown: boolean;
}

export const FILES_LAYOUT_KEY = "kavo.ssh.filesColumn";

// At its narrowest the column still holds its head's buttons and a short name beside the dates.
export const FILES_WIDTH = { min: 300, normal: 380, max: 900 } as const;
/** What the terminal keeps beside the column, at the least (about 40 columns; its bar wraps). */
export const TERMINAL_MIN_WIDTH = 320;

export const DEFAULT_FILES_LAYOUT: FilesLayout = { width: FILES_WIDTH.normal, shown: true };

/** The stored layout, or the default for anything missing or out of range. */
export function parseFilesLayout(text: string | null): FilesLayout {
  let value: unknown = null;
  try {
    value = JSON.parse(text ?? "null");
  } catch {
    // unreadable: the default
  }
  if (typeof value !== "object" || value === null) return DEFAULT_FILES_LAYOUT;
  const { width, shown } = value as Record<string, unknown>;
  return {
    width: typeof width === "number" && Number.isFinite(width) ? clampWidth(width) : DEFAULT_FILES_LAYOUT.width,
    shown: typeof shown === "boolean" ? shown : DEFAULT_FILES_LAYOUT.shown,
  };
}

export function clampWidth(width: number): number {
  return Math.round(Math.max(FILES_WIDTH.min, Math.min(FILES_WIDTH.max, width)));
}

/** The widest the column may be beside a terminal in `available` pixels (never below its minimum). */
export function widestFiles(available: number): number {
  return Math.max(FILES_WIDTH.min, Math.min(FILES_WIDTH.max, Math.floor(available - TERMINAL_MIN_WIDTH)));
}

export function loadFilesLayout(): FilesLayout {
  return parseFilesLayout(readStored(FILES_LAYOUT_KEY));
}

/** Keeps the layout for the next window; a storage that refuses leaves it to this window. */
export function saveFilesLayout(layout: FilesLayout): void {
  writeStored(FILES_LAYOUT_KEY, JSON.stringify({ width: clampWidth(layout.width), shown: layout.shown }));
}
