// Errors and warnings found in a document. The worker has no interface language, so a
// problem carries a code and its arguments; the page turns them into text.

export interface Problem {
  code: string;
  args: string[];
  /** Where it is in the source, [from, to). */
  from: number;
  to: number;
  /** 1-based line and column (in characters) of `from`. */
  line: number;
  col: number;
  /** The library's own words, for YAML problems. */
  raw?: string;
}

/** 1-based line and column of each offset (sorted or not), in one pass over the text. */
export function lineCols(text: string, offsets: readonly number[]): { line: number; col: number }[] {
  const order = offsets.map((o, i) => [o, i] as const).sort((a, b) => a[0] - b[0]);
  const out: { line: number; col: number }[] = new Array(offsets.length);
  let line = 1;
  let lineStart = 0;
  let pos = 0;
  for (const [offset, i] of order) {
    const stop = Math.min(offset, text.length);
    for (let nl = text.indexOf("\n", pos); nl >= 0 && nl < stop; nl = text.indexOf("\n", nl + 1)) {
      line++;
      lineStart = nl + 1;
    }
    pos = Math.max(pos, stop);
    out[i] = { line, col: stop - lineStart + 1 };
  }
  return out;
}

export function problem(text: string, code: string, from: number, to = from + 1, args: string[] = [], raw?: string): Problem {
  const [at] = lineCols(text, [from]);
  return { code, args, from, to: Math.max(from, Math.min(to, text.length)), line: at!.line, col: at!.col, ...(raw ? { raw } : {}) };
}

/** Fills in line and column for problems that were found with offsets only. */
export function placeProblems(text: string, list: Problem[]): Problem[] {
  const at = lineCols(text, list.map((p) => p.from));
  return list.map((p, i) => ({ ...p, line: at[i]!.line, col: at[i]!.col }));
}
