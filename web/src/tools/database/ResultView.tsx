// The result area of a tab: what the query is doing now, or what it answered.
import { useEffect, useState } from "preact/hooks";
import { Square } from "lucide-preact";
import { Button, EditorTabKeysItem, EngineMessage, Notice, Spinner } from "../../components";
import { t } from "../../i18n";
import { formatBytes } from "./cells";
import { nativeText } from "./texts";
import type { RunState } from "./model";
import { ResultGrid, type ColumnLayouts } from "./ResultGrid";

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, []);
  return <span class="mono">{((now - since) / 1000).toFixed(1)} s</span>;
}

const ms = (n: number) => (n < 1000 ? `${n} ms` : `${(n / 1000).toFixed(2)} s`);

export function ResultView({ run, onStop, layouts }: { run: RunState; onStop: () => void; layouts: ColumnLayouts }) {
  switch (run.kind) {
    case "idle":
      return (
        <div class="db-result-empty empty-state">
          <p class="muted">{t("运行一条语句，结果显示在这里")}</p>
          <ul class="db-shortcuts muted">
            <li>
              <kbd>Ctrl</kbd>+<kbd>Enter</kbd> {t("运行光标所在语句或选中部分")}
            </li>
            <li>
              <kbd>Esc</kbd> {t("停止正在运行的查询")}
            </li>
            <li>
              <kbd>Ctrl</kbd>+<kbd>C</kbd> {t("复制选中的单元格或行")} · <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>C</kbd> {t("复制整行")}
            </li>
            <li>
              <kbd>Shift</kbd>+<kbd>Space</kbd> {t("选中整行（也可以点行号）")} · <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>←</kbd>/<kbd>→</kbd> {t("调整列宽")}
            </li>
            <EditorTabKeysItem />
          </ul>
        </div>
      );
    case "checking":
      return (
        <div class="db-result-state" role="status">
          <Spinner size={14} /> {t("正在检查语句…")}
        </div>
      );
    case "confirm":
      return (
        <div class="db-result-state" role="status">
          {t("等待确认写语句")}
        </div>
      );
    case "running":
      return (
        <div class="db-result-state db-running" role="status">
          <Spinner size={14} />
          <span>{run.stopping ? t("正在停止…") : t("正在查询…")}</span>
          <Elapsed since={run.since} />
          <span class="muted db-request-id" title={t("请求 ID")}>
            {t("请求 ID")} <span class="mono">{run.requestId}</span>
          </span>
          <Button size="sm" variant="danger" icon={<Square size={12} />} loading={run.stopping} onClick={onStop}>
            {t("停止")}
          </Button>
        </div>
      );
    case "cancelled":
      return (
        <div class="db-result-pad">
          <Notice tone="warning">
            {t("查询已取消")} · {ms(run.ms)}
          </Notice>
        </div>
      );
    case "failed":
      return (
        <div class="db-result-pad">
          <Notice tone="danger">
            <strong>{run.refused ? t("语句没有执行") : t("查询失败")}</strong>
            <span class="db-error-text">{run.raw ? <EngineMessage text={run.raw} translate={nativeText} /> : run.error}</span>
          </Notice>
        </div>
      );
    case "done": {
      const r = run.result;
      const cut = r.truncation;
      const summary = [
        run.write && r.affected_rows !== null ? t("影响 {0} 行", r.affected_rows) : null,
        r.columns.length ? t("{0} 行", r.rows.length) : null,
        ms(run.ms),
        r.returned_bytes ? formatBytes(r.returned_bytes) : null,
      ].filter(Boolean);
      return (
        <div class="db-result">
          <div class="db-result-summary" role="status">
            <span>{summary.join(" · ")}</span>
            {cut.rows && <span class="db-cut">{t("只返回了前 500 行")}</span>}
            {cut.bytes && <span class="db-cut">{t("结果超过 4 MiB，之后的内容没有返回")}</span>}
            {cut.cells && <span class="db-cut">{t("有单元格超过 256 KiB，已截断")}</span>}
          </div>
          {r.columns.length ? (
            <ResultGrid result={r} label={t("查询结果")} layouts={layouts} />
          ) : (
            <div class="db-result-empty empty-state">
              <p>{run.write ? t("写语句已执行，影响 {0} 行", r.affected_rows ?? 0) : t("语句已执行，没有返回列")}</p>
            </div>
          )}
        </div>
      );
    }
  }
}
