// The query history, newest first: where and when each statement ran, how it ended,
// and two ways back to it (run again, or put it into the editor).
import { useState } from "preact/hooks";
import { CircleCheck, CircleSlash, CircleX, CornerDownLeft, RotateCcw, Search, Trash2 } from "lucide-preact";
import { Button, IconButton } from "../../components";
import { t } from "../../i18n";
import { CANCELLED_TEXT } from "./api";
import { displayName, type Connection, type HistoryEntry } from "./model";
import { nativeText } from "./texts";

function when(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return "";
  const today = new Date();
  const time = d.toLocaleTimeString(undefined, { hour12: false });
  return d.toDateString() === today.toDateString() ? time : `${d.toLocaleDateString()} ${time}`;
}

export function HistoryList({ entries, connections, onRerun, onEdit, onClear }: { entries: HistoryEntry[]; connections: Connection[]; onRerun: (h: HistoryEntry) => void; onEdit: (h: HistoryEntry) => void; onClear: () => void }) {
  const [filter, setFilter] = useState("");
  const q = filter.trim().toLowerCase();
  const shown = entries.filter((h) => !q || h.sql.toLowerCase().includes(q)).slice(0, 200);
  const byId = new Map(connections.map((c) => [c.id, c]));
  if (!entries.length) return <div class="db-result-empty empty-state muted">{t("运行过的语句会记在这里")}</div>;
  return (
    <div class="db-history">
      <div class="db-history-tools">
        <label class="db-search search-box">
          <Search size={13} aria-hidden="true" />
          <input class="db-search-input" type="search" placeholder={t("搜索历史")} aria-label={t("搜索历史")} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        </label>
        <span class="db-spacer" />
        <Button size="sm" variant="ghost" icon={<Trash2 size={13} />} onClick={onClear}>
          {t("清空历史")}
        </Button>
      </div>
      <ul class="db-history-list" aria-label={t("查询历史")}>
        {shown.map((h) => {
          const c = byId.get(h.connectionId);
          return (
            <li key={h.id} class="db-history-item">
              {h.ok ? (
                <span class="db-history-mark is-ok" role="img" aria-label={t("成功")}>
                  <CircleCheck size={13} />
                </span>
              ) : h.error === CANCELLED_TEXT ? (
                <span class="db-history-mark is-stopped" role="img" aria-label={t("已停止")}>
                  <CircleSlash size={13} />
                </span>
              ) : (
                <span class="db-history-mark is-bad" role="img" aria-label={t("失败")}>
                  <CircleX size={13} />
                </span>
              )}
              <div class="db-history-text">
                <code class="db-history-sql" title={h.sql}>
                  {h.sql.replace(/\s+/g, " ")}
                </code>
                <span class="db-history-meta">
                  <span class={`db-dot db-color-${c?.color ?? "none"}`} aria-hidden="true" />
                  {c ? displayName(c) : t("已删除的连接")} · {when(h.at)} · {h.duration_ms} ms
                  {h.ok && h.affected_rows !== null ? " · " + t("影响 {0} 行", h.affected_rows) : ""}
                  {h.ok && h.rows !== null ? " · " + t("{0} 行", h.rows) : ""}
                  {!h.ok && h.error ? <span class={h.error === CANCELLED_TEXT ? "db-stopped-text" : "db-error-text"}> · {nativeText(h.error)}</span> : null}
                </span>
              </div>
              <IconButton size="sm" label={t("放入编辑器")} icon={<CornerDownLeft size={13} />} onClick={() => onEdit(h)} />
              <IconButton size="sm" label={t("重新运行")} icon={<RotateCcw size={13} />} disabled={!c} onClick={() => onRerun(h)} />
            </li>
          );
        })}
      </ul>
    </div>
  );
}
