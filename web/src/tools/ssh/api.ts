// Typed wrappers of the SSH tool's native commands. Every failure of these commands is
// an SshError {code, context, details}; `asSshError` also turns a plain text (a refused
// argument, a missing bridge) into one, so the page has one shape to show.
import { channel, closeChannel, invoke, type ChannelArg } from "../../bridge";

export type SshAuth = "password" | "private_key";

/** A saved connection, exactly as the native side stores it (snake_case keys). */
export interface SshConnection {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth: SshAuth;
  private_key_path: string | null;
  credential_saved: boolean;
  initial_remote_path: string | null;
  connect_timeout_ms: number;
  last_used_at: string | null;
}

export interface SshError {
  code: string;
  context: string;
  details: unknown;
}

export type SessionState =
  | "connecting"
  | "awaiting_host_confirmation"
  | "authenticating"
  | "connected"
  | "disconnecting"
  | "closed"
  | "failed";

export interface HostChallenge {
  challenge_id: string;
  session_id: string;
  host: string;
  port: number;
  algorithm: string;
  fingerprint_sha256: string;
}

export type HostKeyDecision = "reject" | "once" | "save";

interface EventBase {
  session_id: string;
  sequence: number;
}
export type TerminalEvent =
  | (EventBase & { kind: "state"; state: SessionState })
  | (EventBase & { kind: "host_challenge"; challenge: HostChallenge })
  /** `bytes`: the chunk as Base64 text (standard alphabet, padded); `outputBytes` reads it. */
  | (EventBase & { kind: "output"; bytes: string })
  | (EventBase & { kind: "failure"; code: string; context: string; details?: unknown });

export function isSshError(value: unknown): value is SshError {
  return !!value && typeof value === "object" && typeof (value as SshError).code === "string" && typeof (value as SshError).context === "string";
}

/** Any rejection of a call, as an SshError (a plain text becomes code "config"). */
export function asSshError(value: unknown): SshError {
  if (isSshError(value)) return { code: value.code, context: value.context, details: value.details ?? null };
  return { code: "config", context: typeof value === "string" ? value : String(value), details: null };
}

async function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (e) {
    throw asSshError(e);
  }
}

