// The pure side of the transfer queue: what each status and failure reads as, the speed
// and remaining-time estimate from the polled byte counts, and the payload that carries
// file-pane entries from one pane to the other while they are dragged.
import { t } from "../../../i18n";
import type { SshError, TaskSnapshot, TaskStatus } from "../api";
import { fileErrorText, type Side } from "../files/model";

/** Statuses in which a task still needs the queue's attention (and the page polls). */
const ACTIVE: ReadonlySet<TaskStatus> = new Set(["queued", "running", "finalizing", "waiting_conflict"]);

export const isActiveStatus = (status: TaskStatus) => ACTIVE.has(status);

export function statusText(status: TaskStatus): string {
  switch (status) {
    case "queued":
      return t("排队中");
    case "running":
      return t("传输中");
    case "finalizing":
      return t("正在完成");
    case "waiting_conflict":
      return t("目标已存在");
    case "completed":
      return t("已完成");
    case "failed":
      return t("失败");
    case "cancelled":
      return t("已取消");
    case "skipped":
      return t("已跳过");
  }
}

/** What the user may do with a task in each status. */
export interface TaskActions {
  cancel: boolean;
  retry: boolean;
  resolve: boolean;
  reveal: boolean;
}

export function taskActions(task: Pick<TaskSnapshot, "status" | "direction" | "is_directory">): TaskActions {
  const s = task.status;
  return {
    // A task that is committing its target can no longer be stopped by the user.
    cancel: s === "queued" || s === "running" || s === "waiting_conflict",
    retry: s === "failed" || s === "cancelled",
    resolve: s === "waiting_conflict",
    reveal: s === "completed" && task.direction === "download" && !task.is_directory,
  };
}

// The native side's texts of the transfer errors; a task's error and a refused command
// carry one of them, which the page shows through the dictionary.
const RESIDUAL_PREFIX = "临时文件清理失败：";
// A folder download whose remote folder held names that are not UTF-8: its task fails
// with how many entries were left out.
const LEFT_OUT = /^无效的下载文件名：(\d+) 个名称不是 UTF-8 的项目未下载$/;
export const TRANSFER_TEXTS = [
  "无效的下载文件名",
  "单次最多传输 100 个文件",
  "文件选择已失效",
  "文件选择属于另一个窗口",
  "文件选择属于另一个 SSH 会话",
  "待使用的文件选择已达到上限",
  "目标文件已存在",
  "覆盖目标不再是普通文件",
  "本地文件操作失败",
  "远程文件传输失败",
  "服务器不支持安全的无覆盖上传提交",
  "服务器不支持原子覆盖上传",
  "传输源文件在传输期间发生变化",
  "传输已取消",
  "目标已提交，但临时文件清理结果未知",
  "待处理传输已达到 10000 个上限",
  "文件夹传输最多 10000 项，目录深度最多 64 层",
  "文件夹上传不支持符号链接或特殊文件",
  "文件夹下载不支持符号链接或特殊文件",
  "远程目录位置已被文件或符号链接占用",
  "本地目录位置已被文件或符号链接占用",
  "传输任务不存在",
  "传输任务属于另一个 SSH 会话",
  "传输任务已经取消或完成",
] as const;
const KNOWN: ReadonlySet<string> = new Set(TRANSFER_TEXTS);

/**
 * A native transfer text in the page's language; the residual-file text keeps its path,
 * the left-out text its count.
 */
function nativeText(text: string): string | null {
  if (text.startsWith(RESIDUAL_PREFIX)) return t("临时文件清理失败：{0}", text.slice(RESIDUAL_PREFIX.length));
  const leftOut = LEFT_OUT.exec(text);
  if (leftOut) return t("无效的下载文件名：{0} 个名称不是 UTF-8 的项目未下载", Number(leftOut[1]));
  return KNOWN.has(text) ? t(text) : null;
}

/** The error line of a task, or null when it has none. */
export function taskErrorText(task: Pick<TaskSnapshot, "error" | "error_code">): string | null {
  if (task.error === null) return null;
  return nativeText(task.error) ?? t(task.error);
}

/**
 * The sentence for a refused transfer command. Local, remote and transfer failures share
 * some codes ("invalid_name", "local_io"), so the native text decides where it is one of
 * the transfer texts; the rest are the file panes' failures on the given side.
 */
export function transferCommandError(side: Side, e: Pick<SshError, "code" | "context">): string {
  return nativeText(e.context) ?? fileErrorText(side, e);
}

// ---- Speed and remaining time ----

