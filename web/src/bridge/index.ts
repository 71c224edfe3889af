// The page's only way to the native side. Inside the desktop shell a call leaves as a
// "kavo:call" DOM event that the shell's isolated-world script forwards; replies, global
// events and channel messages come back as "kavo:message" events whose detail is JSON.
// A page-test harness can stand in for the shell through `window.kavoTestTransport`.
// In a plain browser (the preview mode) there is no bridge and every call rejects.
import { decodeInParts } from "./json-text";
import { Slices } from "./slices";
import type { ChannelArg, IncomingMessage, Mode, TestTransport } from "./types";

export type { ChannelArg, IncomingMessage, Mode, TestTransport } from "./types";

/** The text a call rejects with in the browser preview mode. */
export const NO_BRIDGE = "not running in the desktop shell";

const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
const channels = new Map<string, (message: unknown) => void>();
let nextId = 1;

function receive(message: IncomingMessage): void {
  if (!message || typeof message !== "object") return;
  if (message.kind === "reply") {
    const id = typeof message.id === "number" ? message.id : Number(message.id);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (message.ok) call.resolve(message.value ?? null);
    else call.reject(message.error);
  } else if (message.kind === "event") {
    for (const fn of [...(listeners.get(message.event) ?? [])]) {
      try {
        fn(message.payload);
      } catch (e) {
        console.error(e);
      }
    }
  } else if (message.kind === "channel") {
    channels.get(message.channel)?.(message.message);
  }
}

function detectMode(): Mode {
  if (typeof document === "undefined") return "preview";
  // Always announce the page: the shell marks the root element in answer, synchronously.
  document.dispatchEvent(new CustomEvent("kavo:hello"));
  if (typeof window !== "undefined" && window.kavoTestTransport) return "test";
  return document.documentElement.getAttribute("data-kavo-shell") === "gtk" ? "shell" : "preview";
}

/** How this page reaches the native side; fixed for the page's life. */
export const mode: Mode = detectMode();

/** True inside the desktop shell and under a test transport (the page then behaves as a desktop window). */
export function isDesktop(): boolean {
  return mode !== "preview";
}

let testTransport: TestTransport | null = null;
if (mode === "test") {
  testTransport = window.kavoTestTransport!;
  testTransport.onmessage = (message) => {
    receive(typeof message === "string" ? (JSON.parse(message) as IncomingMessage) : message);
  };
} else if (mode === "shell") {
  document.addEventListener("kavo:message", (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== "string") return;
    let message: IncomingMessage;
    try {
      message = JSON.parse(detail) as IncomingMessage;
    } catch {
      return;
    }
    receive(message);
  });
}

/**
 * Calls a native command. Resolves with its value; rejects with its error value exactly
 * as the native side sent it (a text, or an object such as {code, context, details}).
 */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (testTransport) return testTransport.invoke(command, args) as Promise<T>;
  if (mode !== "shell") return Promise.reject(NO_BRIDGE);
  return sendCall<T>((id) => JSON.stringify({ id, cmd: command, args }));
}

/** Hands the shell a call whose message `messageOf` writes for the call's id. */
function sendCall<T>(messageOf: (id: number) => string): Promise<T> {
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    document.dispatchEvent(new CustomEvent("kavo:call", { detail: messageOf(id) }));
  });
}

/** How long the pieces of a `TextInPieces` made from one string are, in UTF-16 units. */
const TEXT_PIECE_CHARS = 256 * 1024;

/**
 * A long text argument of `invokeInSlices`, in pieces that join to the text. Pieces must
 * not split a surrogate pair.
 */
export class TextInPieces {
  constructor(readonly pieces: readonly string[]) {}

  /**
   * Strings that join to the text (none splitting a surrogate pair), long ones cut into
   * pieces. Cutting a string that was joined from others makes it one string first, at
   * once: a long text is best given in the parts it was joined from.
   */
  static of(...parts: readonly string[]): TextInPieces {
    const pieces: string[] = [];
    for (const text of parts) {
      for (let from = 0; from < text.length; ) {
        let to = Math.min(text.length, from + TEXT_PIECE_CHARS);
        if (to === text.length && from === 0) {
          pieces.push(text);
          break;
        }
        // A high surrogate stays with the low one after it.
        if (to < text.length && (text.charCodeAt(to - 1) & 0xfc00) === 0xd800) to--;
        pieces.push(text.slice(from, to));
        from = to;
      }
    }
    return new TextInPieces(pieces);
  }

  /** The whole text (joined without copying). */
  join(): string {
    let text = "";
    for (const piece of this.pieces) text += piece;
    return text;
  }
}

/**
 * `invoke` for a call with long texts (`TextInPieces` arguments): inside the shell its
 * message is encoded a piece at a time, in slices of the page's time, where encoding
 * megabytes in one go holds the page up for a long moment. The message is the same.
 */
