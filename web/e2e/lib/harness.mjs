// The page-test harness: one Chromium, the built interface on a loopback server, and per
// page one kavo-invoke runner that the page's test transport is relayed to.
//
// The transport contract (shared with every other test tool): before the page's scripts
// run, `window.kavoTestTransport = {invoke(command, args), onmessage}` exists; `invoke`
// resolves with the command's value or rejects with its error value unchanged, and the
// harness delivers channel messages and global events by calling `onmessage` with
// {kind: "channel", channel, message} or {kind: "event", event, payload}. Window calls
// ("window.set_title", "window.close") belong to the shell, so the harness answers them
// itself, as the desktop shell does, and records them; the native dialogs ("dialog.*") go
// to the runner with the answer the test queued, and are recorded too.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startStaticServer, shellContentSecurityPolicy } from "./static-server.mjs";
import { startAccountServer } from "./account-server.mjs";
import { Runner } from "./runner.mjs";
import { keyringAvailable, startKeyring } from "./keyring.mjs";

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Runs in every frame before the page's own scripts; only the top frame gets the
// transport, as only top frames reach the bridge in the shell.
const TRANSPORT_SCRIPT = `(() => {
  if (window !== window.top) return;
  const inbox = [];
  let handler = null;
  const deliver = (m) => {
    try { handler(m); } catch (e) { setTimeout(() => { throw e; }); }
  };
  const transport = {
    invoke(command, args) {
      return window.__kavoTestInvoke(command, args === undefined ? {} : args)
        .then((r) => (r.ok ? r.value : Promise.reject(r.value)));
    },
  };
  // Messages that arrive before the page listens wait for it.
  Object.defineProperty(transport, "onmessage", {
    enumerable: true,
    get() { return handler; },
    set(fn) {
      handler = typeof fn === "function" ? fn : null;
      while (handler && inbox.length) deliver(inbox.shift());
    },
  });
  Object.defineProperty(window, "__kavoTestDeliver", {
    value(list) { for (const m of list) (handler ? deliver(m) : inbox.push(m)); },
  });
  window.kavoTestTransport = transport;
})();`;

export class Harness {
  static async start(config) {
    const h = new Harness();
    h.config = config;
    h.csp = shellContentSecurityPolicy(config.sourceRoot);
    h.privateKeyrings = keyringAvailable();
    h.browser = await chromium.launch({ executablePath: config.chromium, args: CHROMIUM_ARGS, headless: true });
    return h;
  }

  scenario(name) {
    return new ScenarioContext(this, name);
  }

  async close() {
    await this.browser?.close();
  }
}

const slug = (text) => text.replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-|-$/g, "").slice(0, 80);

// What one scenario owns: its own server of the interface (its own origin, so its own
// local storage), browser contexts, pages with their runners, account servers and
// temporary folders; all of it goes in `cleanup`.
export class ScenarioContext {
  constructor(harness, name) {
    this.harness = harness;
    this.config = harness.config;
    this.name = name;
    this.logDir = path.join(this.config.out, "logs", slug(name));
    rmSync(this.logDir, { recursive: true, force: true });
    mkdirSync(this.logDir, { recursive: true });
    this.contexts = [];
    this.pages = [];
    this.servers = [];
    this.temps = [];
    this.pageErrors = [];
    this.pageWaiters = [];
    this.keyrings = new Map();
  }

  // The session bus of the installation whose data is under `dataHome`: its own
  // Secret Service, shared by every page on that data (none when the tools are missing:
  // the runners then use the ambient session).
  async busFor(dataHome) {
    if (!this.harness.privateKeyrings) return undefined;
    if (!this.keyrings.has(dataHome)) this.keyrings.set(dataHome, startKeyring(this.tempDir("kavo-keyring-")));
    return (await this.keyrings.get(dataHome)).address;
  }

  // The scenario's server of the built interface: {origin, interfere(pattern, how)}.
  async site() {
    this.server ??= startStaticServer(this.config.dist, { csp: this.harness.csp });
    return this.server;
  }

  tempDir(prefix = "kavo-page-") {
    const dir = mkdtempSync(path.join(tmpdir(), prefix));
    this.temps.push(dir);
    return dir;
  }

  // The stand-in account server: {url, script, seen, config, ...}.
  async accountServer({ phones = [], emails = [] } = {}) {
    const server = await startAccountServer(this.config.accountServer, {
      phones,
      emails,
      logFile: path.join(this.logDir, `account-server-${this.servers.length + 1}.log`),
    });
    this.servers.push(server);
    return server;
  }

