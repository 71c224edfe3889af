#!/usr/bin/env node
// Runs the page scenarios (web/e2e/scenarios/*.mjs) in headless Chromium against the
// built interface and the real native core, and ends with "N passed, N failed".
//
//   node web/e2e/run.mjs --dist DIR --invoke KAVO_INVOKE --account-server KAVO_ACCOUNT_SERVER
//                        [--shots DIR] [--out DIR] [--grep TEXT] [--jobs N]
//
// Each option can come from the environment instead: KAVO_WEB_DIST, KAVO_INVOKE,
// KAVO_ACCOUNT_SERVER, KAVO_WEB_SHOTS, KAVO_E2E_OUT, KAVO_E2E_GREP, KAVO_E2E_JOBS, and
// KAVO_CHROMIUM (default /usr/bin/chromium). A scenario file exports an array of
// {name, run(t)}; `t` is a ScenarioContext (lib/harness.mjs).
//
// The core keeps the sign-in in the Secret Service: every installation a scenario
// makes gets its own (dbus-run-session with gnome-keyring, as scripts/with-keyring.sh).
import { existsSync, readdirSync } from "node:fs";
import { availableParallelism } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));

const [major, minor] = process.versions.node.split(".").map(Number);
if (major < 20 || (major === 20 && minor < 19)) {
  console.error(`Node.js ${process.versions.node} is too old: the page tests need 20.19 or later.`);
  process.exit(2);
}

const { values } = parseArgs({
  options: {
    dist: { type: "string" },
    invoke: { type: "string" },
    "account-server": { type: "string" },
    shots: { type: "string" },
    out: { type: "string" },
    grep: { type: "string" },
    jobs: { type: "string" },
  },
});
const env = process.env;
const out = path.resolve(values.out ?? env.KAVO_E2E_OUT ?? path.join(process.cwd(), "web-e2e"));
const config = {
  sourceRoot: path.resolve(here, "../.."),
  dist: values.dist ?? env.KAVO_WEB_DIST,
  invoke: values.invoke ?? env.KAVO_INVOKE,
  accountServer: values["account-server"] ?? env.KAVO_ACCOUNT_SERVER,
  chromium: env.KAVO_CHROMIUM ?? "/usr/bin/chromium",
  shots: path.resolve(values.shots ?? env.KAVO_WEB_SHOTS ?? path.join(out, "web-shots")),
  out,
};
const missing = [
  ["--dist (KAVO_WEB_DIST)", config.dist && path.join(config.dist, "index.html")],
  ["--invoke (KAVO_INVOKE)", config.invoke],
  ["--account-server (KAVO_ACCOUNT_SERVER)", config.accountServer],
  ["Chromium (KAVO_CHROMIUM; Debian package chromium)", config.chromium],
].filter(([, file]) => !file || !existsSync(file));
for (const [what, file] of missing) console.error(`missing ${what}: ${file ?? "not given"}`);
if (missing.length) process.exit(2);
const { keyringAvailable } = await import("./lib/keyring.mjs");
if (!keyringAvailable()) {
  console.error("dbus-run-session or gnome-keyring-daemon is missing (packages dbus, gnome-keyring): " +
    "the pages share the ambient Secret Service, and sign-ins of parallel scenarios meet");
}

const { Harness } = await import("./lib/harness.mjs");

const grep = values.grep ?? env.KAVO_E2E_GREP;
const scenarioDir = path.join(here, "scenarios");
const scenarios = [];
for (const file of readdirSync(scenarioDir).filter((f) => f.endsWith(".mjs")).sort()) {
  const module = await import(pathToFileURL(path.join(scenarioDir, file)));
  for (const s of module.default ?? module.scenarios ?? []) {
    const name = `${file.replace(/\.mjs$/, "")}: ${s.name}`;
    if (!grep || name.includes(grep)) scenarios.push({ ...s, name });
  }
}

const harness = await Harness.start(config);
let passed = 0;
let failed = 0;
const failures = [];

async function runOne(s) {
  const t = harness.scenario(s.name);
  const started = Date.now();
  let error = null;
  let ran = false;
  try {
    await s.run(t);
    ran = true;
    const problems = s.allowPageErrors ? [] : t.problems();
    if (problems.length) error = new Error(problems.join("\n"));
  } catch (e) {
    error = e;
  }
  // The CI log may be all a reader gets: the pages' own complaints go with a failure.
  let said = [];
  if (error) {
    await t.failureEvidence();
    said = [...(ran ? [] : t.problems()), ...t.pages.flatMap((p) => p.consoleErrors.map((m) => `${p.window}: console: ${m}`))];
  }
  await t.cleanup().catch((e) => (error ??= e));
  const ms = Date.now() - started;
  if (error) {
    failed++;
    failures.push(s.name);
    console.log(`FAIL ${s.name} (${ms} ms)\n     ${String(error.stack || error).replaceAll("\n", "\n     ")}\n     logs: ${t.logDir}`);
    for (const m of said.slice(0, 20)) console.log(`     page said: ${m.replaceAll("\n", "\n       ")}`);
  } else {
    passed++;
    console.log(`ok   ${s.name} (${ms} ms)`);
  }
}

// Each scenario runs a browser context and a native core or two: a few at a time.
const jobs = Math.max(1, Number(values.jobs ?? env.KAVO_E2E_JOBS ?? Math.min(3, availableParallelism())));
const queue = [...scenarios];
await Promise.all(
  Array.from({ length: Math.min(jobs, queue.length) }, async () => {
    while (queue.length) await runOne(queue.shift());
  }),
);
await harness.close();

if (failures.length) console.log(`\nfailed:\n  ${failures.join("\n  ")}`);
console.log(`screenshots: ${config.shots}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
