#!/usr/bin/env node
// The Markdown page opening a generated 10 MB document, in Debian's Chromium against the
// built interface (served with the shell's content security policy). The native side is a
// small stand-in in the page that answers the Markdown commands from memory: the file is
// the one listed as open, and the page reads it at start as it does in the window (whole,
// or in ranges). The stand-in takes the shell's place in the page (the "kavo:call" and
// "kavo:message" events): the page makes each call's message and reads each answer as in
// the window, the answers are made outside the page and come into it as script, as the
// shell's do, and a call's message is copied once, as the shell's hand-over to the native
// side copies it.
//   editor     from the navigation to the document's first line in the editor
//   preview    from the navigation to the first rendered block in the preview
//   keystroke  from a key's keydown to the frame after the editor showed it, over
//              bursts of typed keys (10 keys 120 ms apart, then a pause of 1.5 s in which
//              the page takes the text and renders the preview again, three times)
//   longest    the longest main-thread task (Chromium's long-task entries, 50 ms and more)
//              while typing, and over the whole run from the navigation
//   save       Ctrl+S after the typing: from the key to the page saying it saved, and the
//              longest task from the key to a second after the write
//   check      the file changed outside (a line put before it): the longest task from the
//              window taking focus (which checks the file) to the page offering to reload
//   reload     "Reload": from the click to the editor showing the changed file, and the
//              longest task from the click to two seconds after
// Each run is a fresh page; per run the figures are printed with the load average before
// it, then the minimum and the median over the runs.
// With --baseline, the same runs are made on a second build (say the main branch's) in
// pairs, alternating which goes first (A B, B A, ...), and the ratios per pair (this build
// over the baseline) are given with their minimum and median.
//
//   node web/bench/markdown_page_bench.mjs --dist DIR [--baseline DIR] [--runs N] [--megabytes N]
// (scripts/bench.sh markdown_page_bench passes --dist.)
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
  console.error("usage: markdown_page_bench.mjs --dist DIR [--runs N] [--megabytes N]");
  process.exit(2);
}
readFileSync(path.join(dist, "index.html"));
const baselineDist = values.baseline ?? null;
if (baselineDist) readFileSync(path.join(baselineDist, "index.html"));
const runs = Number(values.runs ?? (baselineDist ? 8 : 5));
const megabytes = Number(values.megabytes ?? 10);
const BURSTS = 3;
const KEYS_PER_BURST = 10;

const csp = shellContentSecurityPolicy(path.resolve(here, "../.."));
const site = await startStaticServer(dist, { csp });
const baselineSite = baselineDist ? await startStaticServer(baselineDist, { csp }) : null;
const browser = await chromium.launch({ executablePath: process.env.KAVO_CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });

// Release notes of a long-lived project: headings, paragraphs in English and Chinese,
// lists, tables, code and links, the mix a real long document has.
function generate(megabytes) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < megabytes * 1024 * 1024; i++) {
    const s =
      `## Release ${i} 版本 ${i}\n\n` +
      `This release fixes **${i % 17} issues** in the *storage* layer, see [the notes](notes-${i % 50}.md) and \`config.toml\`. ` +
      `本版本修复了同步引擎中的若干问题，并改进了大文件的处理速度。 Users upgrading from ${i - 1} need no migration.\n\n` +
      `- Faster start-up on cold caches\n- Safer writes: files are replaced in one step\n  - nested detail ${i}\n\n` +
      `| Area | Change |\n|---|---|\n| Sync | ${i % 3 ? "faster" : "safer"} |\n| UI | ~~old~~ new |\n\n` +
      "```ts\n" + `export const release = ${i};\n` + "```\n\n" +
      `> Note ${i}: 升级前请备份数据。\n\n`;
    parts.push(s);
    size += s.length;
  }
  return parts.join("");
}

const PATH = "/bench/release-notes.md";
const text = generate(megabytes);
// What the typing below adds at the document's end, and the line put before the file
// by the outside change.
const TYPED = ("\n" + "x".repeat(KEYS_PER_BURST - 1)).repeat(BURSTS);
const OUTSIDE = "## Changed outside\n\n";

/** The page's time at the first frame in which the editor's text starts with `start`. */
async function editorShows(page, start) {
  const shown = await page.waitForFunction(
    (start) => {
      const content = document.querySelector(".md-editor")?.shadowRoot?.querySelector(".cm-content");
      return content?.textContent?.startsWith(start) ? performance.now() : false;
    },
    start,
    { timeout: 300_000, polling: "raf" },
  );
  return shown.jsonValue();
}

