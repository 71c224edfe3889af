#!/usr/bin/env node
// The JSON / YAML page on a generated 10 MB JSON document, in Debian's Chromium against
// the built interface (served with the shell's content security policy):
//   validate  the check after a paste: reading the editor's text, parsing in the worker
//   tree      from the check's result to the tree's rows on the screen
//   format    Shift+Alt+F to the formatted text in the editor (4 spaces)
//   yaml      Shift+Alt+C on the formatted document to the YAML text in the editor
//   longest   the longest main-thread task that began while the worker had a job
//             (Chromium's long-task entries: tasks of 50 ms and more)
// Each run is a fresh page; the figures are the minimum and the median over the runs,
// with the load average before each run.
//
//   node web/bench/json_page_bench.mjs --dist DIR [--runs N] [--megabytes N]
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
const { values } = parseArgs({ options: { dist: { type: "string" }, runs: { type: "string" }, megabytes: { type: "string" } } });
const dist = values.dist ?? process.env.KAVO_WEB_DIST;
if (!dist) {
  console.error("usage: json_page_bench.mjs --dist DIR [--runs N] [--megabytes N]");
  process.exit(2);
}
readFileSync(path.join(dist, "index.html"));
const runs = Number(values.runs ?? 5);
const megabytes = Number(values.megabytes ?? 10);

const site = await startStaticServer(dist, { csp: shellContentSecurityPolicy(path.resolve(here, "../..")) });
const browser = await chromium.launch({ executablePath: process.env.KAVO_CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });

// In the page: orders of an online shop, as an API might answer, on one line.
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

async function measure(page, name, count = 1) {
  const handle = await page.waitForFunction(
    ([n, c]) => {
      const list = performance.getEntriesByName(n, "measure");
      return list.length >= c ? list[c - 1].duration : false;
    },
    [name, count],
    { timeout: 300_000, polling: 50 },
  );
  return handle.jsonValue();
}

async function once() {
  const load = loadavg()[0];
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: "en-US" });
  await context.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask", buffered: true });
  });
  const page = await context.newPage();
  await page.goto(`${site.origin}/?tool=json`);
  const editor = page.getByRole("textbox", { name: "Document" });
  await editor.waitFor();
  await editor.evaluate((el, [source, mb]) => {
    const text = new Function(`return (${source})(${mb})`)();
    const dt = new DataTransfer();
    dt.setData("text/plain", text);
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [generate.toString(), megabytes]);
  const status = page.locator(".jy-status");
  const validate = await measure(page, "kavo-json:check", 2);
  const tree = await measure(page, "kavo-json:tree", 1);
  await status.getByText("Valid JSON").waitFor({ timeout: 300_000 });
  await page.getByRole("radiogroup", { name: "Indent" }).getByRole("radio", { name: "4 spaces" }).click();
  await page.keyboard.press("Shift+Alt+F");
  const format = await measure(page, "kavo-json:format");
  await measure(page, "kavo-json:check", 3);
  await status.getByText("Valid JSON").waitFor({ timeout: 300_000 });
  await page.keyboard.press("Shift+Alt+C");
  const yaml = await measure(page, "kavo-json:convert");
  const longest = await page.evaluate(() => {
    const windows = performance.getEntriesByName("kavo-json:worker", "measure").map((m) => [m.startTime, m.startTime + m.duration]);
    const during = window.__longTasks.filter((t) => windows.some(([a, b]) => t.start >= a && t.start < b));
    return Math.max(0, ...during.map((t) => t.duration));
  });
  await context.close();
  return { load, validate, tree, format, yaml, longest };
}

const results = [];
for (let i = 0; i < runs; i++) {
  const r = await once();
  results.push(r);
  console.log(
    `run ${i + 1}: load ${r.load.toFixed(2)}  validate ${r.validate.toFixed(0)} ms  tree ${r.tree.toFixed(0)} ms  format ${r.format.toFixed(0)} ms  ` +
      `yaml ${r.yaml.toFixed(0)} ms  longest task while the worker ran ${r.longest.toFixed(0)} ms`,
  );
}
const stat = (key) => {
  const v = results.map((r) => r[key]).sort((a, b) => a - b);
  return `min ${v[0].toFixed(0)} ms, median ${v[Math.floor((v.length - 1) / 2)].toFixed(0)} ms`;
};
console.log(`\n${megabytes} MB JSON, ${runs} runs, load average ${results.map((r) => r.load.toFixed(2)).join(" ")}`);
for (const key of ["validate", "tree", "format", "yaml", "longest"]) console.log(`  ${key.padEnd(9)} ${stat(key)}`);
await browser.close();
await site.close();