  // A browser context is one "installation": pages in it share local storage, which
  // starts with the entries of `storage` (for example {"kavo.theme": "graphite"}).
  async newContext({ colorScheme = "light", locale = "zh-CN", viewport = { width: 1200, height: 800 }, storage = {} } = {}) {
    const context = await this.harness.browser.newContext({ colorScheme, locale, viewport, reducedMotion: "reduce" });
    await context.addInitScript(TRANSPORT_SCRIPT);
    this.contexts.push(context);
    if (Object.keys(storage).length) {
      // Written from a page of the same origin that is not the interface.
      const page = await context.newPage();
      await page.goto((await this.site()).origin + "/__storage");
      await page.evaluate((entries) => {
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }, storage);
      await page.close();
    }
    return context;
  }

  // Opens the interface as window `window` ("main" or "tool-<id>"), with its own runner.
  //   context: a context from newContext (a fresh one by default)
  //   path: what to load ("/" for main, "/?tool=<id>" for a tool window by default)
  //   dataHome: the runner's XDG data folder; share it to give two pages one store
  //   accountServer: a server from accountServer() (one is started when none is given)
  //   followToolWindows: open a page for each tool window the native side opens
  //   beforeLoad: async (kavoPage) => {} runs once the runner is up, before navigation
  async openPage(options = {}) {
    const window = options.window ?? "main";
    const context = options.context ?? (await this.newContext(options.contextOptions));
    const server = options.accountServer ?? this.servers[0] ?? (await this.accountServer());
    const dataHome = options.dataHome ?? this.tempDir("kavo-data-");
    const target = options.path ?? (window.startsWith("tool-") ? `/?tool=${window.slice(5)}` : "/");
    const runner = new Runner(this.config.invoke, {
      window,
      accountServer: server.url,
      dataHome,
      bus: await this.busFor(dataHome),
      logFile: path.join(this.logDir, `kavo-invoke-${window}-${this.pages.length + 1}.log`),
    });
    const page = await context.newPage();
    const kp = new KavoPage(this, page, runner, { window, context, dataHome, server, follow: !!options.followToolWindows });
    this.pages.push(kp);
    await kp.attach();
    if (options.beforeLoad) await options.beforeLoad(kp);
    await page.goto((await this.site()).origin + target);
    for (const w of this.pageWaiters.filter((w) => w.window === window)) w.resolve(kp);
    this.pageWaiters = this.pageWaiters.filter((w) => w.window !== window);
    return kp;
  }

  pageFor(window) {
    return this.pages.find((p) => p.window === window && !p.closed);
  }

  // Resolves with the page of `window` once one is open.
  waitForPage(window, timeout = 15000) {
    const open = this.pageFor(window);
    if (open) return Promise.resolve(open);
    return new Promise((resolve, reject) => {
      const entry = { window, resolve };
      this.pageWaiters.push(entry);
      setTimeout(() => reject(new Error(`no page for window ${window} within ${timeout} ms`)), timeout);
    });
  }

  // A screenshot for people to look at, under web-shots/.
  async shot(kp, name) {
    const file = path.join(this.config.shots, `${name}.png`);
    mkdirSync(path.dirname(file), { recursive: true });
    await (kp.page ?? kp).screenshot({ path: file });
    return file;
  }

  // Problems found outside the scenario's own checks: uncaught page errors, runners
  // that died or printed something unexpected.
  problems() {
    return [...this.pageErrors, ...this.pages.flatMap((p) => p.runner.problems)];
  }

  async failureEvidence() {
    for (const [i, kp] of this.pages.entries()) {
      if (kp.page.isClosed()) continue;
      try {
        await kp.page.screenshot({ path: path.join(this.logDir, `failure-${i + 1}-${kp.window}.png`) });
        writeFileSync(path.join(this.logDir, `failure-${i + 1}-${kp.window}.html`), await kp.page.content());
      } catch {
        // the page may be gone; the logs remain
      }
      const record = { calls: kp.calls, consoleErrors: kp.consoleErrors };
      writeFileSync(path.join(this.logDir, `calls-${i + 1}-${kp.window}.json`), JSON.stringify(record, null, 2));
    }
  }

