import { runAxe } from "./harness.mjs";

// Small waiting checks for scenarios: pages change in their own time, so every check
// polls until it holds or its deadline passes, then fails with what it last saw.
export const TIMEOUT = Number(process.env.KAVO_E2E_TIMEOUT_MS || 15000);

export class CheckFailed extends Error {}

// Polls `probe` until it returns a truthy value (answered) or the deadline passes.
export async function eventually(probe, { timeout = TIMEOUT, interval = 50, message = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new CheckFailed(`${message} did not hold within ${timeout} ms (last: ${seen})`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

const describe = (locator) => locator.toString();

export async function visible(locator, { timeout = TIMEOUT } = {}) {
  try {
    await locator.first().waitFor({ state: "visible", timeout });
  } catch {
    throw new CheckFailed(`not visible within ${timeout} ms: ${describe(locator)}`);
  }
  return locator;
}

export async function hidden(locator, { timeout = TIMEOUT } = {}) {
  try {
    await locator.first().waitFor({ state: "hidden", timeout });
  } catch {
    throw new CheckFailed(`still visible after ${timeout} ms: ${describe(locator)}`);
  }
}

const matches = (text, want) => (want instanceof RegExp ? want.test(text) : text.includes(want));

// The element's visible text contains `want` (a text or a RegExp).
export async function hasText(locator, want, { timeout = TIMEOUT } = {}) {
  let last = "";
  try {
    await eventually(async () => matches((last = await locator.first().innerText({ timeout: 500 })), want), { timeout });
  } catch {
    throw new CheckFailed(`${describe(locator)} did not show ${want} within ${timeout} ms (it showed ${JSON.stringify(last)})`);
  }
}

// Some text on the page (anywhere) equal to or containing `want`.
export async function seeText(page, want, options) {
  return visible(page.getByText(want, { exact: false }), options);
}

export function check(condition, message) {
  if (!condition) throw new CheckFailed(message);
}

export function equal(actual, expected, message = "values differ") {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new CheckFailed(`${message}: got ${a}, want ${e}`);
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
      await frame();
      await frame();
    },
    [lang, theme],
  );
}

/**
 * Fails on every serious or critical axe-core finding in the page as it is now, checked in
 * each of `looks` (by default both languages in the light and the dark appearance; the page
 * is put back in its own look afterwards). Call it in each main state of a page (empty,
 * filled, with results, with a dialog open); `state` names the state in the failure.
 * `page` is a KavoPage or a Playwright page. Minor and moderate findings do not fail.
 */
export async function expectAccessible(page, state, { looks = LOOKS } = {}) {
  const p = page.page ?? page;
  const own = await p.evaluate(() => [localStorage.getItem("kavo.language"), localStorage.getItem("kavo.theme")]);
  const lines = [];
  try {
    for (const { lang, theme } of looks) {
      await setLook(p, lang, theme);
      const found = (await runAxe(p)).filter((v) => v.impact === "serious" || v.impact === "critical");
      for (const v of found) {
        lines.push(`[${lang} ${theme}] ${v.id} (${v.impact}): ${v.help}`);
        for (const n of v.nodes.slice(0, 6)) lines.push(`    ${n.target}: ${n.html}\n      ${(n.summary ?? "").replaceAll("\n", "\n      ")}`);
        if (v.nodes.length > 6) lines.push(`    … and ${v.nodes.length - 6} more`);
      }
    }
  } finally {
    await setLook(p, ...own);
  }
  if (lines.length) throw new CheckFailed(`accessibility of ${state}: serious or critical rules broken\n  ${lines.join("\n  ")}`);
}
