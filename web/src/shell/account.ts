// The account state every window shows: the native snapshot, kept current by the
// "account-updated" event, plus whether an account request is running and the text of
// the last failed one. In the browser preview mode the snapshot is the signed-out
// default, with the Markdown preferences kept in local storage.
import { invoke, isDesktop, listen } from "../bridge";
import { t } from "../i18n";
import { createStore, useStore } from "./store";

export type AccountStatus = "guest" | "syncing" | "authenticated" | "offline" | "expired" | "signed_out_offline";

export interface Preferences {
  markdown_focus_mode: boolean;
  markdown_typewriter_mode: boolean;
}
export type PreferenceKey = keyof Preferences;

export interface AccountConfig {
  installed_tools: string[];
  preferences: Preferences;
}

export interface AccountSnapshot {
  status: AccountStatus;
  config: AccountConfig;
  pending: boolean;
  user_id: number | null;
  packaged: boolean;
}

export interface AccountState {
  snapshot: AccountSnapshot;
  /** An account request (snapshot, preference, sign-out) is running. */
  busy: boolean;
  /** The error value of the last failed account request, cleared by the next success. */
  error: unknown;
  /** A snapshot has arrived from the native side (always true in the preview mode). */
  loaded: boolean;
}

export const PREVIEW_PREFERENCES_KEY = "kavo.preview.preferences";
const REFRESH_INTERVAL_MS = 60_000;

export function defaultSnapshot(preferences?: Partial<Preferences>): AccountSnapshot {
  return {
    status: "guest",
    config: {
      installed_tools: ["markdown", "api"],
      preferences: {
        markdown_focus_mode: preferences?.markdown_focus_mode === true,
        markdown_typewriter_mode: preferences?.markdown_typewriter_mode === true,
      },
    },
    pending: false,
    user_id: null,
    packaged: false,
  };
}

const STATUSES: readonly AccountStatus[] = ["guest", "syncing", "authenticated", "offline", "expired", "signed_out_offline"];

/** A snapshot as received, with defaults for anything missing or of the wrong type. */
export function normalizeSnapshot(value: unknown): AccountSnapshot {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const config = (v.config && typeof v.config === "object" ? v.config : {}) as Record<string, unknown>;
  const prefs = (config.preferences && typeof config.preferences === "object" ? config.preferences : {}) as Partial<Preferences>;
  const snapshot = defaultSnapshot(prefs);
  if (STATUSES.includes(v.status as AccountStatus)) snapshot.status = v.status as AccountStatus;
  if (Array.isArray(config.installed_tools)) {
    snapshot.config.installed_tools = config.installed_tools.filter((x): x is string => typeof x === "string");
  }
  snapshot.pending = v.pending === true;
  snapshot.user_id = typeof v.user_id === "number" && Number.isInteger(v.user_id) ? v.user_id : null;
  snapshot.packaged = v.packaged === true;
  return snapshot;
}

/** Whether a user is signed in on this machine. */
export function isSignedIn(snapshot: AccountSnapshot): boolean {
  return snapshot.user_id !== null && snapshot.status !== "guest" && snapshot.status !== "expired" && snapshot.status !== "signed_out_offline";
}

function readPreviewPreferences(): Partial<Preferences> {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(PREVIEW_PREFERENCES_KEY) ?? "null");
    return value && typeof value === "object" ? (value as Partial<Preferences>) : {};
  } catch {
    return {};
  }
}

export const accountStore = createStore<AccountState>({
  snapshot: defaultSnapshot(),
  busy: false,
  error: null,
  loaded: false,
});

let running = 0;
function begin(): void {
  running++;
  accountStore.update((s) => ({ ...s, busy: true }));
}
function end(): void {
  running = Math.max(0, running - 1);
  accountStore.update((s) => ({ ...s, busy: running > 0 }));
}
function accept(snapshot: unknown): AccountSnapshot {
  const next = normalizeSnapshot(snapshot);
  accountStore.update((s) => ({ ...s, snapshot: next, error: null, loaded: true }));
  return next;
}
function fail(error: unknown): void {
  accountStore.update((s) => ({ ...s, error }));
}

async function request(command: string, args: Record<string, unknown>): Promise<AccountSnapshot> {
  begin();
  try {
    return accept(await invoke(command, args));
  } catch (e) {
    fail(e);
    throw e;
  } finally {
    end();
  }
}

/** Reads the snapshot; `force` refreshes it from the account server. Failures land in the state's error. */
export async function refreshAccount(force = false): Promise<void> {
  if (!isDesktop()) {
    accept(defaultSnapshot(readPreviewPreferences()));
    return;
  }
  await request("account_snapshot", { force }).catch(() => {});
}

/** Changes one Markdown preference; rejects with the error value (also kept in the state). */
export async function setPreference(key: PreferenceKey, value: boolean): Promise<AccountSnapshot> {
  if (!isDesktop()) {
    const prefs = { ...defaultSnapshot(readPreviewPreferences()).config.preferences, [key]: value };
    try {
      localStorage.setItem(PREVIEW_PREFERENCES_KEY, JSON.stringify(prefs));
    } catch {
      // Storage refused: the change lasts for this page only.
    }
    return accept(defaultSnapshot(prefs));
  }
  return request("set_preference", { key, value });
}

/** Signs out; a failure lands in the state's error. */
export async function logout(): Promise<void> {
  if (!isDesktop()) return;
  await request("logout", {}).catch(() => {});
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** The message to show below the top bar for this state, translated, or null. */
export function accountMessage(state: AccountState): string | null {
  if (state.error !== null && state.error !== undefined) return t("账号操作失败：{0}", errorText(state.error));
  switch (state.snapshot.status) {
    case "offline":
      return t("无法连接账号服务，配置暂存在本机。");
    case "expired":
      return t("登录已过期，请重新登录。");
    case "signed_out_offline":
      return t("已在本机退出登录，但未能通知账号服务。");
    default:
      return null;
  }
}

let started = false;

/**
 * Starts following the account in this window: the "account-updated" event and a first
 * snapshot. The home window also refreshes once a minute and when the machine comes
 * back online.
 */
export function initAccount(options: { periodic: boolean }): void {
  if (started) return;
  started = true;
  if (!isDesktop()) {
    accept(defaultSnapshot(readPreviewPreferences()));
    window.addEventListener("storage", (e) => {
      if (e.key === PREVIEW_PREFERENCES_KEY) accept(defaultSnapshot(readPreviewPreferences()));
    });
    return;
  }
  listen("account-updated", (payload) => accept(payload));
  void refreshAccount(false);
  if (options.periodic) {
    setInterval(() => void refreshAccount(true), REFRESH_INTERVAL_MS);
    window.addEventListener("online", () => void refreshAccount(true));
  }
}

export function useAccount(): AccountState {
  return useStore(accountStore);
}