/** A byte count seen at a moment (milliseconds). */
export interface Sample {
  at: number;
  bytes: number;
}

/** How far back the speed looks: long enough to smooth the 100 ms progress steps. */
export const SPEED_WINDOW_MS = 4000;
/** Below this span of samples the speed is not yet known. */
const MIN_SPAN_MS = 400;

/**
 * The samples of one task after a new poll: samples older than the window go, but one
 * just before the window stays as the baseline. A count that went down (the task was
 * put back into the queue to overwrite, and starts again) starts a new series.
 */
export function addSample(samples: readonly Sample[], at: number, bytes: number, windowMs = SPEED_WINDOW_MS): Sample[] {
  const last = samples[samples.length - 1];
  if (last && (bytes < last.bytes || at < last.at)) return [{ at, bytes }];
  if (last && last.bytes === bytes && last.at === at) return samples.slice();
  const next = [...samples, { at, bytes }];
  let first = 0;
  while (first + 1 < next.length && next[first + 1]!.at <= at - windowMs) first++;
  return next.slice(first);
}

/** Bytes per second over the samples, or null while too little time has passed. */
export function speedOf(samples: readonly Sample[]): number | null {
  if (samples.length < 2) return null;
  const a = samples[0]!;
  const b = samples[samples.length - 1]!;
  const span = b.at - a.at;
  if (span < MIN_SPAN_MS) return null;
  return ((b.bytes - a.bytes) * 1000) / span;
}

/** Whole seconds left at the given speed, or null when it cannot be told. */
export function remainingSeconds(total: number, transferred: number, speed: number | null): number | null {
  if (speed === null || total <= 0) return null;
  const left = total - transferred;
  if (left <= 0) return 0;
  if (speed <= 0) return null;
  return Math.ceil(left / speed);
}

// ---- Display of numbers ----

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

/** Bytes in binary units, one decimal below 10. */
export function bytesText(n: number): string {
  let v = Math.max(0, n);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${UNITS[u]}`;
}

export const speedText = (bytesPerSecond: number) => `${bytesText(bytesPerSecond)}/s`;

/** A duration as a clock: "0:07", "12:30", "1:02:03". */
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const p = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${p(m)}:${p(s % 60)}` : `${m}:${p(s % 60)}`;
}

/** The local time of day of a native timestamp: "07:45:03". */
export function timeOfDay(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

/** The share done, 0 to 1; folders and empty files count as done only when completed. */
export function fraction(task: Pick<TaskSnapshot, "status" | "total_bytes" | "transferred_bytes">): number {
  if (task.status === "completed") return 1;
  if (task.total_bytes <= 0) return 0;
  return Math.min(1, task.transferred_bytes / task.total_bytes);
}

/** The last part of a remote or local path. */
export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return (at < 0 ? trimmed : trimmed.slice(at + 1)) || path;
}

/** Counts for the queue's header line. */
export function queueCounts(tasks: readonly Pick<TaskSnapshot, "status">[]) {
  let active = 0;
  let failed = 0;
  let waiting = 0;
  for (const task of tasks) {
    if (isActiveStatus(task.status)) active++;
    if (task.status === "failed") failed++;
    if (task.status === "waiting_conflict") waiting++;
  }
  return { active, failed, waiting, total: tasks.length };
}

// ---- Dragging entries between the panes ----

/** The drag data type names the side the entries come from, so a pane can tell during the drag whether it takes them. */
export const dragTypeOf = (side: Side) => `application/x-kavo-sftp-${side}`;

/** Entries of one pane's folder on their way to the other pane of the same session. */
export interface DragPayload {
  /** The session tab the panes belong to; a drop on another tab's panes is refused. */
  group: string;
  side: Side;
  directory: string;
  names: string[];
}

export function encodeDrag(payload: DragPayload): string {
  return JSON.stringify(payload);
}

/**
 * The payload of a drop, when it is one this pane can take: from the other side of the
 * same session, with 1 to 100 names.
 */
export function acceptDrop(data: string, group: string, side: Side): DragPayload | null {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object") return null;
  const p = value as Record<string, unknown>;
  if (p.group !== group || (p.side !== "remote" && p.side !== "local") || p.side === side) return null;
  if (typeof p.directory !== "string" || !Array.isArray(p.names)) return null;
  const names = p.names.filter((n): n is string => typeof n === "string");
  if (names.length === 0 || names.length > 100 || names.length !== p.names.length) return null;
  return { group, side: p.side, directory: p.directory, names };
}
