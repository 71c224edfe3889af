// Reading a response for display: sizes, the content type, JSON pretty-printing and the
// cookies the server set. Pure.
import type { ApiEntry, ApiResponseOutput } from "./api";

/** Bytes in binary units, as the page's limits are written ("5 MiB"). */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(n < 10 * 1024 ? 2 : 1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MiB`;
}

export function formatDuration(ms: number): string {
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(2)} s`;
}

export function contentType(headers: readonly ApiEntry[]): string {
  const h = headers.find((x) => x.key.toLowerCase() === "content-type");
  return (h?.value.split(";")[0] ?? "").trim().toLowerCase();
}

/** The body pretty-printed when it is JSON (by its type, or by its look); null otherwise. */
export function prettyJson(res: ApiResponseOutput): string | null {
  if (res.body_encoding !== "text" || res.truncated) return null;
  const type = contentType(res.headers);
  const looks = /^\s*[[{]/.test(res.body);
  if (!type.includes("json") && !looks) return null;
  try {
    return JSON.stringify(JSON.parse(res.body), null, 2);
  } catch {
    return null;
  }
}

export function statusTone(status: number): "ok" | "redirect" | "client" | "server" | "info" {
  if (status >= 500) return "server";
  if (status >= 400) return "client";
  if (status >= 300) return "redirect";
  if (status >= 200) return "ok";
  return "info";
}

export interface Cookie {
  name: string;
  value: string;
  domain: string;
  path: string;
  expires: string;
  httpOnly: boolean;
  secure: boolean;
  sameSite: string;
}

/** The cookies of the response's Set-Cookie headers. */
export function responseCookies(headers: readonly ApiEntry[]): Cookie[] {
  return headers
    .filter((h) => h.key.toLowerCase() === "set-cookie")
    .map((h) => {
      const [pair = "", ...attrs] = h.value.split(";");
      const eq = pair.indexOf("=");
      const cookie: Cookie = {
        name: (eq >= 0 ? pair.slice(0, eq) : pair).trim(),
        value: eq >= 0 ? pair.slice(eq + 1).trim() : "",
        domain: "",
        path: "",
        expires: "",
        httpOnly: false,
        secure: false,
        sameSite: "",
      };
      for (const attr of attrs) {
        const [rawName = "", ...rest] = attr.split("=");
        const name = rawName.trim().toLowerCase();
        const value = rest.join("=").trim();
        if (name === "domain") cookie.domain = value;
        else if (name === "path") cookie.path = value;
        else if (name === "expires") cookie.expires = value;
        else if (name === "max-age") cookie.expires ||= `max-age=${value}`;
        else if (name === "httponly") cookie.httpOnly = true;
        else if (name === "secure") cookie.secure = true;
        else if (name === "samesite") cookie.sameSite = value;
      }
      return cookie;
    });
}

/** Longest line the viewer shows in one piece; an editor lays out a whole line at once. */
export const DISPLAY_LINE_LIMIT = 4096;

/**
 * The text as the viewer shows it: lines longer than the limit are cut into pieces (a
 * 5 MiB single-line body would otherwise freeze the page). `split` says whether it did.
 */
export function displayText(text: string, limit = DISPLAY_LINE_LIMIT): { text: string; split: boolean } {
  let split = false;
  const lines = text.split("\n").map((line) => {
    if (line.length <= limit) return line;
    split = true;
    const parts: string[] = [];
    for (let i = 0; i < line.length; i += limit) parts.push(line.slice(i, i + limit));
    return parts.join("\n");
  });
  return split ? { text: lines.join("\n"), split } : { text, split };
}
