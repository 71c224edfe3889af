// The pure side of the file panes: ordering and filtering of loaded entries, the size
// and time columns, folder paths, and the sentence for every failure of the file
// commands. Remote and local failures share two codes ("stale_cursor", and
// "invalid_path"/"invalid_name" mean different things per side), so the side is part
// of the key.
import { t } from "../../../i18n";
import type { FileEntry, SshError } from "../api";
import { errorText } from "../texts";

export type Side = "remote" | "local";
export type SortKey = "name" | "size" | "modified";
export interface SortOrder {
  key: SortKey;
  ascending: boolean;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

const isFolder = (e: FileEntry) => e.kind === "directory";

/** Folders first, then the chosen column; ties fall back to the name, so the order is stable. */
export function sortEntries(entries: readonly FileEntry[], order: SortOrder, showHidden: boolean): FileEntry[] {
  const shown = showHidden ? entries.slice() : entries.filter((e) => !e.name.startsWith("."));
  const dir = order.ascending ? 1 : -1;
  const byName = (a: FileEntry, b: FileEntry) => collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  return shown.sort((a, b) => {
    if (isFolder(a) !== isFolder(b)) return isFolder(a) ? -1 : 1;
    let c = 0;
    if (order.key === "size") c = (a.size ?? -1) - (b.size ?? -1);
    else if (order.key === "modified") c = (a.modified_at ? Date.parse(a.modified_at) : 0) - (b.modified_at ? Date.parse(b.modified_at) : 0);
    return (c || byName(a, b)) * dir;
  });
}

/** Bytes in binary units, one decimal below 10 (folders and unknown sizes show nothing). */
export function sizeText(entry: FileEntry): string {
  if (entry.kind === "directory" || entry.size === null) return "";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = entry.size;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

/** Local time, minutes precision: "2026-12-14 06:40". */
export function timeText(iso: string | null): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** The folder above an absolute path ("/" stays "/"). */
export function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const at = trimmed.lastIndexOf("/");
  return at <= 0 ? "/" : trimmed.slice(0, at);
}

export function childOf(folder: string, name: string): string {
  return folder.endsWith("/") ? `${folder}${name}` : `${folder}/${name}`;
}

/** What a user may type as a new name: no slash, not "." or "..", nothing empty. */
export function nameProblem(name: string): string | null {
  if (name.trim() === "") return t("请输入名称");
  if (name === "." || name === ".." || name.includes("/")) return t("名称不能包含“/”，也不能是“.”或“..”");
  return null;
}

/** The sentence for a failure of a file command on one side. */
export function fileErrorText(side: Side, e: Pick<SshError, "code" | "context">): string {
  if (side === "local") {
    switch (e.code) {
      case "local_io":
        return t("无法读取本地目录");
      case "local_not_directory":
        return t("本地路径不是文件夹");
      case "invalid_name":
        return t("无效的本地文件名");
      case "local_not_regular":
        return t("所选项目不是普通文件");
      case "batch_limit":
        return t("单次最多传输 100 个文件");
      case "stale_cursor":
        return t("本地目录已变化，请刷新");
    }
    return errorText(e);
  }
  switch (e.code) {
    case "invalid_path":
      return e.context === "无效的远程文件名" ? t("无效的远程文件名") : t("无效的远程路径");
    case "sftp_not_ready":
      return t("SFTP 会话尚未就绪");
    case "stale_cursor":
      return t("目录游标已过期");
    case "sftp_read":
      return t("远程目录读取失败");
    case "sftp_operation":
      return t("远程文件操作失败");
    case "conflict":
      return t("远程目标已存在");
    case "invalid_type":
      return t("远程文件类型不支持此操作");
    case "wrong_owner":
      return t("SSH 会话属于另一个窗口");
    case "delete_permission":
      return t("没有权限删除远程文件或目录");
    case "directory_not_empty":
      return t("文件夹非空，需要确认删除全部内容");
    case "delete_limit":
      return t("递归删除最多 10000 项，目录深度最多 64 层");
    case "delete_changed":
      return t("远程目录在删除期间发生变化，请刷新后重试");
  }
  return errorText(e);
}