export async function invokeInSlices<T = unknown>(command: string, args: Record<string, unknown>): Promise<T> {
  if (mode !== "shell") {
    const plain: Record<string, unknown> = {};
    for (const [key, value] of Object.entries(args)) plain[key] = value instanceof TextInPieces ? value.join() : value;
    return invoke<T>(command, plain);
  }
  const encoded = await encodeArguments(args);
  // The shell copies the message as it takes it: that copy gets a task of its own.
  await new Promise((resolve) => setTimeout(resolve, 0));
  return sendCall<T>((id) => `{"id":${id},"cmd":${JSON.stringify(command)},"args":{${encoded}}}`);
}

/**
 * A call's arguments as JSON, without the braces around them, made in slices of the
 * page's time. `TextInPieces` arguments become strings.
 */
export async function encodeArguments(args: Record<string, unknown>): Promise<string> {
  const slices = new Slices();
  // Joined as the pieces come, which the engine does without copying.
  let encoded = "";
  for (const [key, value] of Object.entries(args)) {
    if (value === undefined) continue;
    encoded += (encoded ? "," : "") + JSON.stringify(key) + ":";
    if (!(value instanceof TextInPieces)) {
      encoded += JSON.stringify(value);
      continue;
    }
    encoded += '"';
    for (const piece of value.pieces) {
      encoded += JSON.stringify(piece).slice(1, -1);
      await slices.next();
    }
    encoded += '"';
  }
  return encoded;
}

/**
 * `invoke` for one long text, given as its UTF-8 bytes, sent over several calls of about
 * `partBytes` each, so that no one message holds it whole (the shell takes a call as one
 * message, and copies it at once). Inside the shell the text is written as JSON in a
 * worker and only decoded and joined into the messages here, in slices, so a text of
 * megabytes holds the page for no long moment; where no worker can run, the messages
 * are written in slices of the page's time (see `invokeInSlices`).
 * `call(index, count)` names the command and arguments of the part `index` of `count`;
 * the part goes under `key`. The calls go one after the other; the last one's value is
 * the answer, and a call that fails ends the text there. The bytes' buffer is moved to
 * the worker meanwhile: `returned` gets the bytes back (in their buffer, moved back) once
 * the parts are written, before they are sent; a worker that dies keeps them.
 */
export async function invokeWithTextInParts<T = unknown>(
  call: (index: number, count: number) => { command: string; args: Record<string, unknown> },
  key: string,
  bytes: Uint8Array,
  returned: (bytes: Uint8Array) => void = () => {},
  partBytes = 1 << 20,
): Promise<T> {
  const written = mode === "shell" ? await quoteInWorker(bytes, returned, partBytes) : null;
  if (written === null) {
    // Without the shell's messages (or a worker): the text in parts of as many UTF-16
    // units, each call as `invoke` or `invokeInSlices` makes it.
    const text = textDecoder.decode(bytes);
    returned(bytes);
    const parts = cutText(text, partBytes);
    let answer: T | undefined;
    for (const [index, part] of parts.entries()) {
      const { command, args } = call(index, parts.length);
      answer = await (mode === "shell" ? invokeInSlices<T>(command, { ...args, [key]: TextInPieces.of(part) }) : invoke<T>(command, { ...args, [key]: part }));
    }
    return answer as T;
  }
  const { json, ends } = written;
  const slices = new Slices();
  let answer: T | undefined;
  let from = 0;
  for (const [index, to] of ends.entries()) {
    const part = await decodeInParts(json.subarray(from, to), () => slices.next());
    const { command, args } = call(index, ends.length);
    answer = await sendWithQuoted<T>(command, args, key, `"${part}"`);
    from = to;
  }
  return answer as T;
}

/** `text` in parts of `size` UTF-16 units (none splitting a surrogate pair). */
function cutText(text: string, size: number): string[] {
  const parts: string[] = [];
  for (let from = 0; from < text.length || parts.length === 0; ) {
    let to = Math.min(text.length, from + size);
    if (to < text.length && (text.charCodeAt(to - 1) & 0xfc00) === 0xd800) to--;
    parts.push(text.slice(from, to));
    from = to;
  }
  return parts;
}

/** Sends a call whose argument `key` is `quoted`, a text already written as JSON. */
async function sendWithQuoted<T>(command: string, args: Record<string, unknown>, key: string, quoted: string): Promise<T> {
  const rest = await encodeArguments(args);
  // The shell copies the message as it takes it: that copy gets a task of its own.
  await new Promise((resolve) => setTimeout(resolve, 0));
  return sendCall<T>((id) => `{"id":${id},"cmd":${JSON.stringify(command)},"args":{${rest}${rest ? "," : ""}${JSON.stringify(key)}:${quoted}}}`);
}

// A byte order mark stays a character of the text.
const textDecoder = new TextDecoder("utf-8", { ignoreBOM: true });

