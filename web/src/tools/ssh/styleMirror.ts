// xterm.js sizes and colours its rows with <style> elements of its own, and colours a
// cell of a 24-bit colour with a style attribute; the window's content security policy
// (style-src 'self') refuses both, and says so in the console each time. Here the
// <style> elements xterm makes while it opens are inert (a type no browser parses) and a
// constructed style sheet carries each one's rules, and a span's style attribute is
// written through the CSS object model; the policy allows both, so it stays as strict
// as it is for the rest of the window.

// The type that keeps a <style> element's text from being parsed.
const INERT_STYLE = "text/x-terminal-rules";

/**
 * Runs `open` (xterm's `Terminal.open`) with every <style> element created meanwhile made
 * inert; `mirrorStyles` gives their rules to the document.
 */
export function withInertStyles<T>(open: () => T): T {
  const create = document.createElement;
  document.createElement = function (this: Document, tag: string, options?: ElementCreationOptions) {
    const el = create.call(this, tag, options);
    if (el instanceof HTMLStyleElement) el.type = INERT_STYLE;
    return el;
  } as typeof document.createElement;
  try {
    return open();
  } finally {
    document.createElement = create;
  }
}

let spanStylesRouted = false;

/**
 * Makes `span.setAttribute("style", text)` set the span's style through the CSS object
 * model (the same declarations, which the policy allows). Only xterm's cells write style
 * attributes in this window; Preact sets styles through the object model already.
 */
export function routeSpanStyleAttributes(): void {
  if (spanStylesRouted) return;
  spanStylesRouted = true;
  const set = Element.prototype.setAttribute;
  HTMLSpanElement.prototype.setAttribute = function (this: HTMLSpanElement, name: string, value: string) {
    if (name.toLowerCase() === "style") this.style.cssText = value;
    else set.call(this, name, value);
  };
}

/** Mirrors the rules of every <style> element under `root` into a constructed style sheet. */
export function mirrorStyles(root: HTMLElement): () => void {
  const sheets = new Map<HTMLStyleElement, CSSStyleSheet>();
  const sync = () => {
    const present = new Set(root.querySelectorAll("style"));
    for (const [el, sheet] of sheets) {
      if (!present.has(el)) {
        sheets.delete(el);
        document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
      }
    }
    for (const el of present) {
      let sheet = sheets.get(el);
      if (!sheet) {
        sheet = new CSSStyleSheet();
        sheets.set(el, sheet);
        document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      }
      const text = el.textContent ?? "";
      if ((sheet as CSSStyleSheet & { kavoText?: string }).kavoText !== text) {
        sheet.replaceSync(text);
        (sheet as CSSStyleSheet & { kavoText?: string }).kavoText = text;
      }
    }
  };
  const observer = new MutationObserver(sync);
  observer.observe(root, { subtree: true, childList: true, characterData: true });
  sync();
  return () => {
    observer.disconnect();
    const mine = new Set(sheets.values());
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => !mine.has(s));
    sheets.clear();
  };
}
