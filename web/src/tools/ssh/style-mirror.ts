// xterm.js sizes and colours its rows with <style> elements of its own, and colours a
// cell of a 24-bit colour with a style attribute; the window's content security policy
// (style-src 'self') refuses both, and says so in the console each time (a <style> is
// checked, and reported, even when its type is not CSS). Here the <style> elements xterm
// makes while it opens are hidden elements of a tag no browser reads as CSS, a constructed
// style sheet carries each one's rules, and a span's style attribute is written through
// the CSS object model; the policy allows both, so it stays as strict as it is for the
// rest of the window.

// What xterm gets for a <style>: it only sets the text, adds and removes the element.
const RULES_TAG = "x-terminal-rules";

/**
 * Runs `open` (xterm's `Terminal.open`) with every <style> element asked for meanwhile
 * made an inert rules element; `mirrorStyles` gives their rules to the document.
 */
export function withInertStyles<T>(open: () => T): T {
  const create = document.createElement;
  document.createElement = function (this: Document, tag: string, options?: ElementCreationOptions) {
    if (tag.toLowerCase() !== "style") return create.call(this, tag, options);
    const el = create.call(this, RULES_TAG);
    el.hidden = true;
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

/**
 * Mirrors the rules of every rules element under `root` into a constructed style sheet.
 * Only the rules elements' own text and the child lists of `root` and of their parents
 * are watched, never the whole subtree: the rows are rebuilt at every frame of output and
 * xterm rewrites its measuring element's text again and again, and a record of each
 * change would cost the terminal's busiest path. xterm puts every <style> it makes next
 * to the others, in its screen element.
 */
export function mirrorStyles(root: HTMLElement): () => void {
  const sheets = new Map<Element, CSSStyleSheet>();
  let watched: Element[] = [];
  const watch = (present: Set<Element>) => {
    const parents = new Set<Element>([root]);
    for (const el of present) if (el.parentElement) parents.add(el.parentElement);
    const next = [...parents, ...present];
    if (next.length === watched.length && next.every((el, i) => el === watched[i])) return;
    observer.disconnect();
    for (const el of parents) observer.observe(el, { childList: true });
    for (const el of present) observer.observe(el, { subtree: true, childList: true, characterData: true });
    watched = next;
  };
  const sync = () => {
    const present = new Set(root.querySelectorAll(`style, ${RULES_TAG}`));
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
    watch(present);
  };
  const observer = new MutationObserver(sync);
  sync();
  return () => {
    observer.disconnect();
    const mine = new Set(sheets.values());
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => !mine.has(s));
    sheets.clear();
  };
}