/** A random version-4 UUID (randomUUID needs a secure context, which the window's scheme may not be). */
export function uuid4(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The starting values of a new profile. */
export function newConnection(): SshConnection {
  return {
    id: uuid4(),
    name: "",
    host: "",
    port: 22,
    username: "",
    auth: "password",
    private_key_path: null,
    credential_saved: false,
    initial_remote_path: null,
    connect_timeout_ms: 15000,
    last_used_at: null,
  };
}

export const listConnections = () => call<SshConnection[]>("ssh_list_connections");
export const saveConnection = (connection: SshConnection) => call<SshConnection>("ssh_save_connection", { connection });
export const duplicateConnection = (connectionId: string) => call<SshConnection>("ssh_duplicate_connection", { connectionId });
export const deleteConnection = (connectionId: string) => call<null>("ssh_delete_connection", { connectionId });
export const saveCredential = (connectionId: string, secret: string) => call<SshConnection>("ssh_save_credential", { connectionId, secret });
export const clearCredential = (connectionId: string) => call<null>("ssh_clear_credential", { connectionId });
export const credentialStatus = (connectionId: string, auth: SshAuth) => call<boolean>("ssh_credential_status", { connectionId, auth });

export const decideHostKey = (challengeId: string, decision: HostKeyDecision) => call<null>("ssh_decide_host_key", { challengeId, decision });

export interface ConnectRequest {
  connectionId: string;
  temporarySecret: string | null;
  saveCredential: boolean;
  cols: number;
  rows: number;
}

/**
 * Starts a session; `onEvent` receives every message of its channel from the first one
 * on (events may come before this resolves). Resolves with the session id and the
 * channel, which the caller closes when the session is over.
 */
export async function connect(request: ConnectRequest, onEvent: (event: TerminalEvent) => void): Promise<{ sessionId: string; events: ChannelArg }> {
  const events = channel<TerminalEvent>(onEvent);
  try {
    const sessionId = await call<string>("ssh_connect", { ...request, eventChannel: events });
    return { sessionId, events };
  } catch (e) {
    closeChannel(events);
    throw e;
  }
}

export const disconnect = (sessionId: string) => call<null>("ssh_disconnect", { sessionId });
export const ackOutput = (sessionId: string, sequence: number) => call<null>("ssh_ack_output", { sessionId, sequence });
export const resize = (sessionId: string, cols: number, rows: number) => call<null>("ssh_resize", { sessionId, cols, rows });
export const write = (sessionId: string, bytes: Uint8Array) => call<null>("ssh_write", { sessionId, bytes: Array.from(bytes) });

/** The native file dialog of the shell: one file, or null when the user cancelled. */
export async function chooseFile(title: string): Promise<string | null> {
  const answer = await call<string[]>("dialog.open_files", { title, multiple: false });
  return answer[0] ?? null;
}

// ---- File panes ----

export type EntryKind = "file" | "directory" | "symlink" | "other";

/** One entry of a listed folder, remote or local (snake_case as the native side sends it). */
export interface FileEntry {
  name: string;
  kind: EntryKind;
  size: number | null;
  modified_at: string | null;
}

/** A page of a remote listing: the cursor is an id, valid until the next fresh listing of the session. */
export interface RemotePage {
  canonical_path: string;
  entries: FileEntry[];
  next_cursor: string | null;
  capped: boolean;
  /** Entries left out so far in this listing: their names are not UTF-8. */
  skipped: number;
}

/** A page of a local listing: the cursor is the offset of the next page. */
export interface LocalPage {
  canonical_path: string;
  entries: FileEntry[];
  next_cursor: number | null;
  capped: boolean;
}

export const listDirectory = (sessionId: string, path: string, cursor: string | null) => call<RemotePage>("ssh_list_directory", { sessionId, path, cursor });
export const makeDirectory = (sessionId: string, parent: string, name: string) => call<null>("ssh_make_directory", { sessionId, parent, name });
export const renameEntry = (sessionId: string, parent: string, oldName: string, newName: string) => call<null>("ssh_rename", { sessionId, parent, oldName, newName });
export const removeEntry = (sessionId: string, parent: string, name: string, recursive: boolean) => call<null>("ssh_remove", { sessionId, parent, name, recursive });
export const listLocalDirectory = (sessionId: string, path: string | null, cursor: number | null) => call<LocalPage>("ssh_list_local_directory", { sessionId, path, cursor });

// ---- Transfers ----

export type TransferDirection = "upload" | "download";
export type TaskStatus = "queued" | "running" | "finalizing" | "waiting_conflict" | "completed" | "failed" | "cancelled" | "skipped";

/** One task of the transfer queue as the native side reports it (snake_case keys). */
export interface TaskSnapshot {
  id: string;
  session_id: string;
  direction: TransferDirection;
  /** Upload: the local path; download: the remote path. */
  source: string;
  /** Upload: the remote path; download: the local path. */
  target: string;
  status: TaskStatus;
  total_bytes: number;
  transferred_bytes: number;
  error: string | null;
  error_code: string | null;
  created_at: string;
  is_directory: boolean;
  batch_id: string;
}

// A transfer starts in two steps: the native side stores the local half (entries of the
// local pane, or a picker's answer) as a selection, and the start command consumes it
// with the remote half. The page never hands the start command a local path itself.
export const selectLocalUpload = (sessionId: string, directory: string, names: string[]) => call<string>("ssh_select_local_upload", { sessionId, directory, names });
export const selectLocalDownloadDirectory = (sessionId: string, directory: string) => call<string>("ssh_select_local_download_directory", { sessionId, directory });
/** The native multi-file picker; null when the user cancelled it. */
export const chooseUploadFiles = (sessionId: string) => call<string | null>("ssh_choose_upload_files", { sessionId });
/** The native folder picker; null when the user cancelled it. */
export const chooseDownloadDirectory = (sessionId: string) => call<string | null>("ssh_choose_download_directory", { sessionId });
export const startTransfer = (sessionId: string, selectionId: string, remoteDirectory: string, remoteNames: string[]) =>
  call<string[]>("ssh_start_transfer", { sessionId, selectionId, remoteDirectory, remoteNames });
export const transferSnapshot = (sessionId: string) => call<TaskSnapshot[]>("ssh_transfer_snapshot", { sessionId });
export const cancelTransfer = (taskId: string) => call<null>("ssh_cancel_transfer", { taskId });
export const revealDownload = (sessionId: string, taskId: string) => call<null>("ssh_reveal_download", { sessionId, taskId });
export const resolveTransferConflict = (sessionId: string, taskId: string, overwrite: boolean, applyBatch: boolean) =>
  call<null>("ssh_resolve_transfer_conflict", { sessionId, taskId, overwrite, applyBatch });
export const retryTransfer = (sessionId: string, taskId: string, overwrite: boolean) => call<string>("ssh_retry_transfer", { sessionId, taskId, overwrite });
