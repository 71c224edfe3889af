// The URL field and the query rows show one thing twice: editing either rewrites the
// other. Variables ({{name}}) are filled in from the active environment. Pure.
import { newId, type Row } from "./model";

/** The URL split at its query: base (scheme, host, path), query text (no "?"), fragment (with "#"). */
export function splitUrl(url: string): { base: string; query: string | null; fragment: string } {
  const hash = url.indexOf("#");
  const fragment = hash >= 0 ? url.slice(hash) : "";
  const head = hash >= 0 ? url.slice(0, hash) : url;
  const q = head.indexOf("?");
  return q >= 0 ? { base: head.slice(0, q), query: head.slice(q + 1), fragment } : { base: head, query: null, fragment };
}

function decodePart(text: string): string {
  try {
    return decodeURIComponent(text.replace(/\+/g, " "));
  } catch {
    return text; // a stray "%" stays as typed
  }
}

// What a query part may hold unencoded: RFC 3986 query characters less the separators
// "&", "=", "+" and "#", plus the braces of variables, so {{token}} stays readable.
const KEEP = /[A-Za-z0-9\-._~!$'()*,;:@/?{}[\]|^`]/;

function encodePart(text: string): string {
  let out = "";
  for (const ch of text) {
    if (KEEP.test(ch)) out += ch;
    else if (ch === " ") out += "%20";
    else out += encodeURIComponent(ch);
  }
  return out;
}

/** The query text parsed into enabled rows ("a=1&b" gives a=1 and b with an empty value). */
export function parseQuery(query: string): { key: string; value: string }[] {
  if (query === "") return [];
  return query.split("&").map((pair) => {
    const eq = pair.indexOf("=");
    return eq >= 0
      ? { key: decodePart(pair.slice(0, eq)), value: decodePart(pair.slice(eq + 1)) }
      : { key: decodePart(pair), value: "" };
  });
}

export function serializeQuery(rows: readonly { key: string; value: string }[]): string {
  return rows.map((r) => (r.value === "" && r.key !== "" ? encodePart(r.key) : `${encodePart(r.key)}=${encodePart(r.value)}`)).join("&");
}

/**
 * The rows after the URL was edited: the URL's pairs become the enabled rows (reusing the
 * ids of rows in the same place, so focus stays put); disabled rows stay, after them.
 */
export function rowsFromUrl(url: string, previous: readonly Row[]): Row[] {
  const { query } = splitUrl(url);
  const pairs = query === null ? [] : parseQuery(query);
  const enabled = previous.filter((r) => r.enabled);
  const rows: Row[] = pairs.map((p, i) => ({ id: enabled[i]?.id ?? newId(), key: p.key, value: p.value, enabled: true }));
  return [...rows, ...previous.filter((r) => !r.enabled)];
}

/** The URL after the rows were edited: its query becomes the enabled rows with a key or value. */
export function urlFromRows(url: string, rows: readonly Row[]): string {
  const { base, fragment } = splitUrl(url);
  const live = rows.filter((r) => r.enabled && (r.key !== "" || r.value !== ""));
  return live.length ? `${base}?${serializeQuery(live)}${fragment}` : `${base}${fragment}`;
}

// ---- Variables

const VARIABLE = /\{\{\s*([^{}\s]+)\s*\}\}/g;

/** The names used as {{name}} in the text. */
export function variablesIn(text: string): string[] {
  return [...text.matchAll(VARIABLE)].map((m) => m[1]!);
}

/** Fills in every {{name}} that `vars` knows; unknown ones stay as written. */
export function substitute(text: string, vars: ReadonlyMap<string, string>): string {
  if (!text.includes("{{")) return text;
  return text.replace(VARIABLE, (whole, name: string) => vars.get(name) ?? whole);
}

/** The enabled variables of an environment as a map (a later row of one name wins). */
export function variableMap(variables: readonly { key: string; value: string; enabled: boolean }[] | undefined): Map<string, string> {
  const map = new Map<string, string>();
  for (const v of variables ?? []) if (v.enabled && v.key.trim() !== "") map.set(v.key.trim(), v.value);
  return map;
}
