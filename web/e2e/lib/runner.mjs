// One `kavo-invoke --batch` process: the native core behind one page. It keeps its data
// (database, settings, crash report) in its own folder, and its secrets in the Secret
// Service on the session bus it is given (the harness gives each installation its own).
//
// Protocol (tools/kavo_invoke.cpp): request lines {"id","cmd","args","window"}; answers
// {"id","ok","value"} in completion order; channel messages {"channel","message"}; global
// events {"event","payload"}; {"close_window": LABEL} fires the window-destroyed event.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { LineProcess, LONG_LINE } from "./process.mjs";

export const BUNDLE_ID = "com.kavovelto.app";

// A value as kavo-invoke wrote it: JSON text in the pieces it was read in, not parsed.
export class RawJson {
  constructor(pieces, length) {
    this.pieces = pieces;
    this.length = length;
  }
}

// The bytes [from, to) of `pieces` as views of them, without copying.
export function slicePieces(pieces, from, to) {
  const out = [];
  let at = 0;
  for (const p of pieces) {
    const start = Math.max(from - at, 0);
    const end = Math.min(to - at, p.length);
    if (start < end) out.push(p.subarray(start, end));
    at += p.length;
  }
  return out;
}

const ANSWER_HEAD = /^\{"id":(\d+),"ok":(true|false),"value":/;
const CHANNEL_HEAD = /^\{"channel":("[\w-]*"),"message":/;
// A channel message of more than this many bytes (a terminal's output chunk) is passed
// on as the text kavo-invoke wrote, as the window's bridge passes it on: parsing it here
// and writing it out again for the page cost the relay more than the rest of its work.
const RAW_CHANNEL_LINE = 16 * 1024;

// A channel message kept as kavo-invoke's line {"channel":ID,"message":…}, in the pieces it
// was read in; `message` is parsed only when asked for (a test that looks at it).
export class RawChannelMessage {
  constructor(channel, pieces, length) {
    this.kind = "channel";
    this.channel = channel;
    this.line = new RawJson(pieces, length);
  }

  get message() {
    const value = JSON.parse(Buffer.concat(this.line.pieces, this.line.length).toString("utf8")).message;
    Object.defineProperty(this, "message", { value, enumerable: true });
    return value;
  }
}

export class Runner {
  // dataHome: the XDG data folder; the app's own folder is dataHome/com.kavovelto.app.
  // extraArgs: further kavo-invoke options (for example --capture-upstream-ca FILE).
  constructor(binary, { window = "main", accountServer, updateServer, dataHome, bus, logFile, extraArgs = [] }) {
    this.window = window;
    this.dataHome = dataHome;
    this.dataDir = path.join(dataHome, BUNDLE_ID);
    mkdirSync(this.dataDir, { recursive: true });
    this.pending = new Map();
    this.nextId = 1;
    this.listeners = new Set();
    this.problems = [];
    // Each page stands for one window of one application, and the pages of one
    // installation share its data folder: their runners are told to run side by side.
    const args = ["--batch", "--window", window, "--share-data-dir"];
    if (accountServer) args.push("--account-server", accountServer);
    // Never the compiled-in update server: tests stay on this machine. The stand-in
    // account server serves no update manifest, so a check there fails quickly.
    args.push("--update-server", updateServer ?? accountServer ?? "http://127.0.0.1:9");
    args.push(...extraArgs);
    this.proc = new LineProcess(binary, args, {
      env: {
        XDG_DATA_HOME: dataHome,
        KAVO_DB_PATH: path.join(dataHome, "kavo-velto.db"),
        ...(bus ? { DBUS_SESSION_BUS_ADDRESS: bus } : {}),
      },
      logFile,
      onLine: (m) => this.#onLine(m),
      onLongLine: (pieces, length) => this.#onLongLine(pieces, length),
      longLine: RAW_CHANNEL_LINE,
    });
    this.proc.exited.then(({ code, signal }) => {
      this.ended = true;
      if (!this.stopping) this.problems.push(`kavo-invoke (${window}) ended early: code ${code}, signal ${signal}`);
      for (const [, settle] of this.pending) settle({ ok: false, value: "kavo-invoke ended" });
      this.pending.clear();
    });
  }

  #onLine(m) {
    if (m.$text !== undefined || m.$error !== undefined) {
      this.problems.push(`kavo-invoke (${this.window}) printed: ${m.$text ?? m.$error}`);
    } else if ("id" in m && "ok" in m) {
      const settle = this.pending.get(m.id);
      if (!settle) {
        this.problems.push(`kavo-invoke (${this.window}) answered an unknown call: ${JSON.stringify(m)}`);
        return;
      }
      this.pending.delete(m.id);
      settle({ ok: m.ok, value: m.value });
    } else if ("channel" in m) {
      for (const fn of this.listeners) fn({ kind: "channel", channel: m.channel, message: m.message });
    } else if ("event" in m) {
      for (const fn of this.listeners) fn({ kind: "event", event: m.event, payload: m.payload });
    }
  }

  // An answer of megabytes (a file's bytes) for a caller that takes its value as text:
  // kavo-invoke writes every answer as {"id":N,"ok":B,"value":…}, so only the head is
  // read. Any other long line is parsed as usual.
  // A long channel message is passed on as it is (RawChannelMessage).
  #onLongLine(pieces, length) {
    const first = [];
    for (let i = 0, n = 0; i < pieces.length && n < 128; n += pieces[i].length, i++) first.push(pieces[i]);
    const start = Buffer.concat(first).subarray(0, 128).toString("latin1");
    const end = slicePieces(pieces, length - 1, length)[0];
    const channel = end?.[0] === 0x7d && CHANNEL_HEAD.exec(start);
    if (channel) {
      const message = new RawChannelMessage(JSON.parse(channel[1]), pieces, length);
      for (const fn of this.listeners) fn(message);
      return;
    }
    const head = length > LONG_LINE && ANSWER_HEAD.exec(start);
    const settle = head && this.pending.get(Number(head[1]));
    if (!settle?.raw || end?.[0] !== 0x7d) {
      let message;
      try {
        message = JSON.parse(Buffer.concat(pieces, length).toString("utf8"));
      } catch {
        message = { $text: Buffer.concat(pieces, Math.min(length, 200)).toString("utf8") + "…" };
      }
      this.#onLine(message);
      return;
    }
    this.pending.delete(Number(head[1]));
    const from = head[0].length;
    settle({ ok: head[2] === "true", value: new RawJson(slicePieces(pieces, from, length - 1), length - 1 - from) });
  }

  // Resolves with {ok, value}: the command's value, or its error value unchanged.
  // `onAnswer(answer)`, when given, runs as the answer is read, before any later line is
  // handed on: a relay keeps answers and messages in the core's order that way. With
  // `raw`, a value of more than LONG_LINE bytes comes as a RawJson.
  invoke(cmd, args, onAnswer, { raw = false } = {}) {
    if (this.ended) {
      const answer = { ok: false, value: "kavo-invoke ended" };
      onAnswer?.(answer);
      return Promise.resolve(answer);
    }
    const id = this.nextId++;
    return new Promise((resolve) => {
      const settle = (answer) => {
        onAnswer?.(answer);
        resolve(answer);
      };
      settle.raw = raw;
      this.pending.set(id, settle);
      this.proc.send({ id, cmd, args: args ?? {}, window: this.window });
    });
  }

  // Messages for the page: {kind: "channel", channel, message} or {kind: "event", event, payload}.
  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  closeWindow() {
    this.proc.send({ close_window: this.window });
  }

  // What the next native dialog answers, as if the user chose `paths` ([]: cancelled).
  queueDialogAnswer(paths) {
    this.proc.send({ dialog_answer: paths });
  }

  async stop() {
    this.stopping = true;
    return this.proc.stop(15000);
  }
}
