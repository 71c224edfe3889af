// Recent front-end errors, kept so that a feedback or crash report can say what went
// wrong in the page. Every window writes to the same local-storage list, so the list
// is read afresh on each change instead of being held in memory.
//
// Nothing secret may reach the list: messages are redacted before they are stored and
// again when they are read back (another window or an older build may have written
// the list), then cut to a fixed length.

export const EVENTS_KEY = "kavo.diagnostics.events";
export const MAX_EVENTS = 30;
export const MAX_MESSAGE_LENGTH = 1000;
const MAX_USER_AGENT_LENGTH = 240;

export type DiagnosticEventType = "error" | "unhandledrejection";

export interface DiagnosticEvent {
  at: string;
  type: DiagnosticEventType;
  message: string;
}

export interface Diagnostics {
  platform: string;
  language: string;
  user_agent: string;
  events: DiagnosticEvent[];
}

/** The subset of `Storage` used here, so tests can pass a plain map. */
export type KeyValueStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

const REDACTED = "[redacted]";

// "Bearer <token>" anywhere: in a header dump, a URL, an error message. Text that was
// redacted before is left alone, so redacting twice changes nothing.
const BEARER = /\bBearer\s+(?!\[redacted\])[^\s"'`,;)}\]]+/gi;

// key = value, key: value, "key": "value", key='value' for the secret key names. No
// left word boundary on purpose: access_token and client_secret are secrets too.
const SECRET_PARAM =
  /(password|passwd|secret|token|api_key|api-key)(["']?\s*[:=]\s*)(\[redacted\]|"[^"]*"|'[^']*'|[^\s"'`&,;)}\]]+)/gi;

/** Replaces bearer tokens and the values of secret-looking parameters. */
export function redact(text: string): string {
  return text.replace(BEARER, "Bearer " + REDACTED).replace(SECRET_PARAM, (_all, key: string, sep: string, value: string) => {
    const quote = value[0] === '"' || value[0] === "'" ? value[0] : "";
    return key + sep + quote + REDACTED + quote;
  });
}

/** At most `max` characters, counted as code points so a surrogate pair is never split. */
export function cut(text: string, max = MAX_MESSAGE_LENGTH): string {
  if (text.length <= max) return text;
  const points = Array.from(text);
  return points.length <= max ? text : points.slice(0, max).join("");
}

/** What is stored for a message: redacted first, so a cut never exposes half a secret. */
export function cleanMessage(text: string): string {
  return cut(redact(text));
}

/** A readable text for whatever was thrown or rejected. */
export function describeReason(reason: unknown): string {
  if (reason instanceof Error) {
    const head = reason.name && reason.name !== "Error" ? `${reason.name}: ${reason.message}` : reason.message;
    return head || reason.name || "Error";
  }
  if (typeof reason === "string") return reason;
  if (reason === undefined) return "undefined";
  try {
    const json = JSON.stringify(reason);
    if (json !== undefined) return json;
  } catch {
    // A cyclic object: fall back to its string form.
  }
  return String(reason);
}

function isEvent(value: unknown): value is DiagnosticEvent {
  if (!value || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.at === "string" &&
    (v.type === "error" || v.type === "unhandledrejection") &&
    typeof v.message === "string"
  );
}

/** The stored list, oldest first, at most the last `MAX_EVENTS`; unreadable content reads as empty. */
export function readEvents(storage: KeyValueStore): DiagnosticEvent[] {
  let raw: string | null;
  try {
    raw = storage.getItem(EVENTS_KEY);
  } catch {
    return [];
  }
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter(isEvent)
    .slice(-MAX_EVENTS)
    .map((e) => ({ at: e.at, type: e.type, message: cleanMessage(e.message) }));
}

/** Appends one event and drops the oldest beyond `MAX_EVENTS`. Storage failures are ignored. */
export function recordEvent(
  storage: KeyValueStore,
  type: DiagnosticEventType,
  message: string,
  now: Date = new Date(),
): void {
  const events = readEvents(storage);
  events.push({ at: now.toISOString(), type, message: cleanMessage(message) });
  try {
    storage.setItem(EVENTS_KEY, JSON.stringify(events.slice(-MAX_EVENTS)));
  } catch {
    // Storage full or disabled: diagnostics are best effort.
  }
}

export function clearEvents(storage: KeyValueStore): void {
  try {
    storage.removeItem(EVENTS_KEY);
  } catch {
    // Nothing to do when storage is unavailable.
  }
}

export interface NavigatorInfo {
  platform?: string;
  language?: string;
  userAgent?: string;
}

/** The diagnostics value attached to feedback and crash reports. */
export function collectDiagnostics(nav: NavigatorInfo, storage: KeyValueStore): Diagnostics {
  return {
    platform: nav.platform || "unknown",
    language: nav.language || "unknown",
    user_agent: cut(nav.userAgent ?? "", MAX_USER_AGENT_LENGTH),
    events: readEvents(storage),
  };
}

function errorEventMessage(event: ErrorEvent): string {
  const base = event.error !== undefined && event.error !== null ? describeReason(event.error) : event.message;
  const where = event.filename ? ` (${event.filename}:${event.lineno}:${event.colno})` : "";
  return (base || "Script error") + where;
}

/**
 * Starts recording window errors and unhandled rejections into local storage.
 * Answers a function that stops it. Safe to call once per window.
 */
export function installDiagnostics(win: Window = window): () => void {
  const onError = (event: ErrorEvent) => {
    recordEvent(win.localStorage, "error", errorEventMessage(event));
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    recordEvent(win.localStorage, "unhandledrejection", describeReason(event.reason));
  };
  win.addEventListener("error", onError);
  win.addEventListener("unhandledrejection", onRejection);
  return () => {
    win.removeEventListener("error", onError);
    win.removeEventListener("unhandledrejection", onRejection);
  };
}

/** The diagnostics value for this page's window. */
export function currentDiagnostics(): Diagnostics {
  return collectDiagnostics(navigator, localStorage);
}
