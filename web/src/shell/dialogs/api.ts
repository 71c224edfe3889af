// Typed wrappers for the native commands the dialogs use. Components call these, never
// raw command names.
import { channel, closeChannel, invoke, isDesktop } from "../../bridge";
import type { DownloadEvent, StoreProgress, UpdateBackend } from "./updates";

export interface SendCodeAnswer {
  retry_after: number;
  sent: boolean;
}

export interface SignInAnswer {
  user_id: number;
}

export const sendCode = (phone: string) => invoke<SendCodeAnswer>("send_code", { phone });
export const verifyCode = (phone: string, code: string) => invoke<SignInAnswer>("verify_code", { phone, code });
export const reviewLogin = (email: string, password: string) =>
  invoke<SignInAnswer>("review_login", { email, password });

export const sendFeedback = (message: string, contact: string, diagnostics: unknown) =>
  invoke<null>("send_feedback", { message, contact, diagnostics });

export const pendingCrashReport = () => invoke<unknown>("pending_crash_report");
export const clearCrashReport = () => invoke<null>("clear_crash_report");

// The self-updater, a plug-in of the desktop shell (not a table command):
//   updater.check                         → null, or {version, notes, pub_date, current_version}
//   updater.download_and_install {events} → null once installed; `events` is a channel that
//                                           receives the download events (Started, Progress, Finished)
//   process.restart                       → the window quits and the installed build starts
export interface AvailableUpdate {
  version: string;
  notes?: string | null;
  pub_date?: string | null;
  current_version?: string | null;
}

async function withChannel<T, M>(fn: (message: M) => void, call: (arg: ReturnType<typeof channel>) => Promise<T>) {
  const arg = channel<M>(fn);
  try {
    return await call(arg);
  } finally {
    closeChannel(arg);
  }
}

export const nativeUpdates: UpdateBackend = {
  checkUpdate: () => invoke<AvailableUpdate | null>("updater.check"),
  installUpdate: (onEvent) =>
    withChannel<null, DownloadEvent>(onEvent, (events) => invoke<null>("updater.download_and_install", { events })).then(() => {}),
  restart: () => invoke<null>("process.restart").then(() => {}),
  checkStoreUpdates: () => invoke<{ count: number }>("check_store_updates"),
  installStoreUpdates: (onProgress) =>
    withChannel<string, StoreProgress>(onProgress, (progress) => invoke<string>("install_store_updates", { progress })),
  openStorePage: () => invoke<null>("open_store_page").then(() => {}),
};

export { isDesktop };
