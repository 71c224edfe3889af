// The result grid: only the rows in view are in the document, so 500 rows of wide cells
// scroll as fast as 5. Arrow keys move the selected cell, Enter opens it whole,
// Ctrl/Cmd+C copies the cell, with Shift the row.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Braces, Copy, Rows3, Sheet } from "lucide-preact";
import { Button, copyText, Dialog, IconButton, toast } from "../../components";
import { t } from "../../i18n";
import type { DatabaseCell, QueryOutput } from "./api";
import { columnWidths, detailText, formatBytes, gridText, jsonValue, numericColumns, tsvGrid, tsvRow } from "./cells";

const ROW_H = 26;
const OVERSCAN = 8;
const NUM_W = 52;

interface Pos {
  row: number;
  col: number;
}

function CellView({ cell, numeric }: { cell: DatabaseCell; numeric: boolean }) {
  if (cell.kind === "null") return <span class="db-null">NULL</span>;
  const json = jsonValue(cell) !== undefined;
  return (
    <>
      {cell.kind === "blob" && <span class="db-badge">{t("Base64 · {0}", formatBytes(cell.size_bytes))}</span>}
      {json && <Braces size={12} class="db-json-mark" aria-hidden="true" />}
      <span class={`db-value${numeric || cell.kind === "number" ? " is-num" : ""}`}>{gridText(cell)}</span>
      {cell.truncated && (
        <span class="db-badge db-badge-warn" title={t("已截断，完整大小 {0}", formatBytes(cell.size_bytes))}>
          {t("已截断")}
        </span>
      )}
    </>
  );
}

