// How result cells read: in the grid (one line, bounded), in the detail view (whole,
// JSON pretty-printed) and on the clipboard (tab-separated values).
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

/**
 * A starting width in pixels per column, from the header and the first rows' text:
 * between 64 and 360, about 7.5 px per character of monospace text.
 */
export function columnWidths(result: Pick<QueryOutput, "columns" | "rows">, sample = 60): number[] {
  return result.columns.map((name, c) => {
    let chars = name.length + 2;
    for (const row of result.rows.slice(0, sample)) {
      const cell = row[c];
      if (!cell) continue;
      const len = Math.min(gridText(cell).length, 60) + (cell.kind === "blob" ? 10 : 0);
      if (len > chars) chars = len;
    }
    return Math.max(64, Math.min(360, Math.round(chars * 7.5 + 20)));
  });
}
