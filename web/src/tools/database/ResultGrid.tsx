// The result grid: only the rows in view are in the document, so 500 rows of wide cells
// scroll as fast as 5. Columns start as wide as their content (up to a bound) and are
// resized by their header's edge or Ctrl+Shift+Left/Right. Arrow keys move the selected
// cell; the row number column selects the whole row (a click, Left from the first cell,
// Shift+Space). Enter or a double-click opens a cell whole; Ctrl/Cmd+C copies the
// selection (a row as tab-separated values), Ctrl/Cmd+Shift+C the row of the cell.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Braces, Copy, Rows3, Sheet } from "lucide-preact";
import { Button, copyText, Dialog, IconButton, toast } from "../../components";
import { t } from "../../i18n";
import type { DatabaseCell, QueryOutput } from "./api";
import {
  blobBadge,
  COLUMN_MAX,
  COLUMN_MIN,
  columnWidths,
  detailText,
  formatBytes,
  gridText,
  jsonValue,
  numericColumns,
  tsvGrid,
  tsvRow,
  type TextMeasure,
} from "./cells";

const ROW_H = 26;
const OVERSCAN = 8;
const NUM_W = 52;
const RESIZE_STEP = 16;
const LAYOUTS_KEPT = 50;
/** The selected column of a selected row: the row number column, meaning the whole row. */
const WHOLE_ROW = -1;

interface Pos {
  row: number;
  col: number;
}

// Text widths with the fonts database.css gives the grid: values in the monospace font at
// 12.5px, headers in the interface font at 12.5px bold, badges at 10px. A printable ASCII
// value is its length times one character's width; anything else is measured.
let measurer: TextMeasure | null = null;
function gridMeasure(): TextMeasure {
  if (measurer) return measurer;
  const ctx = document.createElement("canvas").getContext("2d");
  if (!ctx) return { header: (s) => s.length * 8, cell: (s) => s.length * 7.6, badge: (s) => s.length * 6 + 8 };
  const root = getComputedStyle(document.documentElement);
  const mono = `12.5px ${root.getPropertyValue("--font-mono") || "monospace"}`;
  const ui = root.getPropertyValue("--font-ui") || "sans-serif";
  const width = (font: string, text: string) => {
    ctx.font = font;
    return ctx.measureText(text).width;
  };
  const char = width(mono, "0".repeat(20)) / 20;
  measurer = {
    header: (s) => width(`600 12.5px ${ui}`, s),
    cell: (s) => (/^[\x20-\x7e]*$/.test(s) ? s.length * char : width(mono, s)),
    badge: (s) => width(`10px ${ui}`, s) + 8,
  };
  return measurer;
}

