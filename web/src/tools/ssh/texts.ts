// What the page says about sessions and failures. Native failures arrive as a stable
// code with a Chinese context; the page keys its own sentence on the code and falls
// back to the native text (translated when the dictionary knows it).
import { t } from "../../i18n";
import type { SessionState, SshError } from "./api";

/** A tab's state: the native session states, plus "starting" until ssh_connect answers. */
export type TabState = SessionState | "starting";

export function stateText(state: TabState): string {
  switch (state) {
    case "starting":
    case "connecting":
      return t("正在连接");
    case "awaiting_host_confirmation":
      return t("等待确认主机密钥");
    case "authenticating":
      return t("正在认证");
    case "connected":
      return t("已连接");
    case "disconnecting":
      return t("正在断开");
    case "closed":
      return t("已断开");
    case "failed":
      return t("连接失败");
  }
}

export const isActive = (s: TabState) => s !== "closed" && s !== "failed";

/** The text after the full-width colon of a native message ("…：detail"). */
function detailOf(context: string): string {
  const at = context.indexOf("：");
  return at < 0 ? "" : context.slice(at + 1);
}

/** The page's sentence for a failure of any SSH command or session. */
export function errorText(e: Pick<SshError, "code" | "context">): string {
  switch (e.code) {
    case "credential_unavailable":
      return t("系统钥匙串不可用");
    case "credential_missing":
      return t("没有保存的密码：请输入密码后再连接");
    case "credential_read_failed":
      return t("无法从系统钥匙串读取保存的密码");
    case "credential_save_failed":
      return t("无法把密码保存到系统钥匙串");
    case "credential_delete_failed":
      return t("无法从系统钥匙串删除保存的密码");
    case "host_key_changed":
      return t("服务器的主机密钥与保存的不一致，连接已阻止");
    case "host_key_rejected":
      return t("已拒绝主机密钥，连接已取消");
    case "host_key_timeout":
      return t("60 秒内没有确认主机密钥，连接已取消");
    case "host_trust":
      return t("主机密钥检查失败：{0}", t(e.context));
    case "connect_timeout":
      return t("连接超时：服务器在设定的时间内没有响应");
    case "connect":
      return t("无法连接到服务器：{0}", detailOf(e.context) || e.context);
    case "protocol":
      return t("SSH 协议握手失败");
    case "authentication":
      return t("认证失败：服务器不接受这个用户名、密码或私钥");
    case "private_key":
      return t("无法使用私钥：文件格式不对或口令错误");
    case "pty":
      return t("远程服务器拒绝了终端请求");
    case "disconnected":
      return t("终端连接意外断开");
    default:
      return t(e.context);
  }
}

/** The fingerprints of a changed host key, when the failure carries them. */
export function changedKeyFingerprints(details: unknown): { old: string; new: string } | null {
  if (!details || typeof details !== "object") return null;
  const d = details as Record<string, unknown>;
  if (typeof d.old_fingerprint_sha256 !== "string" || typeof d.new_fingerprint_sha256 !== "string") return null;
  return { old: d.old_fingerprint_sha256, new: d.new_fingerprint_sha256 };
}

export type EditorField = "name" | "host" | "port" | "username" | "private_key_path" | "initial_remote_path" | "connect_timeout_ms";

// The native refusals of a profile, by the field they are about.
const FIELD_OF_REFUSAL: Readonly<Record<string, EditorField>> = {
  "无效的 SSH 主机": "host",
  "无效的 SSH 用户名": "username",
  "无效的 SSH 连接名称": "name",
  "SSH 端口必须在 1 到 65535 之间": "port",
  "SSH 连接超时必须在 1 到 60 秒之间": "connect_timeout_ms",
  "请选择私钥文件": "private_key_path",
  "密码认证不能指定私钥路径": "private_key_path",
  "无效的私钥路径": "private_key_path",
  "无效的初始远程目录": "initial_remote_path",
};

export function fieldOfRefusal(e: SshError): EditorField | null {
  return e.code === "config" ? (FIELD_OF_REFUSAL[e.context] ?? null) : null;
}

/** Native texts the page shows as they come (translated through the dictionary). */
export const NATIVE_TEXTS = [
  ...Object.keys(FIELD_OF_REFUSAL),
  "无效的连接 ID",
  "连接不存在",
  "SSH 连接不存在",
  "SSH 配置锁不可用",
  "SSH 连接数量超过 200 个",
  "SSH 连接 ID 重复",
  "SSH 连接文件超过 2 MiB",
  "不支持的 SSH 连接文件版本",
  "SSH 命令只能从 SSH 工具窗口调用",
  "无效的终端尺寸",
  "SSH 终端窗口已关闭",
  "活动 SSH 会话已达到 10 个上限",
  "SSH 会话不存在",
  "SSH 会话属于另一个窗口",
  "SSH 会话当前不能执行此操作",
  "终端输入超过 64 KiB",
  "SSH 会话命令队列已满",
  "SSH 会话已经关闭",
  "上一块终端输出尚未确认",
  "终端输出确认序号已过期",
  "主机密钥确认不存在或已处理",
  "该窗口无权决定此主机密钥",
  "无效的主机密钥决定",
  "无效的 SSH 主机名",
  "无效的 SSH 端口",
  "无效的 SSH 主机密钥算法",
  "无效的 SSH 主机公钥",
  "主机密钥确认已取消",
  "主机密钥确认窗口已关闭",
  "已知主机文件格式无效",
  "无法读写已知主机文件",
] as const;
