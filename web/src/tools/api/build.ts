// From the request being edited to the record the native side sends, and the checks the
// native side makes of header rows, shown at the row before sending. Pure.
import type { ApiEntry, ApiFormEntry, ApiRequestInput } from "./api";
import type { RawLanguage, RequestSpec, Row } from "./model";
import { splitUrl, substitute, variablesIn } from "./url";

/** RFC 9110 field name (a token), checked on the trimmed key as the native side does. */
const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
/** Control characters other than horizontal tab, and DEL, are not allowed in a value. */
const BAD_VALUE = /[\x00-\x08\x0a-\x1f\x7f]/;

/** The native side's refusal of a header row as [text, argument], or null when it is fine. */
export function headerProblem(key: string, value: string): [string, string] | null {
  if (key === "") return null; // an empty key is skipped, not refused
  if (!TOKEN.test(key.trim())) return ["无效的请求头名称：{0}", key];
  if (BAD_VALUE.test(value)) return ["请求头 {0} 的值无效", key];
  return null;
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
export function implicitContentType(spec: RequestSpec): string | null {
  if (spec.body.type !== "raw") return null;
  const type = RAW_CONTENT_TYPES[spec.body.rawLanguage];
  if (!type) return null;
  const has = spec.headers.some((h) => live(h) && h.key.trim().toLowerCase() === "content-type");
  return has ? null : type;
}

export function buildInput(spec: RequestSpec, vars: ReadonlyMap<string, string>): ApiRequestInput {
  const v = (text: string) => substitute(text, vars);
  const entry = (r: Row): ApiEntry => ({ key: v(r.key), value: v(r.value), enabled: true });
  const headers = spec.headers.filter(live).map(entry);
  const contentType = implicitContentType(spec);
  if (contentType) headers.push({ key: "Content-Type", value: contentType, enabled: true });
  const body = spec.body;
  let form: ApiFormEntry[] = [];
  if (body.type === "form") form = body.form.filter(live).map((r) => ({ ...entry(r), value_type: "text" }));
  if (body.type === "multipart") {
    form = body.multipart.filter(live).map((r) => ({ ...entry(r), value_type: r.valueType }));
  }
  const bodyType = body.type === "raw" ? "text" : body.type;
  return {
    method: spec.method.trim().toUpperCase(),
    url: v(splitUrl(spec.url.trim()).base),
    query: spec.query.filter(live).map(entry),
    headers,
    cookies: [],
    proxy_mode: spec.proxy.mode === "custom" ? "custom" : "",
    proxy_url: spec.proxy.mode === "custom" ? v(spec.proxy.url) : "",
    auth_type: spec.auth.type,
    auth_token: spec.auth.type === "bearer" ? v(spec.auth.token) : "",
    auth_username: spec.auth.type === "basic" ? v(spec.auth.username) : "",
    auth_password: spec.auth.type === "basic" ? v(spec.auth.password) : "",
    body_type: bodyType,
    body: body.type === "raw" ? v(body.raw) : body.type === "json" ? v(body.json) : "",
    form,
    timeout_seconds: spec.timeoutSeconds,
  };
}

/** Variables the request uses that the active environment does not define, in order of use. */
export function unknownVariables(spec: RequestSpec, vars: ReadonlyMap<string, string>): string[] {
  const texts = [spec.url, spec.proxy.mode === "custom" ? spec.proxy.url : ""];
  for (const r of [...spec.headers, ...spec.query].filter(live)) texts.push(r.key, r.value);
  if (spec.auth.type === "bearer") texts.push(spec.auth.token);
  if (spec.auth.type === "basic") texts.push(spec.auth.username, spec.auth.password);
  if (spec.body.type === "raw") texts.push(spec.body.raw);
  if (spec.body.type === "json") texts.push(spec.body.json);
  if (spec.body.type === "form") for (const r of spec.body.form.filter(live)) texts.push(r.key, r.value);
  if (spec.body.type === "multipart") for (const r of spec.body.multipart.filter(live)) texts.push(r.key, r.value);
  const out: string[] = [];
  for (const t of texts) for (const name of variablesIn(t)) if (!vars.has(name) && !out.includes(name)) out.push(name);
  return out;
}