  async cleanup() {
    for (const c of this.contexts) await c.close().catch(() => {});
    await Promise.all(this.pages.map((p) => p.runner.stop()));
    await Promise.all([...this.keyrings.values()].map(async (k) => (await k.catch(() => null))?.stop()));
    await Promise.all(this.servers.map((s) => s.stop()));
    if (this.server) await (await this.server).close();
    // A keyring daemon may still write for a moment after its bus went away.
    for (const dir of this.temps) rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

// A page with its runner. `calls` lists every call the page made, in order:
// {command, args, ok, value} (ok/value once answered); `windowCalls` only the window
// calls; `title` is the last title the page set.
export class KavoPage {
  constructor(scenario, page, runner, { window, context, dataHome, server, follow }) {
    Object.assign(this, { scenario, page, runner, window, context, dataHome, server, follow });
    this.calls = [];
    this.windowCalls = [];
    this.title = null;
    this.closed = false;
    this.consoleErrors = [];
    this.outbox = [];
    this.flushing = false;
    this.holds = new Map();
    this.faults = new Map();
    this.dialogAnswers = [];
  }

  // The paths the next native dialog ("dialog.open_files", "dialog.save_file") answers
  // with, as if the user chose them; with none queued the dialog answers as cancelled.
  // The core's own dialog answers, so a chosen path enters its file-system scope as in
  // the window.
  answerDialog(paths) {
    this.dialogAnswers.push(paths);
  }

  // Holds this page's calls of `command` (before they reach the core) until the
  // returned function is called, so a test can see the page while it waits.
  hold(command) {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    this.holds.set(command, held);
    return () => {
      if (this.holds.get(command) === held) this.holds.delete(command);
      release();
    };
  }

  // Answers the next call of `command` with the error `value` instead of the core: only
  // for failures the core cannot be brought to by a test (a window that will not open).
  failNext(command, value) {
    this.faults.set(command, value);
  }

  get dataDir() {
    return this.runner.dataDir;
  }

  async attach() {
    const { page } = this;
    page.on("pageerror", (e) => this.scenario.pageErrors.push(`${this.window}: uncaught ${e.stack || e}`));
    page.on("console", (m) => {
      if (m.type() === "error") this.consoleErrors.push(m.text());
    });
    page.on("close", () => (this.closed = true));
    await page.exposeBinding("__kavoTestInvoke", (source, command, args) => this.#invoke(source, command, args));
    this.runner.subscribe((m) => this.#queue(m));
  }

  async #invoke(source, command, args) {
    const call = { command, args };
    this.calls.push(call);
    let answer;
    if (command === "window.set_title") {
      answer =
        typeof args?.title === "string"
          ? ((this.title = args.title), { ok: true, value: null })
          : { ok: false, value: "window.set_title needs a text title" };
      this.windowCalls.push(call);
    } else if (command === "window.close") {
      answer = { ok: true, value: null };
      this.windowCalls.push(call);
      // As the shell: the window goes, its channels stop and the core hears of it.
      setTimeout(() => this.closeWindow(), 0);
    } else if (command.startsWith("dialog.")) {
      this.runner.queueDialogAnswer(this.dialogAnswers.shift() ?? []);
      answer = await this.runner.invoke(command, args);
      this.windowCalls.push(call);
    } else if (this.faults.has(command)) {
      answer = { ok: false, value: this.faults.get(command) };
      this.faults.delete(command);
    } else {
      if (this.holds.has(command)) await this.holds.get(command);
      answer = await this.runner.invoke(command, args);
      if (command === "open_tool_window" && answer.ok && this.follow) {
        this.#followToolWindow(args?.toolId).catch((e) => this.scenario.pageErrors.push(String(e)));
      }
    }
    Object.assign(call, answer);
    return answer;
  }

  async #followToolWindow(toolId) {
    const label = `tool-${toolId}`;
    const open = this.scenario.pageFor(label);
    if (open) return open.page.bringToFront();
    await this.scenario.openPage({
      window: label,
      context: this.context,
      dataHome: this.dataHome,
      accountServer: this.server,
      followToolWindows: true,
    });
  }

  // Channel messages and events go to the page in arrival order, in batches.
  #queue(message) {
    this.outbox.push(message);
    if (!this.flushing) this.#flush();
  }

  async #flush() {
    this.flushing = true;
    while (this.outbox.length && !this.closed) {
      const batch = this.outbox.splice(0);
      try {
        await this.page.evaluate((list) => window.__kavoTestDeliver?.(list), batch);
      } catch {
        // A page that is navigating or closing drops what was meant for it, as the shell does.
      }
    }
    this.flushing = false;
  }

  // The window closing as the shell closes it: the page goes and the core is told.
  async closeWindow() {
    if (this.closed) return;
    this.closed = true;
    this.runner.closeWindow();
    await this.page.close().catch(() => {});
  }

  // The native calls made so far with this command name.
  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }
}
