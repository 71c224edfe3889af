// Accessibility checks of the page tests: axe-core, the common checker, over a page's
// state, failing on serious and critical findings.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

/** A state with serious or critical findings (a check failure like those of expect.mjs). */
export class AccessibilityFailed extends Error {}

// axe-core, read once. It goes into a page through the debugger's evaluate, which the
// shell's content security policy does not govern, so the page keeps the policy it runs
// under in the window.
let axeSource = null;
const axeScript = () => (axeSource ??= readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8"));

// Runs axe-core over the page's document as it is now and answers its violations
// (rule id, impact, help and the offending nodes). `page` is a Playwright page.
export async function runAxe(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeScript());
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"], iframes: false });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 200), summary: n.failureSummary, impact: n.impact })),
    }));
  });
}

// The looks a state is checked in: both languages, the default light and dark appearance.
export const LOOKS = [
  { lang: "zh-CN", theme: "silver" },
  { lang: "zh-CN", theme: "graphite" },
  { lang: "en-US", theme: "silver" },
  { lang: "en-US", theme: "graphite" },
];
export const ALL_APPEARANCES = ["silver", "seaglass", "coral", "clear", "snow", "graphite", "vermilion", "landscape", "ocean", "forest"];

// Switches the page's language and appearance as another window would: through local
// storage and its event (null removes the key). Pages of the same context follow too.
async function setLook(page, lang, theme) {
  await page.evaluate(
    async ([lang, theme]) => {
      for (const [key, value] of [["kavo.language", lang], ["kavo.theme", theme]]) {
        if (value === null) localStorage.removeItem(key);
        else localStorage.setItem(key, value);
        window.dispatchEvent(new StorageEvent("storage", { key }));
      }
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const root = document.documentElement;
      for (let i = 0; i < 50 && ((lang && root.lang !== lang) || (theme && root.dataset.theme !== theme)); i++) await frame();
      // The re-render and the colours' (reduced) transitions settle.
      await frame();
      await frame();
      await new Promise((r) => setTimeout(r, 400));
    },
    [lang, theme],
  );
}

/**
 * Fails on every serious or critical axe-core finding in the page as it is now, checked in
 * each of `looks` (by default both languages in the light and the dark appearance, and the
 * page is put back in its own look afterwards; null: only as the page is). Call it in each
 * main state of a page (empty, filled, with results, with a dialog open); `state` names the
 * state in the failure. `ScenarioContext.shot` calls it for every screenshot.
 * `page` is a KavoPage or a Playwright page. Minor and moderate findings do not fail.
 */
export async function expectAccessible(page, state, { looks = LOOKS } = {}) {
  const p = page.page ?? page;
  const own = await p.evaluate(() => [localStorage.getItem("kavo.language"), localStorage.getItem("kavo.theme")]);
  const lines = [];
  try {
    for (const { lang, theme } of looks ?? [{ lang: null, theme: null }]) {
      if (looks) await setLook(p, lang, theme);
      const found = (await runAxe(p)).filter((v) => v.impact === "serious" || v.impact === "critical");
      for (const v of found) {
        lines.push(`[${lang ?? "own language"} ${theme ?? "own appearance"}] ${v.id} (${v.impact}): ${v.help}`);
        for (const n of v.nodes.slice(0, 6)) lines.push(`    ${n.target}: ${n.html}\n      ${(n.summary ?? "").replaceAll("\n", "\n      ")}`);
        if (v.nodes.length > 6) lines.push(`    … and ${v.nodes.length - 6} more`);
      }
    }
  } finally {
    if (looks) await setLook(p, ...own);
  }
  if (lines.length) throw new AccessibilityFailed(`accessibility of ${state}: serious or critical rules broken\n  ${lines.join("\n  ")}`);
}
