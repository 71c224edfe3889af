// Every tool page at the smallest window the shell allows (720×520) and at 800×600, in
// Chinese and in English: nothing scrolls sideways, and no control of a toolbar is pushed
// out of the window or cut by its bar. The database page is seen with a query tab open,
// where its Run button lives.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, eventually, hidden, visible } from "../lib/expect.mjs";

const TOOLS = ["tool-markdown", "tool-api", "tool-database", "tool-network", "tool-ssh", "tool-json", "tool-developer"];
const SIZES = [
  { width: 720, height: 520 },
  { width: 800, height: 600 },
];
const LANGS = ["zh-CN", "en-US"];

// A query tab on a small SQLite file, so the database page shows its editor and Run.
function seedDatabase(t, kp) {
  const file = path.join(t.tempDir("kavo-sqlite-"), "small.db");
  execFileSync("sqlite3", [file, "create table t (id integer primary key, name text); insert into t values (1, 'one');"]);
  const dir = path.join(kp.dataDir, "database");
  mkdirSync(dir, { recursive: true });
  const connection = { id: "c1", name: "small", engine: "sqlite", group: "", color: "blue", host: "", port: null, user: "", database: "", path: file, ssl: null, remember_password: true };
  writeFileSync(path.join(dir, "connections.json"), JSON.stringify({ version: 1, connections: [connection] }));
  writeFileSync(path.join(dir, "tabs.json"), JSON.stringify([{ id: "t1", title: "Q", connectionId: "c1", sql: "select * from t;", active: true }]));
}

// What does not fit: the page's sideways overflow, and each visible button or field that
// lies outside the window or outside an ancestor that clips it (one that scrolls on
// purpose, like a tab strip or a table, is left alone).
function misfits() {
  const out = [];
  const root = document.scrollingElement;
  if (root.scrollWidth > root.clientWidth + 1) out.push(`the page scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
  const controls = document.querySelectorAll("button, input:not([type=hidden]), select, [role=button], [role=tab], [role=switch]");
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || el.closest("[hidden], dialog:not([open]), .visually-hidden, .xterm")) continue;
    const name = el.getAttribute("aria-label") || el.textContent?.trim() || el.getAttribute("title") || el.tagName;
    let clippedBy = null;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (/(auto|scroll)/.test(s.overflowX + s.overflowY)) break;
      if (s.overflowX === "hidden" || s.overflowY === "hidden" || s.overflowX === "clip" || s.overflowY === "clip") {
        const b = a.getBoundingClientRect();
        if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) clippedBy = a.className || a.tagName;
        if (clippedBy) break;
      }
    }
    if (r.right > innerWidth + 1 || r.left < -1) out.push(`${name}: outside the window (${Math.round(r.left)}–${Math.round(r.right)})`);
    else if (clippedBy) out.push(`${name}: cut by ${clippedBy}`);
  }
  return out;
}

export default LANGS.flatMap((lang) =>
  SIZES.map((size) => ({
    name: `${lang} at ${size.width}×${size.height}: every tool page fits, nothing scrolls sideways or is cut`,
    async run(t) {
      const context = await t.newContext({ locale: lang, viewport: size, storage: { "kavo.language": lang } });
      const found = [];
      for (const window of TOOLS) {
        const kp = await t.openPage({ window, context, beforeLoad: window === "tool-database" ? (kp) => seedDatabase(t, kp) : undefined });
        const { page } = kp;
        // A narrow bar may leave out the tool's name (the window's title says it): wait for the bar.
        await visible(page.locator(".tool-toolbar").first());
        await hidden(page.locator(".tool-loading"));
        if (window === "tool-database") await visible(page.getByRole("textbox", { name: lang === "en-US" ? "SQL editor" : "SQL 编辑器" }));
        // Layout settles after the fonts and the first resize observers.
        await page.waitForTimeout(300);
        await eventually(async () => (await page.evaluate(misfits)).length === 0, { timeout: 3000, message: "layout settles" }).catch(() => {});
        for (const m of await page.evaluate(misfits)) found.push(`${window}: ${m}`);
        await t.shot(kp, `min-size/${lang}-${size.width}x${size.height}-${window.replace("tool-", "")}`);
        await page.close();
      }
      check(found.length === 0, `everything fits:\n  ${found.join("\n  ")}`);
    },
  })),
);
