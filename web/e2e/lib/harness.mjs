// The page-test harness: one Chromium, the built interface on a loopback server, and per
// page one kavo-invoke runner that the page's test transport is relayed to.
//
// The transport contract (shared with every other test tool): before the page's scripts
// run, `window.kavoTestTransport = {invoke(command, args), onmessage}` exists; `invoke`
// resolves with the command's value or rejects with its error value unchanged, and the
// harness delivers channel messages and global events by calling `onmessage` with
// {kind: "channel", channel, message} or {kind: "event", event, payload}.
//
// Here the transport is a WebSocket from each document of a page to the scenario's
// server of the interface (same origin, so the shell's policy lets it through): calls go
// up as {id, command, args}, and down come arrays of what is ready, in the core's order:
// answers {kind: "reply", id, ok, value}, channel messages and events, as UTF-8 JSON in
// binary messages, after a byte that is 1 when the JSON is in ASCII only (0 otherwise).
// The socket lives in a shared worker of the document's own, which hands each message
// over to the document without copying it: the driver does not watch shared workers,
// while on a page it copies every socket message whole into its own protocol (a file
// range of 4 MiB cost the browser and the test process most of a second that way), and it
// watches a dedicated worker's socket too (a terminal's output ran a third slower through
// one). The document reads each batch itself: taking messages the worker had parsed (a
// copy of each) made a terminal's output slower in the page than this, and a streamed
// response read by the document in place of the worker's socket made it no faster.
// Answers of megabytes pass through the relay as the text kavo-invoke wrote, never
// parsed. The page takes one message per task, as the shell hands each over with a
// script run of its own. Window calls
// ("window.set_title", "window.close", "window.keep_open") belong to the shell, so the harness answers them
// itself, as the desktop shell does, and records them; the native dialogs ("dialog.*") go
// to the runner with the answer the test queued, and are recorded too.
import { isAscii } from "node:buffer";
import { randomUUID } from "node:crypto";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startStaticServer, shellContentSecurityPolicy } from "./static-server.mjs";
import { startAccountServer } from "./account-server.mjs";
import { RawChannelMessage, RawJson, Runner, slicePieces } from "./runner.mjs";
import { keyringAvailable, startKeyring } from "./keyring.mjs";
import { acceptWebSocket } from "./web-socket.mjs";
import { expectAccessible } from "./accessibility.mjs";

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

// The shared worker that holds a document's relay socket, served at RELAY_WORKER with the
// socket's address as its query: messages from the document go up as they are, binary
// messages come down to the document as transferred buffers.
const RELAY_WORKER = "/__kavo-relay/socket.js";
const relayWorkerScript = `onconnect = (e) => {
  const port = e.ports[0];
  const socket = new WebSocket(new URL(location.href).searchParams.get("url"));
  socket.binaryType = "arraybuffer";
  const unsent = [];
  socket.onopen = () => { for (const text of unsent.splice(0)) socket.send(text); };
  socket.onmessage = (m) => port.postMessage(m.data, [m.data]);
  socket.onerror = () => port.postMessage("the test relay's socket failed");
  port.onmessage = (m) => (socket.readyState === WebSocket.OPEN ? socket.send(m.data) : unsent.push(m.data));
};`;

