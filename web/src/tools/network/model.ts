// The Network page's pure rules: how a record reads in the list (host, path, status
// group, sizes), the filter, the heads and bodies of the detail view, and the document
// that "save records" writes.
import type { CaptureRecord } from "./api";

export type StatusGroup = "all" | "2xx" | "3xx" | "4xx" | "5xx" | "none";

export interface Filter {
  /** Words that must all appear in the method, URL or status (any letter case). */
  text: string;
  /** A method, or "" for every method. */
  method: string;
  status: StatusGroup;
}

export const NO_FILTER: Filter = { text: "", method: "", status: "all" };

/** The value the native side writes in place of a secret header's value. */
export const MASKED = "[已遮罩]";
/** The value the native side writes in place of a header value with bytes it does not show. */
export const BINARY = "<二进制>";

/** The preview limit of each body, in bytes. */
export const PREVIEW_LIMIT = 65536;

/** Host (with a port when the URL names one) and path with query, for the list's columns. */
export function splitUrl(record: Pick<CaptureRecord, "kind" | "method" | "url">): { host: string; path: string } {
  // A tunnel's URL is its target: "https://host:port" from the plain engine, the bare
  // "host:port" from the decrypting one.
  if (record.kind === "connect" || record.method === "CONNECT") return { host: record.url.replace(/^https:\/\//, ""), path: "" };
  try {
    const u = new URL(record.url);
    return { host: u.host, path: u.pathname + u.search };
  } catch {
    return { host: "", path: record.url };
  }
}

export function statusGroup(status: number | null): Exclude<StatusGroup, "all"> | "other" {
  if (status === null) return "none";
  if (status >= 200 && status < 300) return "2xx";
  if (status >= 300 && status < 400) return "3xx";
  if (status >= 400 && status < 500) return "4xx";
  if (status >= 500 && status < 600) return "5xx";
  return "other";
}

export function isFiltered(filter: Filter): boolean {
  return filter.text.trim() !== "" || filter.method !== "" || filter.status !== "all";
}

/** The records the filter lets through, in their order. */
export function applyFilter(records: readonly CaptureRecord[], filter: Filter): CaptureRecord[] {
  if (!isFiltered(filter)) return records as CaptureRecord[];
  const words = filter.text.toLowerCase().split(/\s+/).filter(Boolean);
  return records.filter((r) => {
    if (filter.method && r.method !== filter.method) return false;
    if (filter.status !== "all" && statusGroup(r.status) !== filter.status) return false;
    if (words.length === 0) return true;
    const hay = `${r.method} ${r.url} ${r.status ?? ""}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

/** The methods seen, common ones first, then the rest alphabetically. */
export function methodsOf(records: readonly CaptureRecord[]): string[] {
  const order = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "CONNECT"];
  const seen = new Set(records.map((r) => r.method));
  const known = order.filter((m) => seen.has(m));
  const rest = [...seen].filter((m) => !order.includes(m)).sort();
  return [...known, ...rest];
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(n < 10 * 1024 ? 1 : 0)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/** The time an exchange took; null where it is not measured (decrypted exchanges). */
export function formatDuration(record: Pick<CaptureRecord, "kind" | "duration_ms">): string | null {
  if (record.kind === "https") return null;
  const ms = record.duration_ms;
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(ms < 10_000 ? 2 : 1)} s`;
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")} min`;
}

/** The record's time of day in local time, to the second (HH:MM:SS). */
export function formatClock(timestamp: string): string {
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return "";
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export interface HeaderLine {
  name: string;
  value: string;
}

export interface Head {
  /** The request or status line, when the head carries one (the plain engine's heads do). */
  startLine: string | null;
  headers: HeaderLine[];
}

const START_LINE = /^(HTTP\/\d(\.\d)?\s|[A-Za-z-]+\s+\S+\s+HTTP\/\d)/;

/**
 * Reads a recorded head: the plain engine records it as it travelled (a start line, then
 * "Name: value" lines joined by CRLF); the decrypting engine as lower-case "name: value"
 * lines joined by LF, without a start line.
 */
export function parseHead(text: string | null): Head {
  if (!text) return { startLine: null, headers: [] };
  const lines = text.split(/\r?\n/).filter((l) => l !== "");
  let startLine: string | null = null;
  if (lines.length && START_LINE.test(lines[0]!)) startLine = lines.shift()!;
  const headers = lines.map((line) => {
    const colon = line.indexOf(":");
    if (colon <= 0) return { name: line, value: "" };
    return { name: line.slice(0, colon), value: line.slice(colon + 1).replace(/^[ \t]+/, "") };
  });
  return { startLine, headers };
}

/** Whether a recorded head says its body travelled in chunked framing. */
export function isChunked(head: Head): boolean {
  return head.headers.some((h) => h.name.toLowerCase() === "transfer-encoding" && /(^|,)\s*chunked\s*$/i.test(h.value));
}

/**
 * The payload of a body recorded with its chunked framing ("1f\r\n…\r\n0\r\n\r\n"):
 * the engine keeps the bytes as they travelled, the page shows what they carry. Sizes
 * count UTF-8 bytes. A preview cut short (`truncated`) gives what its complete and
 * partial chunks hold; framing that does not read as chunks gives null (show it raw).
 */
export function decodeChunked(text: string, truncated = false): string | null {
  const bytes = new TextEncoder().encode(text);
  const out: Uint8Array[] = [];
  let at = 0;
  const lineEnd = (from: number) => {
    for (let i = from; i + 1 < bytes.length; i++) if (bytes[i] === 13 && bytes[i + 1] === 10) return i;
    return -1;
  };
  for (;;) {
    const end = lineEnd(at);
    if (end < 0) return truncated && out.length ? join(out) : null;
    const sizeText = new TextDecoder().decode(bytes.subarray(at, end)).split(";")[0]!.trim();
    if (!/^[0-9a-fA-F]{1,8}$/.test(sizeText)) return null;
    const size = parseInt(sizeText, 16);
    at = end + 2;
    if (size === 0) return join(out);
    if (at + size > bytes.length) {
      if (!truncated) return null;
      out.push(bytes.subarray(at));
      return join(out);
    }
    out.push(bytes.subarray(at, at + size));
    at += size;
    if (at === bytes.length && truncated) return join(out);
    if (bytes[at] !== 13 || bytes[at + 1] !== 10) return null;
    at += 2;
  }
}

function join(parts: Uint8Array[]): string {
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return new TextDecoder().decode(all);
}

/** The body pretty-printed when it is a JSON object or array; null otherwise (or when cut). */
export function prettyJson(text: string | null, truncated = false): string | null {
  if (!text || truncated || !/^\s*[[{]/.test(text)) return null;
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return null;
  }
}

/** The preview's text as UTF-8, in Base64. */
export function base64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** After a stop the page keeps its copy; nothing in it is in progress any more. */
export function markInactive(records: readonly CaptureRecord[]): CaptureRecord[] {
  return records.map((r) => (r.active ? { ...r, active: false } : r));
}

/** The saved document: the records as the page holds them, indented by two spaces. */
export function captureDocument(records: readonly CaptureRecord[], now: Date): string {
  return JSON.stringify({ version: 1, exported_at: now.toISOString(), events: records }, null, 2);
}

/** Where the list should move for a key; null for keys it does not handle. */
export function nextIndex(key: string, current: number, count: number, page: number): number | null {
  if (count === 0) return null;
  const last = count - 1;
  const from = current < 0 ? -1 : Math.min(current, last);
  switch (key) {
    case "ArrowDown":
      return Math.min(from + 1, last);
    case "ArrowUp":
      return from < 0 ? last : Math.max(from - 1, 0);
    case "Home":
      return 0;
    case "End":
      return last;
    case "PageDown":
      return Math.min(Math.max(from, 0) + page, last);
    case "PageUp":
      return Math.max(from - page, 0);
    default:
      return null;
  }
}
