// xterm.js sizes and colours its rows with <style> elements of its own, which the
// window's content security policy (style-src 'self') does not apply. This keeps a
// constructed style sheet with the same rules for each of them, which the policy allows.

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