// Runs in every frame of a page before the page's own scripts; only the top frame gets
// the transport, as only top frames reach the bridge in the shell.
const transportScript = (url) => `(() => {
  if (window !== window.top) return;
  // A worker per document: its name is its own, so a reload gets a fresh one.
  const relay = new SharedWorker(${JSON.stringify(RELAY_WORKER)} + "?url=" + encodeURIComponent(${JSON.stringify(url)}), {
    name: "kavo-relay-" + Math.random().toString(36).slice(2) + "-" + Date.now(),
  });
  const decoder = new TextDecoder();
  // A batch in ASCII only (the relay says so in its first byte) reads the same in a
  // single-byte decoder, which skips UTF-8's checks: a file range alone decodes a quarter
  // faster.
  const asciiDecoder = new TextDecoder("latin1");
  const calls = new Map();
  let nextId = 1;
  // Messages wait here for their turn, and for the page to listen.
  const inbox = [];
  let handler = null;
  let scheduled = false;
  const tick = new MessageChannel();
  const pump = () => {
    scheduled = false;
    const m = inbox[0];
    if (!m || (m.kind !== "reply" && !handler)) return;
    inbox.shift();
    if (m.kind === "reply") {
      const call = calls.get(m.id);
      calls.delete(m.id);
      if (call) (m.ok ? call.resolve(m.value) : call.reject(m.value));
    } else {
      try { handler(m); } catch (e) { setTimeout(() => { throw e; }); }
    }
    if (inbox.length) schedule();
  };
  const schedule = () => {
    if (!scheduled) (scheduled = true), tick.port2.postMessage(0);
  };
  tick.port1.onmessage = pump;
  relay.onerror = () => console.error("the test relay's worker failed");
  // A batch of megabytes is mostly one long string (a file range's Base64): JSON.parse
  // would copy it into a string of its own, fresh memory that costs this thread more than
  // the rest of the message. Long strings without escapes are cut out of the text instead
  // (a slice shares the text's memory) and put back once the rest is parsed. Only the
  // first literals are looked at, so a big message of many short strings costs little
  // more than a parse.
  const LONG_STRING = 1 << 16;
  const MAX_LITERALS = 256;
  const BACKSLASH = String.fromCharCode(92);
  const mark = "\\uffff" + Math.random().toString(36).slice(2) + ":";
  const restore = (v, spans) => {
    if (typeof v === "string") return v.startsWith(mark) ? spans[Number(v.slice(mark.length))] : v;
    if (v && typeof v === "object") {
      for (const k of Object.keys(v)) {
        const r = restore(v[k], spans);
        if (r !== v[k]) v[k] = r;
      }
    }
    return v;
  };
  const parseBatch = (buffer) => {
    const bytes = new Uint8Array(buffer);
    const text = (bytes[0] === 1 ? asciiDecoder : decoder).decode(bytes.subarray(1));
    if (text.length < LONG_STRING) return JSON.parse(text);
    const spans = [];
    let skeleton = "";
    let from = 0;
    let at = 0;
    let backslash = -2;
    for (let n = 0; n < MAX_LITERALS; n++) {
      const open = text.indexOf('"', at);
      if (open < 0) break;
      // The literal ends at the next quote after an even run of backslashes.
      let close = open;
      for (;;) {
        close = text.indexOf('"', close + 1);
        if (close < 0) return JSON.parse(text);
        let k = close - 1;
        while (text.charCodeAt(k) === 92) k--;
        if ((close - 1 - k) % 2 === 0) break;
      }
      if (close - open - 1 >= LONG_STRING) {
        if (backslash !== -1 && backslash < open) backslash = text.indexOf(BACKSLASH, open);
        if (backslash === -1 || backslash > close) {
          skeleton += text.slice(from, open) + JSON.stringify(mark + spans.length);
          spans.push(text.slice(open + 1, close));
          from = close + 1;
        }
      }
      at = close + 1;
    }
    if (!spans.length) return JSON.parse(text);
    return restore(JSON.parse(skeleton + text.slice(from)), spans);
  };
  relay.port.onmessage = (e) => {
    if (typeof e.data === "string") {
      console.error(e.data);
      return;
    }
    for (const m of parseBatch(e.data)) inbox.push(m);
    if (!scheduled) pump();
  };
  const transport = {
    invoke(command, args) {
      const id = nextId++;
      const text = JSON.stringify({ id, command, args: args === undefined ? {} : args });
      return new Promise((resolve, reject) => {
        calls.set(id, { resolve, reject });
        relay.port.postMessage(text);
      });
    },
  };
  Object.defineProperty(transport, "onmessage", {
    enumerable: true,
    get() { return handler; },
    set(fn) {
      handler = typeof fn === "function" ? fn : null;
      if (handler && inbox.length) schedule();
    },
  });
  window.kavoTestTransport = transport;
})();`;

