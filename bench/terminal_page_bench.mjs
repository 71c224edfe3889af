#!/usr/bin/env node
// Terminal output through the whole path: `cat` of a 100 MiB text file in a real sshd
// session, drawn by the SSH tool's page in headless Chromium (the page harness of
// web/e2e relays the page to a real kavo-invoke, as the window's bridge would), against
//   xterm.js alone  the same bytes, as the pty sends them, written straight into a fresh
//                   xterm.js terminal of the page's size and settings in the same page
//                   (the page's own ceiling), in pieces of the largest output chunk
//                   kept a few ahead of the parser, with xterm.js's own style rules
//                   applied as the page applies them;
//   ssh -tt         OpenSSH's client in an interactive pty session on the same server,
//                   its output read from a pipe and discarded.
//
//   terminal_page_bench [--pairs N] [--size-mib N]     (scripts/bench.sh terminal_page_bench)
//
// Needs the sshd test peer (KAVO_TEST_SSH_*). The file is made once on the server,
// ~/kavo-page-bench.txt (terminal_bench_text.mjs), which the page regenerates for the
// xterm.js side. Each run is timed from the Enter that starts the cat (the line typed and
// echoed before; for ssh, the write of the command) to the end marker printed after it:
// on the page's screen (looked for at every frame), in xterm.js's write callback for the
// last piece, in ssh's output. Runs go in pairs of the three sides, the order reversed
// every other pair (page, xterm, ssh, then ssh, xterm, page, ...). Reported: each side's
// MiB/s (of the file's size), the ratios page/xterm.js and page/ssh per pair with their
// min and median, the one-minute load average before each run, the page's chunks per cat,
// and each chunk's round split at the page (from its output message to its
// acknowledgement, and from that to the next output message).
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { BENCH_FILE, adoptXtermRules, benchText } from "./terminal_bench_text.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    dist: { type: "string" },
    invoke: { type: "string" },
    "account-server": { type: "string" },
    pairs: { type: "string", default: "8" },
    "size-mib": { type: "string", default: "100" },
  },
});
const pairs = Math.max(1, Number(values.pairs));
const fileBytes = Number(values["size-mib"]) * 1024 * 1024;
const env = process.env;
for (const name of ["KAVO_TEST_SSH_HOST", "KAVO_TEST_SSH_PORT", "KAVO_TEST_SSH_USER", "KAVO_TEST_SSH_PASSWORD", "KAVO_TEST_SSH_KEY_ED25519"]) {
  if (!env[name]) {
    console.error(`${name} unset: run through scripts/bench.sh, which starts the sshd peer`);
    process.exit(2);
  }
}
const FILE = BENCH_FILE;
const CHUNK = 256 * 1024; // the largest output chunk the core sends

const sshArgs = (...command) => [
  ...["-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"],
  ...["-i", env.KAVO_TEST_SSH_KEY_ED25519, "-p", env.KAVO_TEST_SSH_PORT, `${env.KAVO_TEST_SSH_USER}@${env.KAVO_TEST_SSH_HOST}`],
  ...command,
];

// Writes the file on the server unless it is there with the right size.
async function ensureFile() {
  const check = spawn("ssh", sshArgs(`stat -c %s ~/${FILE} 2>/dev/null || true`));
  let size = "";
  check.stdout.on("data", (d) => (size += d));
  await new Promise((r) => check.on("close", r));
  if (Number(size.trim()) === fileBytes) return;
  const put = spawn("ssh", sshArgs(`cat > ~/${FILE}.tmp && mv ~/${FILE}.tmp ~/${FILE}`), { stdio: ["pipe", "inherit", "inherit"] });
  put.stdin.end(Buffer.from(benchText(fileBytes, false)));
  const code = await new Promise((r) => put.on("close", r));
  if (code !== 0) throw new Error("could not write the bench file on the server");
}

