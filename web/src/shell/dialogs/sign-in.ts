// Sign-in rules of the dialog: what is checked before a call, and how the native
// error texts (which keep the server's status digits) are shown.
import { t } from "../../i18n";

export const PHONE_PATTERN = /^1[3-9]\d{9}$/;
export const CODE_PATTERN = /^\d{6}$/;
// Only a light check: the server decides what an account address is.
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+$/;

/** Seconds before another code may be requested when the server gave no wait. */
export const DEFAULT_CODE_WAIT = 60;

export function isValidPhone(phone: string): boolean {
  return PHONE_PATTERN.test(phone);
}

export function isValidCode(code: string): boolean {
  return CODE_PATTERN.test(code);
}

export function isValidEmail(email: string): boolean {
  return EMAIL_PATTERN.test(email);
}

/** The error value as text (the account commands reject with plain texts). */
export function errorValueText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  try {
    return JSON.stringify(error) ?? "";
  } catch {
    return String(error);
  }
}

/** The wait a failed code request asks for ("… retry_after=N"), or null. */
export function retryAfterFromError(error: unknown): number | null {
  const match = /retry_after=(\d+)/.exec(errorValueText(error));
  return match ? Number(match[1]) : null;
}

/** The wait after a successful code request: the server's, or the default when it says 0. */
export function waitAfterSend(retryAfter: number): number {
  return retryAfter > 0 ? retryAfter : DEFAULT_CODE_WAIT;
}

// The native side refuses a sign-in whose token the system keychain cannot keep; the
// rest of such a text is the keychain's own and may hold any digits.
const KEYCHAIN_UNAVAILABLE = "signing in needs the system keychain";
const KEYCHAIN_REFUSED = "the system keychain (Secret Service) did not store";

function keychainErrorText(text: string): string | null {
  if (text.startsWith(KEYCHAIN_UNAVAILABLE)) return t("系统钥匙串不可用，无法在这台电脑上登录");
  if (text.startsWith(KEYCHAIN_REFUSED)) return t("系统钥匙串未能保存登录凭据，请重试");
  return null;
}

/** What a failed send_code or verify_code shows: the first rule that matches. */
export function codeErrorText(error: unknown): string {
  const text = errorValueText(error);
  const keychain = keychainErrorText(text);
  if (keychain) return keychain;
  if (text.includes("429")) return t("发送太频繁，请稍后再试");
  if (text.includes("502")) return t("短信暂时未能发出，请稍后重试");
  if (text.includes("503")) return t("短信服务尚未就绪，请稍后重试");
  if (text.includes("401")) return t("验证码错误或已过期");
  if (text.includes("Failed to connect") || text.includes("error sending request")) return t("无法连接登录服务");
  return t("请求失败，请检查网络后重试");
}

/** What a failed review_login shows. */
export function passwordErrorText(error: unknown): string {
  const text = errorValueText(error);
  const keychain = keychainErrorText(text);
  if (keychain) return keychain;
  if (text.includes("401")) return t("账号或密码错误");
  if (text.includes("429")) return t("尝试次数过多，请 15 分钟后重试");
  return t("登录失败，请检查网络后重试");
}