const NOT_ASCII = /[^\x00-\x7f]/;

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
    this.server ??= startStaticServer(this.config.dist, { csp: this.harness.csp }).then((site) => {
      site.onUpgrade((req, socket, head) => this.#relay(req, socket, head));
      site.onRequest((req, res) => {
        if (new URL(req.url, "http://127.0.0.1").pathname !== RELAY_WORKER) return false;
        res.writeHead(200, {
          "Content-Type": "text/javascript; charset=utf-8",
          "Content-Security-Policy": this.harness.csp,
          "Cache-Control": "no-store",
        });
        res.end(relayWorkerScript);
        return true;
      });
      return site;
    });
    return this.server;
  }

  // A document's relay socket: /__kavo-relay/<token of its page>.
  #relay(req, socket, head) {
    const token = /^\/__kavo-relay\/([\w-]+)$/.exec(new URL(req.url, "http://127.0.0.1").pathname)?.[1];
    const kp = token && this.pages.find((p) => p.token === token);
    if (!kp) {
      socket.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
      return;
    }
    const conn = acceptWebSocket(req, socket, head);
    if (conn) kp.connect(conn);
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
  //   invokeArgs: further kavo-invoke options for this page's runner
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
      extraArgs: options.invokeArgs ?? [],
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

  // A screenshot for people to look at, under web-shots/. What is worth a shot is a main
  // state of a page: axe-core checks it too, in the page's own language and appearance
  // (the shot scenarios go through all four).
  async shot(kp, name, { accessible = true } = {}) {
    const file = path.join(this.config.shots, `${name}.png`);
    mkdirSync(path.dirname(file), { recursive: true });
    await (kp.page ?? kp).screenshot({ path: file });
    if (accessible) await expectAccessible(kp, `the state shot as ${name}`, { looks: null });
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
// {command, args, ok, value} (ok/value once answered; an answer of megabytes, such as a
// file range, keeps only its size: {ok, valueBytes}); `windowCalls` only the window
// calls; `title` is the last title the page set.
export class KavoPage {
  constructor(scenario, page, runner, { window, context, dataHome, server, follow }) {
    Object.assign(this, { scenario, page, runner, window, context, dataHome, server, follow });
    this.calls = [];
    this.windowCalls = [];
    this.title = null;
    this.closed = false;
    this.consoleErrors = [];
    this.token = randomUUID();
    this.socket = null;
    this.outbox = [];
    this.flushQueued = false;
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
      // A failed load names no file in its text; its location does.
      if (m.type() === "error") this.consoleErrors.push(m.location()?.url ? `${m.text()} (${m.location().url})` : m.text());
    });
    page.on("close", () => (this.closed = true));
    const site = await this.scenario.site();
    await page.addInitScript(transportScript(`${site.origin.replace(/^http/, "ws")}/__kavo-relay/${this.token}`));
    this.runner.subscribe((m) => this.#send(m));
  }

  // A document of this page connected its relay socket: from now on the page's messages
  // go there (a reload's new document replaces the old one).
  connect(conn) {
    if (this.socket !== conn) this.socket?.close();
    this.socket = conn;
    conn.onmessage = (text) => {
      let request;
      try {
        request = JSON.parse(text);
      } catch {
        this.scenario.pageErrors.push(`${this.window}: unreadable relay message ${text.slice(0, 200)}`);
        return;
      }
      const reply = ({ ok, value }) => this.#send({ kind: "reply", id: request.id, ok, value }, conn);
      this.#invoke(request.command, request.args, reply).catch((e) => this.scenario.pageErrors.push(`${this.window}: ${e.stack || e}`));
    };
    conn.onclose = () => {
      if (this.socket === conn) this.socket = null;
    };
    if (this.outbox.length) this.#flush();
  }

  // Answers a call through `reply({ok, value})`; answers from the core are passed on as
  // they are read, so they keep their place among the core's other messages.
  async #invoke(command, args, reply) {
    const call = { command, args };
    this.calls.push(call);
    const answered = (answer) => {
      if (answer.value instanceof RawJson) Object.assign(call, { ok: answer.ok, valueBytes: answer.value.length });
      else Object.assign(call, answer);
      reply(answer);
    };
    if (command === "window.set_title") {
      this.windowCalls.push(call);
      answered(
        typeof args?.title === "string"
          ? ((this.title = args.title), { ok: true, value: null })
          : { ok: false, value: "window.set_title needs a text title" },
      );
    } else if (command === "window.close") {
      this.windowCalls.push(call);
      answered({ ok: true, value: null });
      // As the shell: the window goes, its channels stop and the core hears of it.
      setTimeout(() => this.closeWindow(), 0);
    } else if (command === "window.keep_open") {
      // As the shell: the page holds its window after a close request.
      this.windowCalls.push(call);
      clearTimeout(this.closeTimer);
      answered({ ok: true, value: null });
    } else if (command.startsWith("dialog.")) {
      this.runner.queueDialogAnswer(this.dialogAnswers.shift() ?? []);
      await this.runner.invoke(command, args, (answer) => {
        this.windowCalls.push(call);
        answered(answer);
      });
    } else if (this.faults.has(command)) {
      const value = this.faults.get(command);
      this.faults.delete(command);
      answered({ ok: false, value });
    } else {
      if (this.holds.has(command)) await this.holds.get(command);
      const answer = await this.runner.invoke(command, args, answered, { raw: true });
      if (command === "open_tool_window" && answer.ok && this.follow) {
        this.#followToolWindow(args?.toolId).catch((e) => this.scenario.pageErrors.push(String(e)));
      }
    }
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

  // Answers (for the document `conn` that asked), channel messages and events go to the
  // page in the core's order: what is read in one turn leaves as one batch at its end.
  #send(message, conn = null) {
    this.outbox.push([message, conn]);
    if (!this.flushQueued) {
      this.flushQueued = true;
      queueMicrotask(() => this.#flush());
    }
  }

  #flush() {
    this.flushQueued = false;
    if (this.closed) {
      this.outbox = [];
      return;
    }
    const socket = this.socket;
    // Between documents the page's messages wait for the next one; answers to a document
    // that went are dropped, as the shell drops them with the document.
    if (!socket?.open) return;
    const batch = this.outbox.splice(0).flatMap(([message, conn]) => (!conn || conn === socket ? [message] : []));
    if (!batch.length) return;
    // A value kept as text goes into the message as it is, between the texts around it.
    // The first byte says whether the message is in ASCII only (1) or not (0).
    const pieces = [Buffer.alloc(1)];
    let text = "[";
    for (const [i, m] of batch.entries()) {
      if (i > 0) text += ",";
      if (m instanceof RawChannelMessage) {
        // kavo-invoke's {"channel":ID,"message":…} with the page's kind put first.
        pieces.push(text + '{"kind":"channel",', ...slicePieces(m.line.pieces, 1, m.line.length));
        text = "";
      } else if (m.value instanceof RawJson) {
        text += JSON.stringify({ ...m, value: null }).slice(0, -"null}".length);
        pieces.push(text, ...m.value.pieces);
        text = "}";
      } else {
        text += JSON.stringify(m);
      }
    }
    pieces.push(text + "]");
    pieces[0][0] = pieces.every((p, i) => i === 0 || (typeof p === "string" ? !NOT_ASCII.test(p) : isAscii(p))) ? 1 : 0;
    socket.sendBinary(pieces);
  }

  // The window manager's close, as the shell handles it: the page is sent the close
  // request and closes itself (after keeping what it must), or answers "window.keep_open"
  // while it asks the user; a page that answers neither within the shell's five
  // seconds is closed anyway.
  requestClose() {
    this.#send({ kind: "event", event: "close-requested", payload: {} });
    clearTimeout(this.closeTimer);
    this.closeTimer = setTimeout(() => this.closeWindow(), 5000);
  }

  // The window closing as the shell closes it: the page goes and the core is told.
  async closeWindow() {
    clearTimeout(this.closeTimer);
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
