// Screenshots of every dialog state in light and dark, Chinese and English.
//   node e2e/dialog-shots.mjs [out-dir]     (default: ../build/web-shots/dialogs)
// Builds the dialog gallery, serves it on 127.0.0.1 and answers the
// native commands through a test transport stub, so each state can be produced on demand.
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build, preview } from "vite";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const out = resolve(process.argv[2] ?? join(web, "..", "build", "web-shots", "dialogs"));
mkdirSync(out, { recursive: true });

const MB = 1024 * 1024;
const guest = {
  status: "guest",
  config: { installed_tools: ["markdown", "api"], preferences: { markdown_focus_mode: false, markdown_typewriter_mode: false } },
  pending: false,
  user_id: null,
  packaged: false,
};
const crashReport = {
  app_version: "0.4.5",
  at: "2026-03-02T08:14:05.123+00:00",
  kind: "native_panic",
  location: "src/ssh/session_task.cpp:212",
  platform: "macos",
  reason: "session state out of range",
};
const events = [
  { at: "2026-03-02T08:13:59.000Z", type: "error", message: "TypeError: Cannot read properties of undefined (reading 'rows') (app.js:12:9)" },
  { at: "2026-03-02T08:14:01.000Z", type: "unhandledrejection", message: "request failed: Bearer [redacted]" },
];

// Each scenario: which dialog, the command answers, and what the user does before the shot.
const scenarios = [
  { name: "signin-phone-sent", show: "signin", answers: { send_code: { value: { retry_after: 60, sent: true } } },
    act: async (p) => { await p.fill('input[type="tel"]', "13800138000"); await p.click(".code-button"); await p.waitForSelector(".field-note-success"); } },
  { name: "signin-phone-invalid", show: "signin",
    act: async (p) => { await p.fill('input[type="tel"]', "1380013"); await p.click(".code-button"); await p.waitForSelector(".field-note-error"); } },
  { name: "signin-phone-wrong-code", show: "signin", answers: { verify_code: { error: "verify failed: 401 Unauthorized" } },
    act: async (p) => { await p.fill('input[type="tel"]', "13800138000"); await p.fill('input[autocomplete="one-time-code"]', "123456"); await p.keyboard.press("Enter"); await p.waitForSelector(".dialog-error"); } },
  { name: "signin-email-busy", show: "signin", answers: { review_login: { hold: true } },
    act: async (p) => { await p.click('[role="tab"] >> nth=1'); await p.fill('input[type="email"]', "dev@example.com"); await p.fill('input[type="password"]', "secret"); await p.keyboard.press("Enter"); await p.waitForSelector('button[aria-busy="true"]'); } },
  { name: "signin-email-error", show: "signin", answers: { review_login: { error: "review login failed: 401 Unauthorized" } },
    act: async (p) => { await p.click('[role="tab"] >> nth=1'); await p.fill('input[type="email"]', "dev@example.com"); await p.fill('input[type="password"]', "wrong"); await p.keyboard.press("Enter"); await p.waitForSelector(".dialog-error"); } },
  { name: "theme", show: "theme" },
  { name: "feedback-filled", show: "feedback", events,
    act: async (p) => { await p.fill("textarea", "打开数据库工具时窗口空白，重启后恢复。"); await p.fill('input[autocomplete="email"]', "dev@example.com"); await p.click(".link-button"); } },
  { name: "feedback-empty", show: "feedback", act: async (p) => { await p.click('button[type="submit"]'); await p.waitForSelector(".field-note-error"); } },
  { name: "feedback-sent", show: "feedback", answers: { send_feedback: { value: null } },
    act: async (p) => { await p.fill("textarea", "导出按钮没有反应"); await p.click('button[type="submit"]'); await p.waitForSelector(".notice-success"); } },
  { name: "feedback-failed", show: "feedback", answers: { send_feedback: { error: "feedback failed: 500 Internal Server Error" } },
    act: async (p) => { await p.fill("textarea", "导出按钮没有反应"); await p.click('button[type="submit"]'); await p.waitForSelector(".dialog-error"); } },
  { name: "crash", show: "crash", events, answers: { pending_crash_report: { value: crashReport } } },
  { name: "crash-busy", show: "crash", answers: { pending_crash_report: { value: crashReport }, send_feedback: { hold: true } },
    act: async (p) => { await p.click(".crash-dialog .btn-primary"); await p.waitForSelector('button[aria-busy="true"]'); } },
  { name: "crash-send-failed", show: "crash", answers: { pending_crash_report: { value: crashReport }, send_feedback: { error: "" } },
    act: async (p) => { await p.click(".crash-dialog .btn-primary"); await p.waitForSelector(".notice-danger"); } },
  { name: "updates-current", show: "updates", answers: { "updater.check": { value: null } }, wait: ".tone-success" },
  { name: "updates-available", show: "updates", answers: { "updater.check": { value: { version: "0.4.6", notes: "修复 SSH 会话在网络切换后断开的问题。" } } }, wait: ".update-notice" },
  { name: "updates-downloading", show: "updates",
    answers: { "updater.check": { value: { version: "0.4.6" } },
      "updater.download_and_install": { channel: "events", hold: true, messages: [{ event: "Started", data: { contentLength: 24 * MB } }, { event: "Progress", data: { chunkLength: 9 * MB } }] } },
    act: async (p) => { await p.click(".update-section .btn-primary"); await p.waitForSelector(".progress-fill"); await p.waitForTimeout(300); } },
  { name: "updates-installed", show: "updates",
    answers: { "updater.check": { value: { version: "0.4.6" } },
      "updater.download_and_install": { channel: "events", delay: 50, messages: [{ event: "Started", data: { contentLength: null } }, { event: "Progress", data: { chunkLength: 3 * MB } }, { event: "Finished" }] } },
    act: async (p) => { await p.click(".update-section .btn-primary"); await p.waitForSelector(".notice-success"); } },
  { name: "updates-check-failed", show: "updates", answers: { "updater.check": { error: "update check failed: network" } },
    act: async (p) => { await p.waitForTimeout(200); await p.click(".update-section .btn"); await p.waitForSelector(".update-title.tone-danger"); } },
  { name: "updates-install-failed", show: "updates",
    answers: { "updater.check": { value: { version: "0.4.6" } }, "updater.download_and_install": { error: "update install failed: not writable" } },
    act: async (p) => { await p.click(".update-section .btn-primary"); await p.waitForSelector(".notice-danger"); } },
];

