#!/usr/bin/env node
// SHA-256 of a 1 GiB file through the developer toolkit page, against `sha256sum` on the
// same file. The page runs in headless Chromium on the built interface, relayed to a real
// kavo-invoke (the page harness of web/e2e), and hashes as a user does: the file chosen
// through the dialog, read by the shell in 4 MiB pieces, hashed in the page's worker.
//
//   developer_hash_bench [--pairs N] [--size-mib N]     (scripts/bench.sh developer_hash_bench)
//
// Runs are paired and alternate (page, sha256sum, sha256sum, page, ...); each pair gives
// the ratio of the page's speed to sha256sum's. Both read the file from the page cache
// (it is read once before the first pair). Reported: each side's MiB/s, min and median of
// the ratios, the load average beside each figure, and the peak resident memory of the
// page's renderer (worker included) and of kavo-invoke while the page hashes, beside
// their size before the first run.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    dist: { type: "string" },
    invoke: { type: "string" },
    "account-server": { type: "string" },
    pairs: { type: "string", default: "8" },
    "size-mib": { type: "string", default: "1024" },
  },
});
const pairs = Math.max(1, Number(values.pairs));
const sizeMiB = Number(values["size-mib"]);
const { Harness } = await import(path.join(here, "../web/e2e/lib/harness.mjs"));

const work = mkdtempSync(path.join(tmpdir(), "kavo-hash-bench-"));
const file = path.join(work, "data.bin");
execFileSync("sh", ["-c", `head -c ${sizeMiB * 1024 * 1024} /dev/urandom > "${file}"`]);
execFileSync("sh", ["-c", `cat "${file}" > /dev/null`]);
const expected = execFileSync("sha256sum", [file], { encoding: "utf8" }).split(" ")[0];

const rssKiB = (pid, field = "VmRSS") => {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
};

const harness = await Harness.start({
  sourceRoot: path.resolve(here, ".."),
  dist: values.dist,
  invoke: values.invoke,
  accountServer: values["account-server"],
  chromium: process.env.KAVO_CHROMIUM ?? "/usr/bin/chromium",
  shots: path.join(work, "shots"),
  out: path.join(work, "out"),
});
const t = harness.scenario("developer hash bench");
const results = { page: [], tool: [], ratios: [] };
try {
  const kp = await t.openPage({ window: "tool-developer" });
  const { page } = kp;
  const cdp = await harness.browser.newBrowserCDPSession();
  const renderers = async () => (await cdp.send("SystemInfo.getProcessInfo")).processInfo.filter((p) => p.type === "renderer").map((p) => p.id);

  await page.locator('[data-tool="hash"]').click();
  await page.getByRole("radio", { name: "文件" }).click();
  for (const box of await page.locator(".dev-chip input").all()) if (await box.isChecked()) await box.uncheck();
  await page.locator(".dev-chip", { hasText: /^SHA-256$/ }).locator("input").check();
  const value = page.locator(".dev-row").filter({ has: page.locator(".dev-row-label").getByText("SHA-256", { exact: true }) }).locator(".dev-row-value");

  const cancel = page.getByRole("button", { name: "取消" });
  const before = { renderer: Math.max(...(await Promise.all((await renderers()).map((p) => rssKiB(p))))), invoke: rssKiB(kp.runner.proc.child.pid) };
  const peak = { renderer: 0, invoke: 0 };

  const runPage = async () => {
    const pids = await renderers();
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        for (const pid of pids) peak.renderer = Math.max(peak.renderer, rssKiB(pid));
        peak.invoke = Math.max(peak.invoke, rssKiB(kp.runner.proc.child.pid));
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    kp.answerDialog([file]);
    const start = performance.now();
    await page.getByRole("button", { name: "选择文件并计算…" }).click();
    // The run has begun once its cancel button shows, and ended once the result does.
    await cancel.waitFor({ state: "visible", timeout: 60_000 });
    while ((await value.count()) === 0) await new Promise((r) => setTimeout(r, 20));
    const seconds = (performance.now() - start) / 1000;
    sampling = false;
    await sampler;
    const got = await value.innerText();
    if (got !== expected) throw new Error(`the page's SHA-256 ${got} is not sha256sum's ${expected}`);
    return seconds;
  };
  const runTool = () => {
    const start = performance.now();
    const out = spawnSync("sha256sum", [file], { encoding: "utf8" });
    if (!out.stdout.startsWith(expected)) throw new Error("sha256sum answered something else");
    return (performance.now() - start) / 1000;
  };

  const speed = (s) => sizeMiB / s;
  for (let i = 0; i < pairs; i++) {
    const order = i % 2 === 0 ? ["page", "tool"] : ["tool", "page"];
    const pair = {};
    for (const side of order) {
      const load = loadavg()[0];
      const s = side === "page" ? await runPage() : runTool();
      pair[side] = speed(s);
      results[side].push({ mibs: speed(s), load });
      console.log(`pair ${i + 1} ${side === "page" ? "page     " : "sha256sum"} ${speed(s).toFixed(1)} MiB/s (${s.toFixed(2)} s, load ${load.toFixed(2)})`);
    }
    results.ratios.push(pair.page / pair.tool);
  }

  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const median = (xs) => {
    const s = sorted(xs);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const fig = (list) => `min ${sorted(list.map((r) => r.mibs))[0].toFixed(1)}, median ${median(list.map((r) => r.mibs)).toFixed(1)} MiB/s`;
  const loads = (list) => list.map((r) => r.load.toFixed(2)).join(" ");
  console.log(`\nSHA-256 of ${sizeMiB} MiB, ${pairs} pairs`);
  console.log(`page:      ${fig(results.page)} (load ${loads(results.page)})`);
  console.log(`sha256sum: ${fig(results.tool)} (load ${loads(results.tool)})`);
  console.log(`page / sha256sum: min ${sorted(results.ratios)[0].toFixed(3)}, median ${median(results.ratios).toFixed(3)}`);
  console.log(`renderer RSS: ${(before.renderer / 1024).toFixed(0)} MiB before, peak ${(peak.renderer / 1024).toFixed(0)} MiB while hashing`);
  console.log(`kavo-invoke RSS: ${(before.invoke / 1024).toFixed(0)} MiB before, peak ${(peak.invoke / 1024).toFixed(0)} MiB while hashing`);
} finally {
  await t.cleanup().catch(() => {});
  await harness.close();
  rmSync(work, { recursive: true, force: true });
}
