// The Network tool's only door to the native side: the five capture commands and the
// records they exchange (snake_case keys, as the native side defines them). Saving goes
// through the shell's dialog and file calls (bridge/files).
import { invoke } from "../../bridge";

/** One captured exchange or tunnel. */
export interface CaptureRecord {
  id: string;
  timestamp: string;
  kind: "http" | "https" | "connect";
  method: string;
  url: string;
  status: number | null;
  duration_ms: number;
  request_bytes: number;
  response_bytes: number;
  active: boolean;
  decrypted: boolean;
  request_headers: string | null;
  response_headers: string | null;
  request_body_preview: string | null;
  response_body_preview: string | null;
  request_body_truncated: boolean;
  response_body_truncated: boolean;
  /** Why the exchange did not complete as relayed ("上游连接中断", a request aimed at the proxy itself). */
  error?: string | null;
}

export interface CaptureStatus {
  running: boolean;
  port: number | null;
  proxy_managed: boolean;
  decrypted: boolean;
  ca_cert_path: string | null;
  proxy_active?: boolean;
  proxy_warning?: string | null;
  events: CaptureRecord[];
  /** Why the proxy stopped by itself (running is then false). */
  error?: string;
}

export interface CaptureStarted {
  port: number;
  proxy_managed: boolean;
  /** Absent when a capture was already running (its options were kept). */
  decrypted?: boolean;
}

/** Starts the proxy on 127.0.0.1; this platform never takes over the system proxy. */
export function startCapture(decryptHttps: boolean): Promise<CaptureStarted> {
  return invoke<CaptureStarted>("start_network_capture", { autoProxy: false, decryptHttps });
}

export function captureStatus(): Promise<CaptureStatus> {
  return invoke<CaptureStatus>("network_capture_status");
}

export function clearCapture(): Promise<void> {
  return invoke<null>("clear_network_capture").then(() => undefined);
}

/** Stops the capture; answers the proxy-restore word ("restored", "changed_externally", "not_managed"). */
export function stopCapture(): Promise<string> {
  return invoke<{ proxy_restore: string }>("stop_network_capture").then((r) => r.proxy_restore);
}

/** Copies the local CA certificate to `destination` (made first when missing); answers the path. */
export function exportCa(destination: string): Promise<string> {
  return invoke<string>("export_network_capture_ca", { destination });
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
