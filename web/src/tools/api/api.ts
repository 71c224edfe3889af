// The API tool's only door to the native side: typed wrappers of its seven commands and
// the records they exchange (snake_case keys, as the native side defines them).
import { invoke } from "../../bridge";
import { openFilesDialog } from "../../bridge/files";

export interface ApiEntry {
  key: string;
  value: string;
  enabled: boolean;
}

export interface ApiFormEntry extends ApiEntry {
  value_type: "text" | "file";
}

/** One request as the native side sends it; the page always fills all 15 keys. */
export interface ApiRequestInput {
  method: string;
  url: string;
  query: ApiEntry[];
  headers: ApiEntry[];
  cookies: ApiEntry[];
  proxy_mode: "" | "none" | "custom";
  proxy_url: string;
  auth_type: "none" | "basic" | "bearer";
  auth_token: string;
  auth_username: string;
  auth_password: string;
  body_type: "none" | "json" | "text" | "form" | "multipart";
  body: string;
  form: ApiFormEntry[];
  timeout_seconds: number;
}

/** How a body that came with content codings (Content-Encoding) was read. */
export interface ApiContentCoding {
  /** As the server named them, lower-case ("gzip", "deflate, br"). */
  codings: string;
  /** Body bytes as they came, before decoding. */
  received_bytes: number;
  /** The body is the decoded one; else it is the bytes as they came. */
  decoded: boolean;
  /** Why it was not decoded, in the decoder's words. */
  error: string;
}

export interface ApiResponseOutput {
  status: number;
  status_text: string;
  duration_ms: number;
  size_bytes: number;
  headers: ApiEntry[];
  body: string;
  body_encoding: "text" | "base64";
  truncated: boolean;
  /** Null when the body came without content codings. */
  content_coding: ApiContentCoding | null;
}

/** The text a request answers with when it was cancelled (or replaced). */
export const CANCELLED_TEXT = "请求已取消";

/** Sends one request under `requestId`; rejects with the native error text. */
export function sendApiRequest(input: ApiRequestInput, requestId: string): Promise<ApiResponseOutput> {
  return invoke<ApiResponseOutput>("send_api_request", { input, requestId });
}

/** Stops the request running under `requestId`, if any. */
export function cancelApiRequest(requestId: string): Promise<void> {
  return invoke<null>("cancel_api_request", { requestId }).then(() => undefined);
}

/** The stored workspace document, or null when there is none yet. */
export function loadApiWorkspace(): Promise<unknown> {
  return invoke<unknown>("load_api_workspace");
}

export function saveApiWorkspace(workspace: unknown): Promise<void> {
  return invoke<null>("save_api_workspace", { workspace }).then(() => undefined);
}

export function setApiSecret(key: string, value: string): Promise<void> {
  return invoke<null>("set_api_secret", { key, value }).then(() => undefined);
}

export function getApiSecret(key: string): Promise<string | null> {
  return invoke<string | null>("get_api_secret", { key });
}

export function deleteApiSecret(key: string): Promise<void> {
  return invoke<null>("delete_api_secret", { key }).then(() => undefined);
}

/**
 * Asks the user for local files through the shell's native dialog; an empty list when
 * the dialog was cancelled.
 */
export function chooseFiles(title: string): Promise<string[]> {
  return openFilesDialog({ title });
}

/** The error value of a failed call as a text. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