// OpenSSH's client in an interactive pty session; `cat(n)` answers its seconds.
function openSsh() {
  const child = spawn("ssh", ["-tt", ...sshArgs()], { stdio: ["pipe", "pipe", "inherit"] });
  let waiter = null;
  let tail = "";
  child.stdout.on("data", (d) => {
    if (!waiter) return;
    tail = (tail + d.toString("latin1", Math.max(0, d.length - 64))).slice(-128);
    if (tail.includes(waiter.marker)) {
      const w = waiter;
      waiter = null;
      w.resolve();
    }
  });
  const until = (marker, write) =>
    new Promise((resolve) => {
      tail = "";
      waiter = { marker, resolve };
      child.stdin.write(write);
    });
  return {
    async cat(n) {
      await until(`ssh-ready-${n + 1000}`, `echo ssh-ready-$((${n}+1000))\n`);
      const start = performance.now();
      await until(`ssh-end-${n + 2000}`, `cat ~/${FILE}; echo ssh-end-$((${n}+2000))\n`);
      return (performance.now() - start) / 1000;
    },
    close() {
      child.stdin.end("exit\n");
    },
  };
}

await ensureFile();
const work = mkdtempSync(path.join(tmpdir(), "kavo-terminal-bench-"));
const { Harness } = await import(path.join(here, "../web/e2e/lib/harness.mjs"));
const harness = await Harness.start({
  sourceRoot: path.resolve(here, ".."),
  dist: values.dist,
  invoke: values.invoke,
  accountServer: values["account-server"],
  chromium: env.KAVO_CHROMIUM ?? "/usr/bin/chromium",
  shots: path.join(work, "shots"),
  out: path.join(work, "out"),
});
const t = harness.scenario("terminal page bench");
const ssh = openSsh();
const results = { page: [], xterm: [], ssh: [], toXterm: [], toSsh: [], chunks: [], rounds: [] };
try {
  const kp = await t.openPage({ window: "tool-ssh" });
  const { page } = kp;
  // Connect as a user does: a new profile, the host key trusted once.
  await page.getByRole("complementary").getByRole("button", { name: "新建连接" }).first().click();
  const form = page.getByRole("form", { name: "连接设置" });
  await form.getByLabel("名称").fill("bench");
  await form.getByLabel("主机", { exact: true }).fill(env.KAVO_TEST_SSH_HOST);
  await form.getByLabel("端口").fill(String(env.KAVO_TEST_SSH_PORT));
  await form.getByLabel("用户名").fill(env.KAVO_TEST_SSH_USER);
  await form.getByLabel("密码", { exact: true }).fill(env.KAVO_TEST_SSH_PASSWORD);
  await form.getByRole("button", { name: "连接", exact: true }).click();
  await page.getByRole("dialog", { name: "确认主机密钥" }).getByRole("button", { name: "仅本次信任", exact: true }).click();
  await page.locator(".ssh-pane:not([hidden]) [data-testid=session-state]").getByText("已连接").waitFor({ timeout: 60_000 });
  const input = page.locator(".ssh-pane:not([hidden]) .xterm-helper-textarea");
  await page.locator(".ssh-pane:not([hidden]) .xterm-screen").click();
  const shows = (marker) =>
    page.waitForFunction(
      (m) => document.querySelector(".ssh-pane:not([hidden]) .xterm-rows")?.textContent.includes(m),
      marker,
      { timeout: 600_000, polling: "raf" },
    );
  // The line is typed and its echo waited for before the clock starts: each key's echo
  // is a chunk of its own, and the typing is no part of the cat.
  const typeLine = async (text) => {
    await input.focus();
    await page.keyboard.type(text);
    await shows(text);
    const start = performance.now();
    await page.keyboard.press("Enter");
    return start;
  };
  // Splits each chunk's round at the page, as the window benchmark does: from its output
  // message reaching the page to its acknowledgement leaving (the page and xterm.js), and
  // from that acknowledgement to the next output message (the relay, the core, the server).
  await page.evaluate(() => {
    const t = window.kavoTestTransport;
    const w = { outputs: 0, acks: 0, page: 0, core: 0, lastOut: 0, lastAck: 0 };
    window.__benchChunks = w;
    const handler = t.onmessage;
    t.onmessage = (m) => {
      if (m?.kind === "channel" && m.message?.kind === "output") {
        const now = performance.now();
        if (w.lastAck) w.core += now - w.lastAck;
        w.lastOut = now;
        w.outputs++;
      }
      handler(m);
    };
    const invoke = t.invoke.bind(t);
    t.invoke = (command, args) => {
      if (command === "ssh_ack_output") {
        const now = performance.now();
        w.page += now - w.lastOut;
        w.lastAck = now;
        w.acks++;
      }
      return invoke(command, args);
    };
  });
  // The same at the harness: from an acknowledgement handed to kavo-invoke to the next
  // output line read from it (the core and the server alone).
  const atHarness = { acks: 0, core: 0, lastAck: 0 };
  const invokeCore = kp.runner.invoke.bind(kp.runner);
  kp.runner.invoke = (command, ...rest) => {
    if (command === "ssh_ack_output") atHarness.lastAck = performance.now();
    return invokeCore(command, ...rest);
  };
  kp.runner.subscribe((m) => {
    // The next message of the session after an acknowledgement is its next chunk (not
    // parsed here: the relay passes it on as text).
    if (m.kind !== "channel" || !atHarness.lastAck) return;
    atHarness.core += performance.now() - atHarness.lastAck;
    atHarness.acks++;
    atHarness.lastAck = 0;
  });
  const chunkRound = async () => {
    const round = await page.evaluate(() => {
      const w = window.__benchChunks;
      const round = [w.page / Math.max(1, w.acks), w.core / Math.max(1, w.outputs - 1)];
      Object.assign(w, { outputs: 0, acks: 0, page: 0, core: 0, lastOut: 0, lastAck: 0 });
      return round;
    });
    round.push(atHarness.core / Math.max(1, atHarness.acks));
    Object.assign(atHarness, { acks: 0, core: 0, lastAck: 0 });
    return round;
  };
  const runPage = async (n) => {
    await typeLine(`clear; echo page-ready-$((${n}+1000))`);
    await shows(`page-ready-${n + 1000}`);
    await chunkRound();
    const acked = kp.callsOf("ssh_ack_output").length;
    const start = await typeLine(`cat ~/${FILE}; echo page-end-$((${n}+2000))`);
    await shows(`page-end-${n + 2000}`);
    const seconds = (performance.now() - start) / 1000;
    results.chunks.push(kp.callsOf("ssh_ack_output").length - acked);
    results.rounds.push(await chunkRound());
    return seconds;
  };

  // xterm.js alone, in the same page: its browser build (evaluated through the driver:
  // the page's policy allows no inline script), a terminal of the page's settings at the
  // size the page last gave the server, laid over the page's own and given xterm.js's
  // own style rules as the page has them, and the file's bytes made once.
  await page.evaluate(readFileSync(path.join(here, "../web/node_modules/@xterm/xterm/lib/xterm.js"), "utf8"));
  await page.evaluate(`window.__benchBytes = (${benchText.toString()})(${fileBytes}, true); true`);
  await page.evaluate(`window.__adoptXtermRules = ${adoptXtermRules.toString()}; true`);
  const size = () => kp.callsOf("ssh_resize").filter((c) => c.ok).at(-1)?.args ?? { cols: 100, rows: 30 };
  const runXterm = () =>
    page.evaluate(
      async ({ chunk, cols, rows }) => {
        const shown = document.querySelector(".ssh-pane:not([hidden]) .xterm");
        const box = shown.getBoundingClientRect();
        const host = document.createElement("div");
        host.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;z-index:10`;
        document.body.append(host);
        const term = new window.Terminal({
          cols,
          rows,
          fontFamily: getComputedStyle(document.documentElement).getPropertyValue("--font-mono").trim() || "monospace",
          fontSize: parseFloat(getComputedStyle(shown.querySelector(".xterm-rows")).fontSize) || 13,
          scrollback: 10000,
          minimumContrastRatio: 4.5,
        });
        term.open(host);
        const unadopt = window.__adoptXtermRules(host);
        const bytes = window.__benchBytes;
        const start = performance.now();
        // Sixteen pieces ahead of the parser at most: xterm.js drops what is written
        // beyond its 50 MB buffer.
        await new Promise((resolve) => {
          const pieces = Math.ceil(bytes.length / chunk);
          let next = 0;
          let done = 0;
          const pump = () => {
            for (; next < pieces && next - done < 16; next++) {
              term.write(bytes.subarray(next * chunk, (next + 1) * chunk), () => (++done === pieces ? resolve() : pump()));
            }
          };
          pump();
        });
        // Drawn, as the page's side is when its marker shows.
        await new Promise((r) => requestAnimationFrame(() => r()));
        const seconds = (performance.now() - start) / 1000;
        term.dispose();
        host.remove();
        unadopt();
        return seconds;
      },
      { chunk: CHUNK, ...size() },
    );

  const mib = fileBytes / 1048576;
  const sides = { page: runPage, xterm: runXterm, ssh: (n) => ssh.cat(n) };
  for (let i = 0; i < pairs; i++) {
    const order = i % 2 === 0 ? ["page", "xterm", "ssh"] : ["ssh", "xterm", "page"];
    const speed = {};
    for (const side of order) {
      const load = loadavg()[0];
      const seconds = await sides[side](i * 10 + order.indexOf(side));
      speed[side] = mib / seconds;
      results[side].push({ mibs: speed[side], load });
      console.log(`pair ${i + 1} ${side.padEnd(5)} ${speed[side].toFixed(2)} MiB/s (${seconds.toFixed(2)} s, load ${load.toFixed(2)})`);
    }
    results.toXterm.push(speed.page / speed.xterm);
    results.toSsh.push(speed.page / speed.ssh);
  }

  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const median = (xs) => {
    const s = sorted(xs);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const fig = (list) => `min ${sorted(list.map((r) => r.mibs))[0].toFixed(2)}, median ${median(list.map((r) => r.mibs)).toFixed(2)} MiB/s`;
  const loads = (list) => list.map((r) => r.load.toFixed(1)).join(" ");
  const ratio = (xs) => `min ${sorted(xs)[0].toFixed(3)}, median ${median(xs).toFixed(3)}`;
  console.log(`\ncat of ${mib} MiB, ${pairs} pairs`);
  console.log(`page in Chromium: ${fig(results.page)} (load ${loads(results.page)})`);
  console.log(`xterm.js alone:   ${fig(results.xterm)} (load ${loads(results.xterm)})`);
  console.log(`ssh -tt:          ${fig(results.ssh)} (load ${loads(results.ssh)})`);
  console.log(`page / xterm.js alone: ${ratio(results.toXterm)}`);
  console.log(`page / ssh -tt:        ${ratio(results.toSsh)}`);
  const chunks = median(results.chunks);
  console.log(`page's chunks per cat: median ${chunks} (${(fileBytes / chunks / 1024).toFixed(1)} KiB a chunk)`);
  console.log(
    `a chunk's round: median ${median(results.rounds.map((r) => r[0])).toFixed(1)} ms from its output message to its ` +
      `acknowledgement (the page), ${median(results.rounds.map((r) => r[1])).toFixed(1)} ms from that to the next ` +
      "output message (relay, core, server), of which " +
      `${median(results.rounds.map((r) => r[2])).toFixed(1)} ms from its handing to kavo-invoke to the next output line (core, server)`,
  );
} finally {
  ssh.close();
  await t.cleanup().catch(() => {});
  await harness.close();
  rmSync(work, { recursive: true, force: true });
}
