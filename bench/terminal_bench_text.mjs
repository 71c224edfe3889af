// What the terminal benchmarks share with the pages they drive. The text they `cat`:
// lines of 76 Base64 characters drawn from an xorshift stream, each ended by "\n", cut at
// `total` bytes; with `crlf` each "\n" as "\r\n", as the pty sends it. The same function
// writes the file (in Node) and makes the bytes written straight into xterm.js (in the
// page, from its source text), so it must stay self-contained.
export function benchText(total, crlf) {
  const codes = new TextEncoder().encode("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  const out = new Uint8Array(total + (crlf ? Math.ceil(total / 77) : 0));
  let x = 2463534242;
  let at = 0;
  for (let n = 0; n < total; n++) {
    if (n % 77 === 76) {
      if (crlf) out[at++] = 13;
      out[at++] = 10;
      continue;
    }
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[at++] = codes[(x >>> 26) & 63];
  }
  return out.subarray(0, at);
}

// The name of that file in the test account's home folder.
export const BENCH_FILE = "kavo-page-bench.txt";

// xterm.js's own rules (its cells' box and line metrics, its colours) come in <style>
// elements, which the page's policy refuses, and a page without that policy applies. For
// xterm.js alone they are applied as constructed sheets, as the page applies its copy,
// and kept current as xterm.js rewrites them: bare inline text in the page's colour would
// be less work than the page does. Call after `open`; answers the function that takes
// them away again. Self-contained, like benchText.
export function adoptXtermRules(host) {
  const sheets = new Map();
  const mine = () => [...sheets.values()];
  const adopt = () => {
    for (const el of host.querySelectorAll("style")) {
      if (!sheets.has(el)) sheets.set(el, new CSSStyleSheet());
      sheets.get(el).replaceSync(el.textContent);
    }
    document.adoptedStyleSheets = [...document.adoptedStyleSheets.filter((s) => !mine().includes(s)), ...mine()];
  };
  adopt();
  const rewrites = new MutationObserver(adopt);
  for (const el of sheets.keys()) rewrites.observe(el, { subtree: true, childList: true, characterData: true });
  return () => {
    rewrites.disconnect();
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => !mine().includes(s));
  };
}