async function once(site) {
  const load = loadavg()[0];
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: "en-US" });
  // The file as it is now: as opened, as saved (the typed keys at its end), as changed outside.
  let bytes = Buffer.from(text);
  await context.exposeFunction("__benchText", () => JSON.stringify(bytes.toString()));
  // A range of the file's bytes, as the shell answers it (Base64 and the file's size).
  await context.exposeFunction("__benchRange", (offset, length) =>
    JSON.stringify({ data: bytes.subarray(offset, offset + length).toString("base64"), size: bytes.length }),
  );
  await context.exposeFunction("__benchSaved", () => {
    bytes = Buffer.from(text + TYPED);
  });
  await context.exposeFunction("__benchChange", () => {
    bytes = Buffer.from(OUTSIDE + text + TYPED);
  });
  await context.addInitScript(
    ([path, typedTail]) => {
      localStorage.setItem("kavo.language", "en-US");
      localStorage.setItem("kavo.markdown.view", "split");
      localStorage.setItem("kavo.markdown.current", JSON.stringify({ path }));
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: "longtask", buffered: true });
      // The first block in the preview.
      new MutationObserver((_, observer) => {
        if (document.querySelector(".md-preview .md-block")) {
          window.__firstPreview = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
      // The native side: the Markdown commands, answered from memory. Answers are JSON
      // texts, as the shell's messages are.
      const answers = {
        list_markdown_drafts: () => "[]",
        list_markdown_open_files: () => JSON.stringify([path]),
        remember_markdown_open_file: () => "null",
        markdown_list_folder: () => JSON.stringify([path]),
        "fs.read_text_file": () => window.__benchText(),
        "fs.read_file_range": (args) => window.__benchRange(args.offset, args.length),
      };
      // The shell's part in the page: it marks the page as the shell's and takes the
      // calls. A long message (a save) is not parsed: its start names the call, its end
      // must hold the typed keys, and reading that end copies it whole, as handing it to
      // the native side does.
      document.addEventListener("kavo:hello", () => document.documentElement.setAttribute("data-kavo-shell", "gtk"), true);
      const reply = (id, value) =>
        document.dispatchEvent(new CustomEvent("kavo:message", { detail: `{"kind":"reply","id":${id},"ok":true,"value":${value}}` }));
      document.addEventListener(
        "kavo:call",
        async (event) => {
          const detail = event.detail;
          if (detail.length > 65536) {
            const id = Number(/^\{"id":(\d+)/.exec(detail)[1]);
            const command = /"cmd":"([^"]*)"/.exec(detail.slice(0, 200))[1];
            const written = command === "markdown_write_file" && detail.endsWith(typedTail);
            if (written) {
              await window.__benchSaved();
              window.__saved = performance.now();
            } else window.__badWrite = command;
            reply(id, String(written));
            return;
          }
          const { id, cmd, args } = JSON.parse(detail);
          reply(id, answers[cmd] ? await answers[cmd](args) : "null");
        },
        true,
      );
    },
    [PATH, JSON.stringify(TYPED).slice(1, -1) + '","overwrite":false}}'],
  );
  const page = await context.newPage();
  await page.goto(`${site.origin}/?tool=markdown`);
  const editor = page.getByRole("textbox", { name: "Markdown text" });
  await editor.waitFor();
  // The document's first line in the editor.
  const editorMs = await editorShows(page, "## Release 0");
  const previewMs = await (await page.waitForFunction(() => window.__firstPreview ?? false, null, { timeout: 300_000, polling: 50 })).jsonValue();

  // Typing at the end of the document.
  await editor.click();
  await page.keyboard.press("Control+End");
  await page.waitForTimeout(1000);
  await page.evaluate(() => {
    const content = document.querySelector(".md-editor").shadowRoot.querySelector(".cm-content");
    window.__latencies = [];
    window.__typingFrom = performance.now();
    let changed = false;
    new MutationObserver(() => (changed = true)).observe(content, { childList: true, subtree: true, characterData: true });
    document.addEventListener(
      "keydown",
      (e) => {
        const start = e.timeStamp;
        changed = false;
        // The frame after the editor's DOM has the key: rAF runs before the paint, the
        // timeout after it.
        const wait = () =>
          requestAnimationFrame(() =>
            setTimeout(() => {
              if (!changed) return wait();
              window.__latencies.push(performance.now() - start);
            }),
          );
        wait();
      },
      true,
    );
  });
  for (let b = 0; b < BURSTS; b++) {
    for (let k = 0; k < KEYS_PER_BURST; k++) {
      await page.keyboard.press(k === 0 ? "Enter" : "x");
      await page.waitForTimeout(120);
    }
    await page.waitForTimeout(1500);
  }
  await page.waitForFunction((n) => window.__latencies.length >= n, BURSTS * KEYS_PER_BURST, { timeout: 60_000 });
  const typing = await page.evaluate(() => {
    const during = window.__longTasks.filter((t) => t.start >= window.__typingFrom);
    return {
      latencies: window.__latencies,
      longestTyping: Math.max(0, ...during.map((t) => t.duration)),
      saveFrom: performance.now(),
    };
  });
  // Saving: the write, then the page's answer to it.
  await page.keyboard.press("Control+s");
  await page.getByText("Saved release-notes.md").first().waitFor({ timeout: 120_000 });
  const saveMs = await page.evaluate((from) => performance.now() - from, typing.saveFrom);
  if (await page.evaluate(() => window.__badWrite ?? null)) throw new Error("the save did not write the typed text");
  await page.waitForTimeout(1000);
  // The file changed outside; the window takes focus again, which checks it.
  await page.evaluate(() => window.__benchChange());
  const checkFrom = await page.evaluate(() => {
    window.dispatchEvent(new Event("focus"));
    return performance.now();
  });
  const reloadButton = page.getByRole("button", { name: "Reload", exact: true });
  await reloadButton.waitFor({ timeout: 120_000 });
  const reloadFrom = await page.evaluate(() => performance.now());
  await reloadButton.click();
  const reloadMs = (await editorShows(page, OUTSIDE.trim())) - reloadFrom;
  await page.waitForTimeout(2000);
  const r = await page.evaluate(
    ([saveFrom, checkFrom, reloadFrom]) => {
      const longest = (from, to) => Math.max(0, ...window.__longTasks.filter((t) => t.start >= from && t.start < to).map((t) => t.duration));
      return {
        longestSave: longest(saveFrom, checkFrom),
        longestCheck: longest(checkFrom, reloadFrom),
        longestReload: longest(reloadFrom, Infinity),
        longest: longest(0, Infinity),
      };
    },
    [typing.saveFrom, checkFrom, reloadFrom],
  );
  await context.close();
  const sorted = [...typing.latencies].sort((a, b) => a - b);
  return {
    load,
    editor: editorMs,
    preview: previewMs,
    keyMedian: sorted[Math.floor((sorted.length - 1) / 2)],
    keyMax: sorted.at(-1),
    longestTyping: typing.longestTyping,
    save: saveMs,
    longestSave: r.longestSave,
    longestCheck: r.longestCheck,
    reload: reloadMs,
    longestReload: r.longestReload,
    longest: r.longest,
  };
}