function CellView({ cell, numeric }: { cell: DatabaseCell; numeric: boolean }) {
  if (cell.kind === "null") return <span class="db-null">NULL</span>;
  const json = jsonValue(cell) !== undefined;
  return (
    <>
      {cell.kind === "blob" && <span class="db-badge">{blobBadge(cell)}</span>}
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

/**
 * Column widths the user set, per list of column names; the page keeps one for all its
 * tabs, so a query run again (or another with the same columns) keeps its layout.
 */
export type ColumnLayouts = Map<string, Record<number, number>>;

export function ResultGrid({ result, label, layouts }: { result: QueryOutput; label: string; layouts: ColumnLayouts }) {
  const box = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(400);
  const [sel, setSel] = useState<Pos | null>(null);
  const [detail, setDetail] = useState<Pos | null>(null);
  const initial = useMemo(() => columnWidths(result, gridMeasure()), [result]);
  const columnsKey = JSON.stringify(result.columns);
  const [, redraw] = useState(0);
  const userWidths = layouts.get(columnsKey) ?? {};
  const widths = initial.map((w, c) => userWidths[c] ?? w);
  const setWidth = (c: number, w: number | null) => {
    const kept = { ...(layouts.get(columnsKey) ?? {}) };
    if (w === null) delete kept[c];
    else kept[c] = Math.max(COLUMN_MIN, Math.min(COLUMN_MAX, Math.round(w)));
    // The newest layout last; the oldest go beyond a few dozen.
    layouts.delete(columnsKey);
    layouts.set(columnsKey, kept);
    for (const old of layouts.keys()) {
      if (layouts.size <= LAYOUTS_KEPT) break;
      layouts.delete(old);
    }
    redraw((n) => n + 1);
  };
  const numeric = useMemo(() => numericColumns(result), [result]);
  const template = `${NUM_W}px ${widths.map((w) => `${w}px`).join(" ")}`;
  const total = NUM_W + widths.reduce((a, b) => a + b, 0);

  useEffect(() => {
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
    if (p?.col === WHOLE_ROW) return copyRow(p);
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
    if (p.col === WHOLE_ROW) {
      el.scrollLeft = 0;
      return;
    }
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
    if (mod && e.shiftKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
      e.preventDefault();
      if (sel && sel.col !== WHOLE_ROW) setWidth(sel.col, widths[sel.col]! + (e.key === "ArrowRight" ? RESIZE_STEP : -RESIZE_STEP));
      return;
    }
    if (!result.rows.length || !result.columns.length) return;
    if (e.key === " " && e.shiftKey) {
      e.preventDefault();
      const row = { row: sel?.row ?? 0, col: WHOLE_ROW };
      setSel(row);
      reveal(row);
      return;
    }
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
        next = { ...p, col: Math.max(WHOLE_ROW, p.col - 1) };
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
        if (sel && sel.col !== WHOLE_ROW) {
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

  // Dragging a header's right edge sets that column's width (double-click: back to its
  // content's width).
  const startResize = (c: number, e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const grip = e.currentTarget as HTMLElement;
    grip.setPointerCapture?.(e.pointerId);
    const startX = e.clientX;
    const from = widths[c]!;
    const move = (m: PointerEvent) => setWidth(c, from + m.clientX - startX);
    const up = () => {
      grip.removeEventListener("pointermove", move);
      grip.removeEventListener("pointerup", up);
      grip.removeEventListener("pointercancel", up);
    };
    grip.addEventListener("pointermove", move);
    grip.addEventListener("pointerup", up);
    grip.addEventListener("pointercancel", up);
  };

  const rows = [];
  for (let r = first; r < last; r++) {
    const row = result.rows[r]!;
    const wholeRow = sel?.row === r && sel.col === WHOLE_ROW;
    rows.push(
      <div
        class={`db-row${wholeRow ? " is-selected" : ""}`}
        role="row"
        aria-rowindex={r + 2}
        aria-selected={wholeRow}
        key={r}
        style={{ transform: `translateY(${(r + 1) * ROW_H}px)`, gridTemplateColumns: template, width: `${total}px` }}
      >
        <div class="db-rownum" role="rowheader" onMouseDown={() => setSel({ row: r, col: WHOLE_ROW })}>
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

  const selRow = sel ? result.rows[sel.row] : undefined;
  const selCell = sel ? selRow?.[sel.col] : undefined;
  const detailCell = detail ? result.rows[detail.row]?.[detail.col] : undefined;

  return (
    <div class="db-grid-wrap">
      <div class="db-grid-tools" role="toolbar" aria-label={t("结果操作")}>
        <span class="muted db-grid-pos">
          {sel && selCell
            ? t("第 {0} 行 · {1}", sel.row + 1, result.columns[sel.col] ?? "")
            : sel && selRow
              ? t("第 {0} 行（整行）", sel.row + 1)
              : t("点选单元格，Enter 查看完整内容")}
        </span>
        <Button size="sm" variant="ghost" icon={<Copy size={13} />} disabled={!selCell} onClick={() => copyCell(sel)} title="Ctrl+C">
          {t("复制单元格")}
        </Button>
        <Button size="sm" variant="ghost" icon={<Rows3 size={13} />} disabled={!selRow} onClick={() => copyRow(sel)} title={selCell ? "Ctrl+Shift+C" : "Ctrl+C"}>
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
                <span class="db-col-resize" aria-hidden="true" onPointerDown={(e) => startResize(c, e)} onDblClick={() => setWidth(c, null)} />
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
            <pre class="db-detail-value code-block" tabIndex={0} aria-label={t("单元格内容")}>
              {detailText(detailCell)}
            </pre>
          </div>
        )}
      </Dialog>
    </div>
  );
}
