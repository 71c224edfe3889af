#!/usr/bin/env node
// The JSON / YAML page with a generated 10 MB JSON document, in Debian's Chromium against
// the built interface (served with the shell's content security policy). The native side
// is a small stand-in in the page that answers the file dialog and the file's ranges from
// memory, as the shell would (the "kavo:call" and "kavo:message" events). One run does
// what a user does, one step after the other:
//   open      Ctrl+O, the file read in ranges into the editor
//   paste     the same text pasted over the whole document
//   format    Shift+Alt+F at 4 spaces
//   minify    Shift+Alt+M
//   sort      Shift+Alt+S (keys sorted, 4 spaces)
//   toYaml    Shift+Alt+C on the JSON text
//   toJson    Shift+Alt+C on the YAML text
// A step's time runs from its key (or the paste) until the page is done with it: the new
// text in the editor, checked, and its tree drawn. With each step, the longest main-thread
// task that began in it (Chromium's long-task entries: tasks of 50 ms and more; 0 when
// there was none), and how long the workers had its jobs (an action's, then the check
// of its result, which runs while the page builds the editor's document).
// Each run is a fresh page; per run the figures are printed with the load average before
// it, then the minimum and the median over the runs.
// With --baseline, the same runs are made on a second build (say the main branch's) in
// pairs, alternating which goes first (A B, B A, ...), and the ratios per pair (this build
// over the baseline) are given with their minimum and median.
//
//   node web/bench/json_page_bench.mjs --dist DIR [--baseline DIR] [--runs N] [--megabytes N]
// (scripts/bench.sh json_page_bench passes --dist.)
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS } from "../e2e/lib/harness.mjs";
import { shellContentSecurityPolicy, startStaticServer } from "../e2e/lib/static-server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: { dist: { type: "string" }, baseline: { type: "string" }, runs: { type: "string" }, megabytes: { type: "string" } },
});
const dist = values.dist ?? process.env.KAVO_WEB_DIST;
if (!dist) {
  console.error("usage: json_page_bench.mjs --dist DIR [--baseline DIR] [--runs N] [--megabytes N]");
  process.exit(2);
}
readFileSync(path.join(dist, "index.html"));
const baselineDist = values.baseline ?? null;
if (baselineDist) readFileSync(path.join(baselineDist, "index.html"));
const runs = Number(values.runs ?? (baselineDist ? 8 : 5));
const megabytes = Number(values.megabytes ?? 10);
// A step that takes longer than this is a fault of its own.
const STEP_TIMEOUT = 600_000;

const csp = shellContentSecurityPolicy(path.resolve(here, "../.."));
const site = await startStaticServer(dist, { csp });
const baselineSite = baselineDist ? await startStaticServer(baselineDist, { csp }) : null;
const browser = await chromium.launch({ executablePath: process.env.KAVO_CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });

// Orders of an online shop, as an API might answer, on one line.
function generate(megabytes) {
  const items = [];
  let size = 0;
  for (let i = 0; size < megabytes * 1024 * 1024; i++) {
    const s = JSON.stringify({
      id: 9007199254740993 + i,
      customer: { name: `Customer ${i % 977}`, email: `c${i}@example.test`, vip: i % 7 === 0 },
      total: (i % 1000) + 0.1,
      currency: "EUR",
      items: [{ sku: `SKU-${i % 313}`, qty: (i % 5) + 1, price: 12.5 }, { sku: "GIFT", qty: 1, price: 0 }],
      note: i % 11 === 0 ? null : "deliver after 18:00",
    });
    items.push(s);
    size += s.length + 1;
  }
  return `{"orders":[${items.join(",")}]}`;
}

const PATH = "/bench/orders.json";
const text = generate(megabytes);
const bytes = Buffer.from(text);

const STEPS = ["open", "paste", "format", "minify", "sort", "toYaml", "toJson"];