function installStub({ answers, language, theme, events }) {
  localStorage.setItem("kavo.language", language);
  localStorage.setItem("kavo.theme", theme);
  if (events) localStorage.setItem("kavo.diagnostics.events", JSON.stringify(events));
  else localStorage.removeItem("kavo.diagnostics.events");
  const defaults = {
    account_snapshot: { value: answers.__guest },
    set_window_appearance: { value: null },
    window_glass_mode: { error: "not in the gallery" },
    "updater.check": { value: null },
  };
  window.__calls = [];
  const transport = {
    onmessage: null,
    invoke(command, args) {
      window.__calls.push({ command, args });
      const answer = answers[command] ?? defaults[command];
      if (!answer) return Promise.reject(`unknown command: ${command}`);
      if (answer.channel) {
        const id = args[answer.channel].$channel;
        setTimeout(() => {
          for (const message of answer.messages) transport.onmessage?.({ kind: "channel", channel: id, message });
        }, 0);
      }
      if (answer.hold) return new Promise(() => {});
      const delay = answer.delay ?? 30;
      return new Promise((resolve, reject) =>
        setTimeout(() => ("error" in answer ? reject(answer.error) : resolve(answer.value)), delay),
      );
    },
  };
  window.kavoTestTransport = transport;
}

const galleryOut = join(out, ".gallery");
await build({
  root: web,
  logLevel: "error",
  build: { outDir: galleryOut, emptyOutDir: true, rollupOptions: { input: join(web, "e2e", "dialog-gallery", "index.html") } },
});
const server = await preview({ root: web, logLevel: "error", build: { outDir: galleryOut }, preview: { host: "127.0.0.1", port: 0 } });
const base = server.resolvedUrls.local[0];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
const only = process.env.SHOTS ? new RegExp(process.env.SHOTS) : null;
let failed = 0;
try {
  for (const language of ["zh-CN", "en-US"]) {
    for (const theme of ["silver", "graphite"]) {
      // One context per language and appearance; each shot gets a fresh page.
      const context = await browser.newContext({ viewport: { width: 880, height: 680 }, deviceScaleFactor: 1, locale: language });
      for (const s of scenarios) {
        if (only && !only.test(s.name)) continue;
        const page = await context.newPage();
        page.setDefaultTimeout(5000);
        page.setDefaultNavigationTimeout(60000);
        const errors = [];
        page.on("pageerror", (e) => errors.push(String(e)));
        await page.addInitScript(installStub, { answers: { ...s.answers, __guest: guest }, language, theme, events: s.events ?? null });
        const file = join(out, `${s.name}-${theme === "silver" ? "light" : "dark"}-${language === "zh-CN" ? "zh" : "en"}.png`);
        try {
          await page.goto(`${base}e2e/dialog-gallery/index.html?show=${s.show}`);
          await page.waitForSelector(s.show === "updates" ? ".update-section" : "dialog[open]");
          if (s.wait) await page.waitForSelector(s.wait);
          if (s.act) await s.act(page);
          await page.waitForTimeout(250); // let the dialog's entry animation finish
          await page.screenshot({ path: file });
          if (errors.length) throw new Error(errors.join("\n"));
        } catch (e) {
          failed++;
          console.error(`${s.name} ${language} ${theme}: ${e.message}`);
          await page.screenshot({ path: file }).catch(() => {});
        }
        await page.close();
      }
      await context.close();
    }
  }
} finally {
  await browser.close();
  await new Promise((done) => server.httpServer.close(done));
}
console.log(`screenshots in ${out}${failed ? `, ${failed} failed` : ""}`);
process.exit(failed ? 1 : 0);
