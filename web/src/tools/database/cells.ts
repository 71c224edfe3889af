// How result cells read: in the grid (one line, bounded), in the detail view (whole,
// JSON pretty-printed) and on the clipboard (tab-separated values).
import { t } from "../../i18n";
import type { DatabaseCell, QueryOutput } from "./api";

/** The grid shows at most this many characters of a cell; the detail view shows all. */
export const GRID_CHARS = 200;

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 100 ? Math.round(v) : Number(v.toFixed(1))} ${units[u]}`;
}

/** One line of the cell for the grid: line breaks and tabs shown as symbols, cut at GRID_CHARS. */
export function gridText(cell: DatabaseCell): string {
  if (cell.kind === "null") return "NULL";
  let v = cell.value.length > GRID_CHARS ? cell.value.slice(0, GRID_CHARS) + "…" : cell.value;
  if (cell.kind === "text") v = v.replace(/\r\n|\n|\r/g, "↵").replace(/\t/g, "⇥");
  return v;
}

/** The parsed value when a text cell holds a whole JSON object or array. */
export function jsonValue(cell: DatabaseCell): unknown {
  if (cell.kind !== "text" || cell.truncated) return undefined;
  const v = cell.value.trim();
  if (!(v.startsWith("{") && v.endsWith("}")) && !(v.startsWith("[") && v.endsWith("]"))) return undefined;
  try {
    return JSON.parse(v);
  } catch {
    return undefined;
  }
}

/** The whole kept value for the detail view: JSON indented, everything else as it came. */
export function detailText(cell: DatabaseCell): string {
  if (cell.kind === "null") return "NULL";
  const json = jsonValue(cell);
  return json === undefined ? cell.value : JSON.stringify(json, null, 2);
}

/**
 * A cell as one TSV field. NULL is an empty field; a value with a tab, a line break or
 * a double quote is quoted, inner quotes doubled (as spreadsheets read it back).
 */
export function tsvField(cell: DatabaseCell): string {
  if (cell.kind === "null") return "";
  const v = cell.value;
  return /[\t\n\r"]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
}

const tsvName = (name: string) => (/[\t\n\r"]/.test(name) ? `"${name.replace(/"/g, '""')}"` : name);

export function tsvRow(row: DatabaseCell[]): string {
  return row.map(tsvField).join("\t");
}

/** The whole result: a header line with the column names, then one line per row. */
export function tsvGrid(result: Pick<QueryOutput, "columns" | "rows">): string {
  return [result.columns.map(tsvName).join("\t"), ...result.rows.map(tsvRow)].join("\n");
}

/** A column is numeric when every non-null cell in it is a number. */
export function numericColumns(result: Pick<QueryOutput, "columns" | "rows">): boolean[] {
  return result.columns.map((_, c) => {
    let seen = false;
    for (const row of result.rows) {
      const cell = row[c];
      if (!cell || cell.kind === "null") continue;
      if (cell.kind !== "number") return false;
      seen = true;
    }
    return seen;
  });
}

/** Bounds of a column's starting width, and of what the user may drag it to. */
export const COLUMN_MIN = 56;
export const COLUMN_START_MAX = 420;
export const COLUMN_MAX = 1600;

/**
 * Pixel widths of texts as the grid draws them: a header name, a cell value, a badge
 * (blob size, truncation). The grid measures with the fonts it uses; tests give a rule.
 */
export interface TextMeasure {
  header(text: string): number;
  cell(text: string): number;
  badge(text: string): number;
}

const CELL_PADDING = 17; // 8 px each side and the border
const HEADER_GRIP = 6; // room for the resize grip
const MARK_GAP = 5;
const JSON_MARK = 12;
// Beyond this many characters a value is wider than any starting width.
const MEASURED_CHARS = 96;

/** The size badge of a blob cell. */
export const blobBadge = (cell: DatabaseCell) => t("Base64 · {0}", formatBytes(cell.kind === "null" ? 0 : cell.size_bytes));

/**
 * A starting width per column: the widest of its header and its cells as drawn (with
 * their badges and marks), within COLUMN_MIN and COLUMN_START_MAX. Every row counts;
 * a column stops being measured once it reached the most it may start with.
 */
export function columnWidths(result: Pick<QueryOutput, "columns" | "rows">, measure: TextMeasure): number[] {
  const truncatedBadge = measure.badge(t("已截断")) + MARK_GAP;
  return result.columns.map((name, c) => {
    let widest = measure.header(name) + HEADER_GRIP;
    for (const row of result.rows) {
      if (widest >= COLUMN_START_MAX) break;
      const cell = row[c];
      if (!cell) continue;
      let w = measure.cell(gridText(cell).slice(0, MEASURED_CHARS));
      if (cell.kind === "blob") w += measure.badge(blobBadge(cell)) + MARK_GAP;
      if (cell.kind === "text" && /^\s*[[{]/.test(cell.value)) w += JSON_MARK + MARK_GAP;
      if (cell.kind !== "null" && cell.truncated) w += truncatedBadge;
      if (w > widest) widest = w;
    }
    return Math.max(COLUMN_MIN, Math.min(COLUMN_START_MAX, Math.ceil(widest + CELL_PADDING)));
  });
}
