// The texts of the update states, shared by the settings section and the notice.
import { t } from "../../i18n";
import type { UpdateState } from "./updates";

const MB = 1024 * 1024;

function mb(bytes: number): string {
  return (bytes / MB).toFixed(1);
}

/** The store's text for an error code, followed by " (hresult)" when there is one. */
export function storeErrorText(code: string | null, hresult: string | null): string {
  let text: string;
  switch (code) {
    case "not_packaged":
      text = t("请使用 Microsoft Store 安装的版本检查商店更新。");
      break;
    case "unsupported":
      text = t("此系统不支持 Microsoft Store 更新。");
      break;
    case "busy":
      text = t("另一个更新操作正在进行，请稍后重试。");
      break;
    case "low_battery":
      text = t("电量不足，请接通电源后重试更新。");
      break;
    case "wifi_required":
      text = t("请连接 Wi-Fi 或非按流量计费的网络后重试。");
      break;
    case "main_window_required":
      text = t("请从主窗口的设置中更新应用。");
      break;
    case "window_unavailable":
      text = t("更新窗口不可用，请重新打开应用后重试。");
      break;
    case "install_failed":
      text = t("商店未能完成安装，请重试或打开 Microsoft Store。");
      break;
    default:
      text = t("无法完成商店更新，请重试或打开 Microsoft Store。");
  }
  return hresult ? `${text} (${hresult})` : text;
}

/** Percentage 0..100 of the download, or null while the size is unknown. */
export function progressPercent(state: UpdateState): number | null {
  if (state.path === "store") return state.fraction === null ? null : Math.round(state.fraction * 100);
  if (state.verifying) return 100;
  if (!state.total || state.total <= 0) return null;
  return Math.min(100, Math.floor((state.downloaded / state.total) * 100));
}

/** The line under the progress bar while installing. */
export function progressText(state: UpdateState): string {
  if (state.path === "store") {
    if (state.systemInstalling) return t("Windows 正在安装更新，应用可能关闭。");
    return t("正在下载商店更新：{0}%", progressPercent(state) ?? 0);
  }
  if (state.verifying) return t("下载完成，正在验证并安装更新…");
  const percent = progressPercent(state);
  if (percent !== null && state.total) return t("正在下载更新：{0}%（{1} / {2} MB）", percent, mb(state.downloaded), mb(state.total));
  return t("正在下载更新：已下载 {0} MB", mb(state.downloaded));
}

/** The heading while an update is being installed. */
export function installingTitle(state: UpdateState): string {
  return state.version ? t("正在安装新版本 {0}", state.version) : t("正在安装更新");
}

/** The failure line of a failed state. */
export function failureText(state: UpdateState): string {
  switch (state.failure) {
    case "check":
      return t("检查更新失败，请稍后重试。");
    case "install":
      return t("更新安装失败，请稍后重试。");
    case "restart":
      return t("重启失败，请手动重新打开应用。");
    default:
      return storeErrorText(state.errorCode, state.hresult);
  }
}

/** One line that says where the update stands. */
export function statusText(state: UpdateState): string {
  switch (state.phase) {
    case "idle":
      return t("尚未检查更新");
    case "checking":
      return t("正在检查更新…");
    case "current":
      return t("当前已是最新版本");
    case "available":
    case "confirming":
      return state.path === "store" ? t("{0} 个商店更新可用", state.count) : t("发现新版本 {0}", state.version ?? "");
    case "installing":
      return progressText(state);
    case "installed":
      return state.path === "store" ? t("商店更新已安装。") : t("更新已安装，重启应用后生效。");
    case "cancelled":
      return t("更新已取消。");
    case "failed":
      return failureText(state);
  }
}