async function once(site) {
  const load = loadavg()[0];
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: "en-US" });
  await context.exposeFunction("__benchRange", (offset, length) =>
    JSON.stringify({ data: bytes.subarray(offset, offset + length).toString("base64"), size: bytes.length }),
  );
  await context.exposeFunction("__benchText", () => text);
  await context.addInitScript((path) => {
    localStorage.setItem("kavo.language", "en-US");
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask", buffered: true });
    const answers = {
      "dialog.open_files": () => JSON.stringify([path]),
      "fs.read_file_range": (args) => window.__benchRange(args.offset, args.length),
    };
    document.addEventListener("kavo:hello", () => document.documentElement.setAttribute("data-kavo-shell", "gtk"), true);
    const reply = (id, value) =>
      document.dispatchEvent(new CustomEvent("kavo:message", { detail: `{"kind":"reply","id":${id},"ok":true,"value":${value}}` }));
    // A long message (the kept document's save, or a part of it) is not parsed: the shell
    // hands it to the native side as it stands. Its start names the call; reading its end copies it
    // whole, as that hand-over does.
    document.addEventListener(
      "kavo:call",
      async (event) => {
        const detail = event.detail;
        if (detail.length > 65536) {
          const id = Number(/^\{"id":(\d+)/.exec(detail)[1]);
          const known = /"cmd":"save_json_tool_document(_part)?"/.test(detail.slice(0, 200)) && detail.endsWith("}}");
          if (!known) window.__badCall = detail.slice(0, 200);
          reply(id, "null");
          return;
        }
        const { id, cmd, args } = JSON.parse(detail);
        reply(id, answers[cmd] ? await answers[cmd](args) : "null");
      },
      true,
    );
  }, PATH);
  const page = await context.newPage();
  await page.goto(`${site.origin}/?tool=json`);
  const editor = page.getByRole("textbox", { name: "Document" });
  await editor.waitFor();
  await page.getByRole("radiogroup", { name: "Indent" }).getByRole("radio", { name: "4 spaces" }).click();

  // The page's measures of checks and trees drawn so far; a step is done with the first
  // tree drawn after the check that follows it.
  const counts = () =>
    page.evaluate(() => ({ check: performance.getEntriesByName("kavo-json:check").length, tree: performance.getEntriesByName("kavo-json:tree").length }));
  const step = async (act) => {
    await page.waitForTimeout(1000);
    const before = await counts();
    const from = await page.evaluate(() => performance.now());
    await act();
    const done = await page.waitForFunction(
      ([check, tree]) => {
        const checks = performance.getEntriesByName("kavo-json:check");
        const trees = performance.getEntriesByName("kavo-json:tree");
        if (checks.length <= check || trees.length <= tree) return false;
        const t = trees[tree];
        return t.startTime + t.duration;
      },
      [before.check, before.tree],
      { timeout: STEP_TIMEOUT, polling: 50 },
    );
    const end = await done.jsonValue();
    const longest = await page.evaluate(
      ([from, end]) => Math.max(0, ...window.__longTasks.filter((t) => t.start >= from && t.start < end).map((t) => t.duration)),
      [from, end],
    );
    // The time the workers had jobs in this step (the action's, then the check's): what
    // is left of the step is the page's own.
    const workers = await page.evaluate(
      ([from, end]) => performance.getEntriesByName("kavo-json:worker").filter((m) => m.startTime >= from && m.startTime < end).map((m) => m.duration),
      [from, end],
    );
    return { ms: end - from, longest, workers };
  };

  const r = { load };
  r.open = await step(() => page.keyboard.press("Control+o"));
  // The clipboard's text is made before the paste, as a real clipboard holds it before.
  await editor.click();
  await page.keyboard.press("Control+a");
  await page.evaluate(async () => {
    window.__clipboard = new DataTransfer();
    window.__clipboard.setData("text/plain", await window.__benchText());
  });
  r.paste = await step(() =>
    editor.evaluate((el) => el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: window.__clipboard, bubbles: true, cancelable: true }))),
  );
  r.format = await step(() => page.keyboard.press("Shift+Alt+F"));
  r.minify = await step(() => page.keyboard.press("Shift+Alt+M"));
  r.sort = await step(() => page.keyboard.press("Shift+Alt+S"));
  r.toYaml = await step(() => page.keyboard.press("Shift+Alt+C"));
  await page.locator(".jy-status").getByText("Valid YAML").waitFor({ timeout: STEP_TIMEOUT });
  r.toJson = await step(() => page.keyboard.press("Shift+Alt+C"));
  await page.locator(".jy-status").getByText("Valid JSON").waitFor({ timeout: STEP_TIMEOUT });
  await context.close();
  return r;
}

const line = (label, r) =>
  `${label}: load ${r.load.toFixed(2)}  ` +
  STEPS.map((s) => `${s} ${r[s].ms.toFixed(0)} ms (task ${r[s].longest.toFixed(0)}, workers ${r[s].workers.map((w) => w.toFixed(0)).join("+") || 0})`).join("  ");
const stat = (values, unit = " ms") => {
  const v = [...values].sort((a, b) => a - b);
  const digits = unit ? 0 : 2;
  return `min ${v[0].toFixed(digits)}${unit}, median ${v[Math.floor((v.length - 1) / 2)].toFixed(digits)}${unit}`;
};

const results = [];
const baseline = [];
for (let i = 0; i < runs; i++) {
  if (!baselineSite) {
    const r = await once(site);
    results.push(r);
    console.log(line(`run ${i + 1}`, r));
    continue;
  }
  // A B, then B A: neither build always runs first.
  for (const which of i % 2 === 0 ? ["this", "baseline"] : ["baseline", "this"]) {
    const r = await once(which === "this" ? site : baselineSite);
    (which === "this" ? results : baseline).push(r);
    console.log(line(`pair ${i + 1} ${which.padEnd(8)}`, r));
  }
}
const loads = (list) => list.map((r) => r.load.toFixed(2)).join(" ");
console.log(
  `\n${megabytes} MB JSON (${(bytes.length / 1e6).toFixed(1)} MB), ${runs} ${baselineSite ? "pairs" : "runs"}, ` +
    `load average ${loads(results)}${baselineSite ? ` (baseline ${loads(baseline)})` : ""}`,
);
for (const s of STEPS) {
  for (const [key, label] of [
    ["ms", s],
    ["longest", `${s} task`],
  ]) {
    const mine = `  ${label.padEnd(12)} ${stat(results.map((r) => r[s][key]))}`;
    if (!baselineSite) console.log(mine);
    else {
      // A ratio needs a figure on both sides: a step without a long task counts as 50 ms
      // (the shortest task the browser reports).
      const floor = (v) => (key === "longest" ? Math.max(50, v) : v);
      const ratios = results.map((r, i) => floor(r[s][key]) / floor(baseline[i][s][key]));
      console.log(`${mine}; baseline ${stat(baseline.map((r) => r[s][key]))}; ratio this/baseline ${stat(ratios, "")}`);
    }
  }
}
await browser.close();
await site.close();
await baselineSite?.close();
