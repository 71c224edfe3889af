// Where one statement ends and the next begins, as the native gate reads SQL: quotes
// (' " `) and comments (--␠, #, /* */) hide their semicolons. The editor runs the
// statement under the cursor; the gate then accepts exactly one statement.

export interface StatementRange {
  /** Byte-independent offsets into the editor text (UTF-16 code units). */
  from: number;
  to: number;
  text: string;
}

const isSpace = (ch: string | undefined) => ch !== undefined && /\s/u.test(ch);

/**
 * Splits `text` at the semicolons that stand outside literals and comments. Each
 * statement runs from its first non-blank character to its ";" (included) or the end;
 * pieces that hold only blanks and comments are left out.
 */
export function splitStatements(text: string): StatementRange[] {
  const out: StatementRange[] = [];
  let meaningful = -1; // first offset of real content in the current piece
  const close = (end: number) => {
    if (meaningful >= 0) {
      let to = end;
      while (to > meaningful && isSpace(text[to - 1])) to--;
      out.push({ from: meaningful, to, text: text.slice(meaningful, to) });
    }
    meaningful = -1;
  };
  let i = 0;
  const n = text.length;
  while (i < n) {
    const ch = text[i]!;
    if (ch === "'" || ch === '"' || ch === "`") {
      if (meaningful < 0) meaningful = i;
      i++;
      while (i < n) {
        const c = text[i]!;
        if (c === "\\" && ch !== "`") {
          i += 2;
          continue;
        }
        if (c === ch) {
          if (text[i + 1] === ch) {
            i += 2;
            continue;
          }
          i++;
          break;
        }
        i++;
      }
      continue;
    }
    if (ch === "#" || (ch === "-" && text[i + 1] === "-" && (i + 2 >= n || isSpace(text[i + 2])))) {
      while (i < n && text[i] !== "\n") i++;
      continue;
    }
    if (ch === "/" && text[i + 1] === "*") {
      const versioned = text[i + 2] === "!";
      const end = text.indexOf("*/", i + 2);
      // A "/*! … */" comment is SQL for MySQL: its content counts.
      if (versioned && meaningful < 0) meaningful = i;
      i = end < 0 ? n : end + 2;
      continue;
    }
    if (ch === ";") {
      if (meaningful >= 0) close(i + 1);
      i++;
      continue;
    }
    if (meaningful < 0 && !isSpace(ch)) meaningful = i;
    i++;
  }
  close(n);
  return out;
}

/**
 * The statement the cursor at `pos` is in. Between two statements (on the blanks after a
 * ";") it is the one just before; before the first it is the first.
 */
export function statementAt(text: string, pos: number): StatementRange | null {
  const all = splitStatements(text);
  if (!all.length) return null;
  let best: StatementRange | null = null;
  for (const s of all) {
    if (pos >= s.from && pos <= s.to) return s;
    if (s.to <= pos) best = s;
  }
  return best ?? all[0]!;
}