const KEYS = ["editor", "preview", "keyMedian", "keyMax", "longestTyping", "save", "longestSave", "longestCheck", "reload", "longestReload", "longest"];
const line = (label, r) =>
  `${label}: load ${r.load.toFixed(2)}  editor ${r.editor.toFixed(0)} ms  preview ${r.preview.toFixed(0)} ms  ` +
  `keystroke median ${r.keyMedian.toFixed(1)} ms max ${r.keyMax.toFixed(1)} ms  ` +
  `longest task while typing ${r.longestTyping.toFixed(0)} ms  save ${r.save.toFixed(0)} ms (longest task ${r.longestSave.toFixed(0)} ms)  ` +
  `check ${r.longestCheck.toFixed(0)} ms  reload ${r.reload.toFixed(0)} ms (longest task ${r.longestReload.toFixed(0)} ms)  over the run ${r.longest.toFixed(0)} ms`;
const stat = (values, unit = " ms") => {
  const v = [...values].sort((a, b) => a - b);
  const digits = unit ? 1 : 2;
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
  `\n${megabytes} MB Markdown (${(text.length / 1e6).toFixed(1)} M characters), ${runs} ${baselineSite ? "pairs" : "runs"}, ${BURSTS * KEYS_PER_BURST} keys each, ` +
    `load average ${loads(results)}${baselineSite ? ` (baseline ${loads(baseline)})` : ""}`,
);
for (const key of KEYS) {
  const mine = `  ${key.padEnd(14)} ${stat(results.map((r) => r[key]))}`;
  if (!baselineSite) console.log(mine);
  else {
    // A ratio needs a figure on both sides: runs without a long task count as 50 ms (the
    // shortest task the browser reports).
    const floor = (v) => (key.startsWith("longest") ? Math.max(50, v) : v);
    const ratios = results.map((r, i) => floor(r[key]) / floor(baseline[i][key]));
    console.log(`${mine}; baseline ${stat(baseline.map((r) => r[key]))}; ratio this/baseline ${stat(ratios, "")}`);
  }
}
await browser.close();
await site.close();
await baselineSite?.close();
