// The page's keyboard shortcuts. In a terminal, Ctrl with a letter belongs to the remote
// program, so on Linux and Windows the page's own shortcuts add Shift (as terminal
// emulators there do); on macOS they use Command.
export const IS_MAC = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);

export type Action =
  | "new"
  | "connect"
  | "save"
  | "next-tab"
  | "previous-tab"
  | "close-tab"
  | "copy"
  | "paste"
  | "find"
  | "font-bigger"
  | "font-smaller"
  | "font-reset"
  | "toggle-files"
  | "shortcuts"
  | "next-pane"
  | "previous-pane";

interface Key {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  code?: string;
}

/** The page action of a key press, or null when the key belongs to the terminal or a field. */
export function actionOf(e: Key, mac = IS_MAC): Action | null {
  if (e.altKey) return null;
  // F6 leaves the terminal (which takes Tab for completion) for the next part of the page,
  // as desktop programs move between their panes.
  if (e.key === "F6" && !e.ctrlKey && !e.metaKey) return e.shiftKey ? "previous-pane" : "next-pane";
  if (e.ctrlKey && !e.metaKey && e.key === "Tab") return e.shiftKey ? "previous-tab" : "next-tab";
  if (!mac && e.ctrlKey && !e.shiftKey && e.key === "PageDown") return "next-tab";
  if (!mac && e.ctrlKey && !e.shiftKey && e.key === "PageUp") return "previous-tab";
  const mod = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && e.shiftKey && !e.metaKey;
  // Font size keys are taken without Shift on Linux too ("Ctrl+=" has no shell meaning to lose).
  const fontMod = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (fontMod && (e.key === "=" || e.key === "+")) return "font-bigger";
  if (fontMod && (e.key === "-" || e.key === "_")) return "font-smaller";
  if (fontMod && (e.key === "0" || e.key === ")")) return "font-reset";
  if (!mod) return null;
  if (mac && e.shiftKey && (e.key === "]" || e.key === "}")) return "next-tab";
  if (mac && e.shiftKey && (e.key === "[" || e.key === "{")) return "previous-tab";
  if (mac && e.shiftKey) return null;
  switch (e.key.toLowerCase()) {
    case "n":
      return "new";
    case "enter":
      return "connect";
    case "s":
      return "save";
    case "w":
      return "close-tab";
    case "c":
      return "copy";
    case "v":
      return "paste";
    case "f":
      return "find";
    case "b":
      return "toggle-files";
    // Ctrl+Shift+/ types "?" on most layouts; ⌘/ on macOS.
    case "/":
    case "?":
      return "shortcuts";
  }
  return null;
}

/** How a shortcut is written in a tooltip. */
export function shortcutText(letter: string): string {
  return IS_MAC ? `⌘${letter}` : `Ctrl+Shift+${letter}`;
}