interface Written {
  json: Uint8Array;
  ends: number[];
}
interface Quoting {
  resolve: (written: Written) => void;
  reject: (e: unknown) => void;
  returned: (bytes: ArrayBuffer) => void;
}
/**
 * The worker that writes texts as JSON: started with the first long text and kept for
 * the page's life (each text has an id). Null once it failed: the page then writes them
 * itself.
 */
let quoter: { worker: Worker; waiting: Map<number, Quoting> } | null | undefined;
let nextQuote = 1;

/**
 * The text of `bytes` as the inside of a JSON string, with where it may be cut into parts
 * of about `part` bytes (see `jsonTextParts`; the bytes moved to the worker and back);
 * null when no worker can run, the bytes untouched. Rejects when the worker fails.
 */
async function quoteInWorker(bytes: Uint8Array, returned: (bytes: Uint8Array) => void, part: number): Promise<Written | null> {
  if (quoter === undefined) {
    try {
      const worker = new Worker(new URL("./json-text-worker.ts", import.meta.url), { type: "module" });
      const waiting = new Map<number, Quoting>();
      worker.onmessage = (e: MessageEvent<{ id: number; json?: Uint8Array; ends?: number[]; buffer: ArrayBuffer; failed?: string }>) => {
        const call = waiting.get(e.data.id);
        if (!call) return;
        waiting.delete(e.data.id);
        call.returned(e.data.buffer);
        if (e.data.json && e.data.ends) call.resolve({ json: e.data.json, ends: e.data.ends });
        else call.reject(new Error(e.data.failed ?? "the text could not be written as JSON"));
      };
      worker.onerror = (e) => {
        // It failed to load or died: the texts it had are gone with it (moved there), so
        // their calls fail; later texts are written in the page.
        e.preventDefault();
        worker.terminate();
        quoter = null;
        for (const call of waiting.values()) call.reject(new Error(e.message || "the worker writing the text failed"));
        waiting.clear();
      };
      quoter = { worker, waiting };
    } catch {
      quoter = null;
    }
  }
  if (!quoter) return null;
  const { worker, waiting } = quoter;
  const id = nextQuote++;
  const { byteOffset, byteLength } = bytes;
  return new Promise<Written>((resolve, reject) => {
    waiting.set(id, { resolve, reject, returned: (buffer) => returned(new Uint8Array(buffer, byteOffset, byteLength)) });
    // The whole buffer moves (no copy), with where the text is in it.
    const buffer = bytes.buffer as ArrayBuffer;
    worker.postMessage({ id, buffer, offset: byteOffset, length: byteLength, part }, [buffer]);
  });
}

/** Subscribes to a global event (for example "account-updated"); returns the unsubscribe function. */
export function listen<T = unknown>(event: string, fn: (payload: T) => void): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const f = fn as (payload: unknown) => void;
  set.add(f);
  return () => {
    listeners.get(event)?.delete(f);
  };
}

/** A per-call channel: pass the returned value as the command's channel argument. */
export function channel<T = unknown>(fn: (message: T) => void): ChannelArg {
  const id = `ch-${nextId++}-${Math.random().toString(36).slice(2, 10)}`;
  channels.set(id, fn as (message: unknown) => void);
  return { $channel: id };
}

/** Stops delivering a channel's messages (its call has finished or its page part went away). */
export function closeChannel(arg: ChannelArg): void {
  channels.delete(arg.$channel);
}

/** The shell's window API: sets this window's title. */
export function setWindowTitle(title: string): Promise<unknown> {
  return invoke("window.set_title", { title });
}

/** The shell's window API: closes this window. */
export function closeWindow(): Promise<unknown> {
  return invoke("window.close", {});
}

/**
 * Sent on `window`, cancelable, before this window closes (its close button, the window
 * manager's, or the application quitting): a page whose work would be lost cancels it,
 * keeps or asks, and closes with `closeWindow` itself.
 */
export const BEFORE_CLOSE = "kavo:before-close";

/** The shell's request to close this window; answered by closing or by `window.keep_open`. */
export const CLOSE_REQUESTED = "close-requested";

/**
 * Closes this window unless a page cancels `BEFORE_CLOSE`. True when it closes. When
 * cancelled and `answerShell` is set, tells the shell that the page holds the window
 * (the shell would otherwise close it after a short wait).
 */
export function requestClose(answerShell = false): boolean {
  if (window.dispatchEvent(new Event(BEFORE_CLOSE, { cancelable: true }))) {
    void closeWindow().catch(() => {});
    return true;
  }
  if (answerShell) void invoke("window.keep_open", {}).catch(() => {});
  return false;
}

if (mode !== "preview") listen(CLOSE_REQUESTED, () => requestClose(true));

// A small global for the shell's self-test and for debugging in the web inspector.
if (typeof window !== "undefined") {
  window.kavo = Object.freeze({
    desktop: isDesktop(),
    mode,
    invoke: (cmd: string, args?: Record<string, unknown>) => invoke(cmd, args ?? {}),
    listen,
    channel,
    setTitle: setWindowTitle,
    closeWindow,
  });
}
