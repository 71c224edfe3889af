// From the request being edited to the record the native side sends, and the checks the
// native side makes of header rows, shown at the row before sending. Pure.
import type { ApiEntry, ApiFormEntry, ApiRequestInput } from "./api";
import type { RawLanguage, RequestSetup, Row } from "./model";
import { splitUrl, substitute, variablesIn } from "./url";

/** RFC 9110 field name (a token), checked on the trimmed key as the native side does. */
const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
/** Control characters other than horizontal tab, and DEL, are not allowed in a value. */
const BAD_VALUE = /[\x00-\x08\x0a-\x1f\x7f]/;

/** The native side's refusal of a header row as [text, argument], or null when it is fine. */
export function headerProblem(key: string, value: string): [string, string] | null {
  if (key === "" || isFramingHeader(key)) return null; // skipped, not refused
  if (!TOKEN.test(key.trim())) return ["无效的请求头名称：{0}", key];
  if (BAD_VALUE.test(value)) return ["请求头 {0} 的值无效", key];
  return null;
}

/**
 * Content-Length and Transfer-Encoding rows: the body's framing, which the native side
 * writes itself and leaves such a row out (a copied length that does not match the body
 * would break the request). Checked on the trimmed key, without case.
 */
export function isFramingHeader(key: string): boolean {
  const name = key.trim().toLowerCase();
  return name === "content-length" || name === "transfer-encoding";
}

export const RAW_CONTENT_TYPES: Readonly<Record<RawLanguage, string | null>> = {
  text: null,
  json: "application/json",
  xml: "application/xml",
  html: "text/html",
  javascript: "application/javascript",
};

const live = (r: Row) => r.enabled && r.key !== "";

/** The Content-Type a raw body adds, when its language has one and no header row sets it. */
export function implicitContentType(setup: RequestSetup): string | null {
  if (setup.body.type !== "raw") return null;
  const type = RAW_CONTENT_TYPES[setup.body.rawLanguage];
  if (!type) return null;
  const has = setup.headers.some((h) => live(h) && h.key.trim().toLowerCase() === "content-type");
  return has ? null : type;
}

export function buildInput(setup: RequestSetup, vars: ReadonlyMap<string, string>): ApiRequestInput {
  const v = (text: string) => substitute(text, vars);
  const entry = (r: Row): ApiEntry => ({ key: v(r.key), value: v(r.value), enabled: true });
  const headers = setup.headers.filter(live).map(entry);
  const contentType = implicitContentType(setup);
  if (contentType) headers.push({ key: "Content-Type", value: contentType, enabled: true });
  const body = setup.body;
  let form: ApiFormEntry[] = [];
  if (body.type === "form") form = body.form.filter(live).map((r) => ({ ...entry(r), value_type: "text" }));
  if (body.type === "multipart") {
    form = body.multipart.filter(live).map((r) => ({ ...entry(r), value_type: r.valueType }));
  }
  const bodyType = body.type === "raw" ? "text" : body.type;
  return {
    method: setup.method.trim().toUpperCase(),
    url: v(splitUrl(setup.url.trim()).base),
    query: setup.query.filter(live).map(entry),
    headers,
    cookies: [],
    proxy_mode: setup.proxy.mode === "custom" ? "custom" : "",
    proxy_url: setup.proxy.mode === "custom" ? v(setup.proxy.url) : "",
    auth_type: setup.auth.type,
    auth_token: setup.auth.type === "bearer" ? v(setup.auth.token) : "",
    auth_username: setup.auth.type === "basic" ? v(setup.auth.username) : "",
    auth_password: setup.auth.type === "basic" ? v(setup.auth.password) : "",
    body_type: bodyType,
    body: body.type === "raw" ? v(body.raw) : body.type === "json" ? v(body.json) : "",
    form,
    timeout_seconds: setup.timeoutSeconds,
  };
}

/** Variables the request uses that the active environment does not define, in order of use. */
export function unknownVariables(setup: RequestSetup, vars: ReadonlyMap<string, string>): string[] {
  const texts = [setup.url, setup.proxy.mode === "custom" ? setup.proxy.url : ""];
  for (const r of [...setup.headers, ...setup.query].filter(live)) texts.push(r.key, r.value);
  if (setup.auth.type === "bearer") texts.push(setup.auth.token);
  if (setup.auth.type === "basic") texts.push(setup.auth.username, setup.auth.password);
  if (setup.body.type === "raw") texts.push(setup.body.raw);
  if (setup.body.type === "json") texts.push(setup.body.json);
  if (setup.body.type === "form") for (const r of setup.body.form.filter(live)) texts.push(r.key, r.value);
  if (setup.body.type === "multipart") for (const r of setup.body.multipart.filter(live)) texts.push(r.key, r.value);
  const out: string[] = [];
  for (const t of texts) for (const name of variablesIn(t)) if (!vars.has(name) && !out.includes(name)) out.push(name);
  return out;
}