export function ResultGrid({ result, label }: { result: QueryOutput; label: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(400);
  const [sel, setSel] = useState<Pos | null>(null);
  const [detail, setDetail] = useState<Pos | null>(null);
  const initial = useMemo(() => columnWidths(result), [result]);
  const [custom, setCustom] = useState<Record<number, number>>({});
  const widths = initial.map((w, c) => custom[c] ?? w);
  const numeric = useMemo(() => numericColumns(result), [result]);
  const template = `${NUM_W}px ${widths.map((w) => `${w}px`).join(" ")}`;
  const total = NUM_W + widths.reduce((a, b) => a + b, 0);

  useEffect(() => {
    setCustom({});
    setSel(null);
    setScroll(0);
    if (box.current) box.current.scrollTop = 0;
  }, [result]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    setHeight(el.clientHeight);
    return () => ro.disconnect();
  }, []);

  const first = Math.max(0, Math.floor(scroll / ROW_H) - OVERSCAN);
  const last = Math.min(result.rows.length, Math.ceil((scroll + height) / ROW_H) + OVERSCAN);

  const copy = async (text: string, what: string) => {
    if (await copyText(text)) toast(what, "success");
    else toast(t("无法写入剪贴板"), "warning");
  };
  const copyCell = (p: Pos | null) => {
    const cell = p && result.rows[p.row]?.[p.col];
    if (cell) void copy(cell.kind === "null" ? "" : cell.value, t("已复制单元格"));
  };
  const copyRow = (p: Pos | null) => {
    const row = p && result.rows[p.row];
    if (row) void copy(tsvRow(row), t("已复制这一行（TSV）"));
  };

  const reveal = (p: Pos) => {
    const el = box.current;
    if (!el) return;
    const top = (p.row + 1) * ROW_H;
    if (top < el.scrollTop + ROW_H) el.scrollTop = top - ROW_H;
    else if (top + ROW_H > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_H - el.clientHeight;
    let left = NUM_W;
    for (let c = 0; c < p.col; c++) left += widths[c]!;
    const right = left + widths[p.col]!;
    if (left < el.scrollLeft + NUM_W) el.scrollLeft = left - NUM_W;
    else if (right > el.scrollLeft + el.clientWidth) el.scrollLeft = right - el.clientWidth;
  };

  const onKey = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && (e.key === "c" || e.key === "C")) {
      e.preventDefault();
      e.shiftKey ? copyRow(sel) : copyCell(sel);
      return;
    }
    if (!result.rows.length || !result.columns.length) return;
    const page = Math.max(1, Math.floor(height / ROW_H) - 1);
    const p = sel ?? { row: 0, col: 0 };
    let next: Pos | null = null;
    switch (e.key) {
      case "ArrowDown":
        next = { ...p, row: sel ? Math.min(result.rows.length - 1, p.row + 1) : 0 };
        break;
      case "ArrowUp":
        next = { ...p, row: Math.max(0, p.row - 1) };
        break;
      case "ArrowRight":
        next = { ...p, col: Math.min(result.columns.length - 1, p.col + 1) };
        break;
      case "ArrowLeft":
        next = { ...p, col: Math.max(0, p.col - 1) };
        break;
      case "PageDown":
        next = { ...p, row: Math.min(result.rows.length - 1, p.row + page) };
        break;
      case "PageUp":
        next = { ...p, row: Math.max(0, p.row - page) };
        break;
      case "Home":
        next = mod ? { row: 0, col: 0 } : { ...p, col: 0 };
        break;
      case "End":
        next = mod ? { row: result.rows.length - 1, col: result.columns.length - 1 } : { ...p, col: result.columns.length - 1 };
        break;
      case "Enter":
        if (sel) {
          e.preventDefault();
          setDetail(sel);
        }
        return;
      default:
        return;
    }
    e.preventDefault();
    setSel(next);
    reveal(next);
  };

  // Dragging a header's right edge sets that column's width (double-click: back to auto).
  const startResize = (c: number, e: PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const from = widths[c]!;
    const move = (m: PointerEvent) => setCustom((x) => ({ ...x, [c]: Math.max(48, Math.min(1200, from + m.clientX - startX)) }));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const rows = [];
  for (let r = first; r < last; r++) {
    const row = result.rows[r]!;
    rows.push(
      <div class="db-row" role="row" aria-rowindex={r + 2} key={r} style={{ transform: `translateY(${(r + 1) * ROW_H}px)`, gridTemplateColumns: template, width: `${total}px` }}>
        <div class="db-rownum" role="rowheader">
          {r + 1}
        </div>
        {row.map((cell, c) => {
          const selected = sel?.row === r && sel.col === c;
          return (
            <div
              key={c}
              role="gridcell"
              aria-selected={selected}
              class={`db-cell db-kind-${cell.kind}${numeric[c] || cell.kind === "number" ? " is-num" : ""}${selected ? " is-selected" : ""}`}
              onMouseDown={() => setSel({ row: r, col: c })}
              onDblClick={() => setDetail({ row: r, col: c })}
            >
              <CellView cell={cell} numeric={numeric[c]!} />
            </div>
          );
        })}
      </div>,
    );
  }

  const selCell = sel ? result.rows[sel.row]?.[sel.col] : undefined;
  const detailCell = detail ? result.rows[detail.row]?.[detail.col] : undefined;

  return (
    <div class="db-grid-wrap">
      <div class="db-grid-tools" role="toolbar" aria-label={t("结果操作")}>
        <span class="muted db-grid-pos">
          {sel && selCell ? t("第 {0} 行 · {1}", sel.row + 1, result.columns[sel.col] ?? "") : t("点选单元格，Enter 查看完整内容")}
        </span>
        <Button size="sm" variant="ghost" icon={<Copy size={13} />} disabled={!selCell} onClick={() => copyCell(sel)} title="Ctrl+C">
          {t("复制单元格")}
        </Button>
        <Button size="sm" variant="ghost" icon={<Rows3 size={13} />} disabled={!selCell} onClick={() => copyRow(sel)} title="Ctrl+Shift+C">
          {t("复制行")}
        </Button>
        <Button size="sm" variant="ghost" icon={<Sheet size={13} />} disabled={!result.columns.length} onClick={() => void copy(tsvGrid(result), t("已复制 {0} 行（TSV）", result.rows.length))}>
          {t("复制全部（TSV）")}
        </Button>
        {selCell && selCell.kind !== "null" && (
          <IconButton size="sm" label={t("查看完整内容")} icon={<Braces size={14} />} onClick={() => setDetail(sel)} />
        )}
      </div>
      <div
        ref={box}
        class="db-grid"
        role="grid"
        aria-label={label}
        aria-rowcount={result.rows.length + 1}
        aria-colcount={result.columns.length + 1}
        tabIndex={0}
        onScroll={(e) => setScroll((e.currentTarget as HTMLDivElement).scrollTop)}
        onKeyDown={onKey}
      >
        <div class="db-grid-space" style={{ height: `${(result.rows.length + 1) * ROW_H}px`, width: `${total}px` }}>
          <div class="db-row db-head" role="row" aria-rowindex={1} style={{ gridTemplateColumns: template, width: `${total}px` }}>
            <div class="db-rownum" role="columnheader" aria-label={t("行号")}>
              #
            </div>
            {result.columns.map((name, c) => (
              <div key={c} role="columnheader" class={`db-cell${numeric[c] ? " is-num" : ""}`} title={name}>
                {name}
                <span
                  class="db-col-resize"
                  aria-hidden="true"
                  onPointerDown={(e) => startResize(c, e)}
                  onDblClick={() =>
                    setCustom((x) => {
                      const n = { ...x };
                      delete n[c];
                      return n;
                    })
                  }
                />
              </div>
            ))}
          </div>
          {rows}
        </div>
      </div>
      <Dialog
        open={detailCell !== undefined}
        title={detail ? t("{0} · 第 {1} 行", result.columns[detail.col] ?? "", detail.row + 1) : ""}
        size="lg"
        onClose={() => setDetail(null)}
        footer={
          <>
            <Button icon={<Copy size={14} />} onClick={() => detailCell && void copy(detailText(detailCell), t("已复制单元格"))}>
              {t("复制")}
            </Button>
            <Button variant="primary" onClick={() => setDetail(null)}>
              {t("关闭")}
            </Button>
          </>
        }
      >
        {detailCell && (
          <div class="db-detail">
            <p class="muted">
              {detailCell.kind === "null"
                ? "NULL"
                : [
                    { text: t("文本"), number: t("数字"), blob: t("二进制（Base64）") }[detailCell.kind],
                    formatBytes(detailCell.size_bytes),
                    jsonValue(detailCell) !== undefined ? "JSON" : "",
                    detailCell.truncated ? t("已截断：只返回了前 {0}", formatBytes(detailCell.kind === "blob" ? Math.floor((detailCell.value.length * 3) / 4) : new TextEncoder().encode(detailCell.value).length)) : "",
                  ]
                    .filter(Boolean)
                    .join(" · ")}
            </p>
            <pre class="db-detail-value" tabIndex={0} aria-label={t("单元格内容")}>
              {detailText(detailCell)}
            </pre>
          </div>
        )}
      </Dialog>
    </div>
  );
}
