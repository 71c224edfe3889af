// sync_now for the interface: the counts it answers and the one sentence a window shows
// after a sync. Edits of this device that another device's newer version replaced are
// said in words, once: the native side counts them only in the sync that replaced them.
import { invoke } from "../bridge";
import { t } from "../i18n";

export interface TooBigRecord {
  tool_id: string;
  record_id: string;
}

export interface SyncResult {
  pull: number;
  push: number;
  /** Local edits replaced by another device's newer version (absent: none). */
  replaced?: number;
  /** Records the server would not take, even alone; they stay on this device unsynced. */
  too_big?: TooBigRecord[];
}

export function syncNow(): Promise<SyncResult> {
  return invoke<SyncResult>("sync_now", {});
}

/** What a window says after a sync: the loss of edits and the records left behind; empty when there is nothing to say. */
export function describeSync(result: SyncResult): string[] {
  const lines: string[] = [];
  const replaced = result.replaced ?? 0;
  if (replaced > 0) lines.push(t("另一台设备较新的版本替换了本机 {0} 处未同步的修改", replaced));
  for (const record of result.too_big ?? []) {
    lines.push(t("记录 {0}/{1} 太大，服务器不接收，仍只保存在本机", record.tool_id, record.record_id));
  }
  return lines;
}
