// A quick reader for the plain block YAML most big documents are written in (and the one
// the conversion from JSON writes): mappings and lists by indentation, plain and quoted
// scalars on one line, literal blocks, empty [] and {}. It reads the text in one pass
// straight into a tree, a small fraction of the full reader's time on megabytes.
// Anything else gives up: comments, anchors, aliases, tags, flow collections, folded or
// multi-line scalars, empty values, several documents, keys that are no strings, repeated
// keys, numbers JSON would not write as they stand. The full reader (yaml-read.ts) then
// reads the text, so whatever this reader does read, it reads as the full reader does.
import { FROM_SOURCE, KIND, TreeBuilder, type Kind, type TextTable, type Tree } from "./tree";
import { BufferPool, ByteWriter } from "./utf8";

/** Thrown to give the text up to the full reader. */
const GIVE_UP = Symbol("give up");

// Characters this reader leaves to the full reader wherever they are: tabs and other
// controls, carriage returns, a byte order mark, line and paragraph separators, halves of
// a surrogate pair without the other.
const UNHANDLED_CHARS = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u2028\u2029\ufeff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
const NULL_WORD = /^(?:~|[Nn]ull|NULL)$/;
const BOOL_WORD = /^(?:[Tt]rue|TRUE|[Ff]alse|FALSE)$/;
const JSON_NUMBER = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/;
// Numbers of YAML's core schema that JSON writes otherwise (+1, 007, .5, 0x1F, .inf, …).
const OTHER_NUMBER = /^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.nan|\.NaN|\.NAN)$/;
// First characters of a plain scalar this reader does not take (YAML's indicators).
const INDICATOR = /[-?:,[\]{}#&*!|>'"%@`]/;
const ESCAPES: Record<string, string> = {
  "0": "\0",
  a: "\x07",
  b: "\b",
  e: "\x1b",
  f: "\f",
  n: "\n",
  r: "\r",
  t: "\t",
  v: "\v",
  N: "\u0085",
  _: "\u00a0",
  L: "\u2028",
  P: "\u2029",
  " ": " ",
  '"': '"',
  "/": "/",
  "\\": "\\",
};
const HEX = /^[0-9a-fA-F]+$/;
/** A key longer than this is no implicit key. */
const MAX_KEY = 1024;

class Reader {
  private readonly b: TreeBuilder;
  /**
   * Each node's key and value text: FROM_SOURCE for a plain one (the source's at the
   * node's range), else a range of `extras` joined (quoted texts, literal blocks).
   */
  private keyFrom: Int32Array;
  private keyTo: Int32Array;
  private valueFrom: Int32Array;
  private valueTo: Int32Array;
  private readonly extras: string[] = [];
  private extraEnd: number;
  /** Start of the line not read yet, its indentation and the end of its text. */
  private line = 0;
  private indent = 0;
  private lineEnd = 0;
  /** End of the last value read, its line break included: a collection ends there. */
  private lastEnd = 0;
  /** The key of the member being read, for the node its value makes. */
  private pendingFrom = -1;
  private pendingTo = -1;

  constructor(
    private readonly text: string,
    private readonly pool = new BufferPool(0),
  ) {
    const capacity = Math.max(1024, text.length >> 4);
    this.b = new TreeBuilder(capacity, false, pool);
    this.keyFrom = pool.ints(capacity);
    this.keyTo = pool.ints(capacity);
    this.valueFrom = pool.ints(capacity);
    this.valueTo = pool.ints(capacity);
    this.extraEnd = 0;
  }

  /** A text the source does not hold at a node's range: its range in `extras`. */
  private extra(s: string): number {
    this.extras.push(s);
    this.extraEnd += s.length;
    return this.extraEnd - s.length;
  }

  /** Adds a node; `keyed` takes the pending key. Values: a range, or -1 for none. */
  private node(kind: Kind, parent: number, start: number, ks: number, ke: number, valueFrom: number, valueTo: number): number {
    const id = this.b.add(kind, parent, start, ks, ke);
    if (id >= this.keyFrom.length) {
      const grow = (a: Int32Array) => {
        const next = this.pool.ints(a.length * 2);
        next.set(a);
        return next;
      };
      this.keyFrom = grow(this.keyFrom);
      this.keyTo = grow(this.keyTo);
      this.valueFrom = grow(this.valueFrom);
      this.valueTo = grow(this.valueTo);
    }
    this.keyFrom[id] = ks >= 0 ? this.pendingFrom : -1;
    this.keyTo[id] = ks >= 0 ? this.pendingTo : -1;
    this.valueFrom[id] = valueFrom;
    this.valueTo[id] = valueTo;
    return id;
  }

  read(): Tree {
    const t = this.text;
    // One "---" may open the document; any other marker is left to the full reader.
    this.seek(t.startsWith("---\n") ? 4 : 0);
    if (this.line >= t.length) throw GIVE_UP;
    this.block(-1, -1, -1, -1);
    if (this.line < t.length) throw GIVE_UP;
    const tree = this.b.finish();
    const n = tree.count;
    const all = this.extras.join("");
    const table = (from: Int32Array, to: Int32Array): TextTable => ({ text: all, start: from.subarray(0, n), end: to.subarray(0, n) });
    return { ...tree, keys: table(this.keyFrom, this.keyTo), values: table(this.valueFrom, this.valueTo) };
  }

  /**
   * Moves to the first line from `at` that holds more than spaces (the end of the text
   * when none does). A comment or a document marker gives up.
   */
  private seek(at: number): void {
    const t = this.text;
    for (let p = at; p < t.length; ) {
      let e = t.indexOf("\n", p);
      if (e < 0) e = t.length;
      let c = p;
      while (c < e && t.charCodeAt(c) === 32) c++;
      if (c < e) {
        const ch = t[c];
        if (ch === "#") throw GIVE_UP;
        if (c === p && (t.startsWith("---", p) || t.startsWith("...", p)) && (e === p + 3 || t[p + 3] === " ")) throw GIVE_UP;
        this.line = p;
        this.indent = c - p;
        this.lineEnd = e;
        return;
      }
      p = e + 1;
    }
    this.line = this.lineEnd = t.length;
    this.indent = -1;
  }

  /** Whether a list item begins at `p` ("-" then a space or the line's end). */
  private isItem(p: number): boolean {
    return this.text.charCodeAt(p) === 45 && (p + 1 === this.lineEnd || this.text.charCodeAt(p + 1) === 32);
  }

  /** The node on the current line, which must be more indented than `parentIndent`. */
  private block(parent: number, parentIndent: number, ks: number, ke: number): void {
    if (this.indent <= parentIndent) throw GIVE_UP;
    const at = this.line + this.indent;
    if (this.isItem(at)) this.sequence(at, this.indent, parent, ks, ke);
    else this.mapping(at, this.indent, parent, ks, ke);
  }

  /** A list whose first "-" is at `p`, in column `col`. */
  private sequence(p: number, col: number, parent: number, ks: number, ke: number): void {
    const t = this.text;
    const id = this.node(KIND.array, parent, p, ks, ke, -1, -1);
    let end = p;
    for (;;) {
      let r = p + 1;
      while (r < this.lineEnd && t.charCodeAt(r) === 32) r++;
      if (r === this.lineEnd) {
        // The item's value is on the lines below.
        this.seek(this.lineEnd + 1);
        this.block(id, col, -1, -1);
      } else if (this.isItem(r)) this.sequence(r, r - this.line, id, -1, -1);
      else if (this.keyEnd(r) >= 0) this.mapping(r, r - this.line, id, -1, -1);
      else this.scalar(r, id, -1, -1, col);
      end = this.lastEnd;
      if (this.indent < col) break;
      if (this.indent > col) throw GIVE_UP;
      p = this.line + col;
      if (!this.isItem(p)) break;
    }
    this.b.close(id, end);
  }

  /**
   * Where the ":" after an implicit key starting at `p` is, or -1 when the line holds no
   * key there. Only what this reader takes counts as a key.
   */
  private keyEnd(p: number): number {
    const t = this.text;
    const e = this.lineEnd;
    const c = t[p]!;
    let q: number;
    if (c === '"' || c === "'") {
      q = this.quotedEnd(p);
      if (q < 0) return -1;
      while (q < e && t.charCodeAt(q) === 32) q++;
      return t.charCodeAt(q) === 58 && (q + 1 === e || t.charCodeAt(q + 1) === 32) ? q : -1;
    }
    if (INDICATOR.test(c)) return -1;
    for (q = p + 1; q < e; q++) {
      if (t.charCodeAt(q) === 58 && (q + 1 === e || t.charCodeAt(q + 1) === 32)) return q;
    }
    return -1;
  }

  /** End (after the closing quote) of a quoted scalar at `p` on its line, or -1. */
  private quotedEnd(p: number): number {
    const t = this.text;
    const e = this.lineEnd;
    if (t[p] === '"') {
      for (let q = p + 1; q < e; q++) {
        const c = t.charCodeAt(q);
        if (c === 92) q++;
        else if (c === 34) return q + 1;
      }
      return -1;
    }
    for (let q = p + 1; q < e; q++) {
      if (t.charCodeAt(q) === 39) {
        if (t.charCodeAt(q + 1) === 39) q++;
        else return q + 1;
      }
    }
    return -1;
  }

  /** A mapping whose first key is at `p`, in column `col`. */
  private mapping(p: number, col: number, parent: number, ks: number, ke: number): void {
    const t = this.text;
    const id = this.node(KIND.object, parent, p, ks, ke, -1, -1);
    let seen: string[] | Set<string> = [];
    let end = p;
    for (;;) {
      const colon = this.keyEnd(p);
      if (colon < 0) throw GIVE_UP;
      let keyTo = colon;
      while (t.charCodeAt(keyTo - 1) === 32) keyTo--;
      if (keyTo - p > MAX_KEY) throw GIVE_UP;
      const key = this.keyText(p, keyTo);
      this.pendingFrom = this.keyRangeFrom;
      this.pendingTo = this.keyRangeTo;
      if (Array.isArray(seen)) {
        if (seen.includes(key)) throw GIVE_UP;
        seen.push(key);
        if (seen.length > 16) seen = new Set(seen);
      } else {
        if (seen.has(key)) throw GIVE_UP;
        seen.add(key);
      }
      let r = colon + 1;
      while (r < this.lineEnd && t.charCodeAt(r) === 32) r++;
      if (r === this.lineEnd) {
        // The value is on the lines below: more indented, or a list at the key's column.
        this.seek(this.lineEnd + 1);
        if (this.indent === col && this.isItem(this.line + col)) this.sequence(this.line + col, col, id, p, keyTo);
        else this.block(id, col, p, keyTo);
      } else if (this.isItem(r)) throw GIVE_UP;
      else this.scalar(r, id, p, keyTo, col);
      end = this.lastEnd;
      if (this.indent < col) break;
      if (this.indent > col) throw GIVE_UP;
      p = this.line + col;
      if (this.isItem(p)) throw GIVE_UP;
    }
    this.b.close(id, end);
  }

  /** Where `keyText` found the key's text (see `extra`). */
  private keyRangeFrom = -1;
  private keyRangeTo = -1;

  /** A key's text: a string, or the reader gives up. */
  private keyText(p: number, to: number): string {
    const t = this.text;
    const c = t[p];
    let s: string;
    if (c === '"' || c === "'") {
      s = c === '"' ? this.doubleQuoted(p + 1, to - 1) : this.singleQuoted(p + 1, to - 1);
      this.keyRangeFrom = this.extra(s);
      this.keyRangeTo = this.keyRangeFrom + s.length;
      return s;
    }
    s = t.slice(p, to);
    if (s.includes(" #") || s === "<<" || NULL_WORD.test(s) || BOOL_WORD.test(s) || OTHER_NUMBER.test(s)) throw GIVE_UP;
    this.keyRangeFrom = this.keyRangeTo = FROM_SOURCE;
    return s;
  }

  /** The range of the value being read (see `extra`), or -1 for none. */
  private rangeFrom = -1;
  private rangeTo = -1;

  private singleQuoted(from: number, to: number): string {
    const s = this.text.slice(from, to);
    return s.includes("''") ? s.replace(/''/g, "'") : s;
  }

  private doubleQuoted(from: number, to: number): string {
    const t = this.text;
    const slash = t.indexOf("\\", from);
    if (slash < 0 || slash >= to) return t.slice(from, to);
    let out = t.slice(from, slash);
    for (let i = slash; i < to; i++) {
      const ch = t[i]!;
      if (ch !== "\\") {
        out += ch;
        continue;
      }
      const next = t[++i]!;
      const simple = ESCAPES[next];
      if (simple !== undefined) out += simple;
      else if (next === "x" || next === "u" || next === "U") {
        const length = next === "x" ? 2 : next === "u" ? 4 : 8;
        const code = t.slice(i + 1, i + 1 + length);
        if (code.length !== length || i + length >= to || !HEX.test(code)) throw GIVE_UP;
        const n = parseInt(code, 16);
        if (n > 0x10ffff) throw GIVE_UP;
        out += String.fromCodePoint(n);
        i += length;
      } else throw GIVE_UP;
    }
    return out;
  }

  /**
   * A scalar (or an empty list or mapping) starting at `p` on the current line, the
   * value of a member or item of the collection in column `col`; moves to the next line.
   */
  private scalar(p: number, parent: number, ks: number, ke: number, col: number): void {
    const t = this.text;
    const e = this.lineEnd;
    const c = t.charCodeAt(p);
    let kind: Kind;
    let to: number;
    if (c === 34 || c === 39) {
      // "…" or '…'
      to = this.quotedEnd(p);
      if (to < 0) throw GIVE_UP;
      for (let q = to; q < e; q++) if (t.charCodeAt(q) !== 32) throw GIVE_UP;
      kind = KIND.string;
      const value = c === 34 ? this.doubleQuoted(p + 1, to - 1) : this.singleQuoted(p + 1, to - 1);
      this.rangeFrom = this.extra(value);
      this.rangeTo = this.rangeFrom + value.length;
    } else if (c === 124) {
      return this.literal(p, parent, ks, ke, col);
    } else if (c === 91 || c === 123) {
      // [] or {}
      to = p + 2;
      if (t.charCodeAt(p + 1) !== c + 2) throw GIVE_UP;
      for (let q = to; q < e; q++) if (t.charCodeAt(q) !== 32) throw GIVE_UP;
      kind = c === 91 ? KIND.array : KIND.object;
      this.rangeFrom = this.rangeTo = -1;
    } else {
      if (INDICATOR.test(t[p]!) && !(c === 45 && p + 1 < e && t.charCodeAt(p + 1) !== 32)) throw GIVE_UP;
      to = e;
      while (t.charCodeAt(to - 1) === 32) to--;
      // ": " would make a key, " #" a comment, a final ":" a key with no value.
      for (let q = p; q < to; q++) {
        const x = t.charCodeAt(q);
        if ((x === 58 && (q + 1 === to || t.charCodeAt(q + 1) === 32)) || (x === 35 && t.charCodeAt(q - 1) === 32)) throw GIVE_UP;
      }
      kind = this.plainKind(p, to);
      this.rangeFrom = this.rangeTo = FROM_SOURCE;
    }
    const id = this.node(kind, parent, p, ks, ke, this.rangeFrom, this.rangeTo);
    this.b.close(id, to);
    // A collection ends where its last scalar's line does, after the line break.
    this.lastEnd = e < t.length ? e + 1 : e;
    this.seek(e + 1);
  }

  /** What a plain scalar is in YAML's core schema; gives up where JSON writes it otherwise. */
  private plainKind(p: number, to: number): Kind {
    const t = this.text;
    const c = t[p]!;
    // Only a few first characters can begin anything but a string.
    if (to - p > 5 && !(c >= "0" && c <= "9") && c !== "-" && c !== "+" && c !== ".") return KIND.string;
    const s = t.slice(p, to);
    if (NULL_WORD.test(s)) return KIND.null;
    if (BOOL_WORD.test(s)) return KIND.boolean;
    if (JSON_NUMBER.test(s)) return KIND.number;
    if (s === "<<" || OTHER_NUMBER.test(s)) throw GIVE_UP;
    return KIND.string;
  }

  /** A literal block ("|", "|-" or "|+") whose indicator is at `p`. */
  private literal(p: number, parent: number, ks: number, ke: number, col: number): void {
    const t = this.text;
    let h = p + 1;
    const chomp = t[h] === "-" || t[h] === "+" ? t[h++] : "";
    for (; h < this.lineEnd; h++) if (t.charCodeAt(h) !== 32) throw GIVE_UP;
    // The lines below, up to the first one less indented than the first that has text.
    let indent = -1;
    const lines: string[] = [];
    let trailing = 0;
    let q = this.lineEnd + 1;
    let end = this.lineEnd;
    while (q < t.length) {
      const e = t.indexOf("\n", q);
      if (e < 0) throw GIVE_UP;
      let c = q;
      while (c < e && t.charCodeAt(c) === 32) c++;
      if (c === e) {
        // Only spaces: an empty line, unless the spaces go past the block's indentation.
        if (indent >= 0 && c - q > indent) throw GIVE_UP;
        if (indent < 0) lines.push("");
        else trailing++;
        q = e + 1;
        continue;
      }
      if (indent < 0) {
        indent = c - q;
        if (indent <= col) break;
        // Leading empty lines may not hold more spaces than the first line of text.
        if (lines.length && t.slice(this.lineEnd + 1, q).split("\n").some((l) => l.length > indent)) throw GIVE_UP;
      } else if (c - q < indent) break;
      for (; trailing > 0; trailing--) lines.push("");
      lines.push(t.slice(q + indent, e));
      end = e;
      q = e + 1;
    }
    if (indent <= col) throw GIVE_UP;
    let value = lines.join("\n");
    if (chomp === "") value += "\n";
    else if (chomp === "+") value += "\n".repeat(1 + trailing);
    const from = this.extra(value);
    const id = this.node(KIND.string, parent, p, ks, ke, from, from + value.length);
    // A block that keeps its final line breaks ends after them.
    const to = chomp === "+" ? q : end + 1;
    this.b.close(id, to);
    this.lastEnd = to;
    this.seek(q);
  }
}

/** The tree of a text this reader takes (see above), or null to leave it to the full reader. */
export function readPlainYaml(text: string, pool?: BufferPool): Tree | null {
  if (UNHANDLED_CHARS.test(text)) return null;
  try {
    return new Reader(text, pool ?? undefined).read();
  } catch (e) {
    // Too deep for the stack is the full reader's to say.
    if (e === GIVE_UP || e instanceof RangeError) return null;
    throw e;
  }
}

/**
 * A tree read above as JSON text, the way the full conversion writes it (`capacity`: a
 * first guess of its size in bytes).
 */
export function plainTreeToJson(tree: Tree, source: string, indent: string, pool?: BufferPool, capacity = source.length * 2 + 16): Uint8Array {
  const w = new ByteWriter(capacity, pool);
  const keys = tree.keys!;
  const values = tree.values!;
  const pretty = indent !== "";
  const pads: string[] = [""];
  const pad = (level: number) => {
    for (let l = pads.length; l <= level; l++) pads[l] = pads[l - 1] + indent;
    return pads[level]!;
  };
  const string = (all: string, from: number, to: number) => {
    let plain = true;
    for (let i = from; i < to; i++) {
      const c = all.charCodeAt(i);
      if (c < 32 || c === 34 || c === 92 || (c >= 0xd800 && c <= 0xdfff)) {
        plain = false;
        break;
      }
    }
    if (plain) {
      w.byte(34);
      w.text(all, from, to);
      w.byte(34);
    } else w.text(JSON.stringify(all.slice(from, to)));
  };
  const write = (i: number, level: number): void => {
    const k = tree.kind[i]!;
    if (k === KIND.object || k === KIND.array) {
      const n = tree.children[i]!;
      const close = k === KIND.object ? "}" : "]";
      if (n === 0) return w.text(k === KIND.object ? "{}" : "[]");
      w.text(k === KIND.object ? "{" : "[");
      const stop = i + tree.size[i]!;
      for (let c = i + 1; c < stop; c += tree.size[c]!) {
        if (c > i + 1) w.byte(44);
        if (pretty) {
          w.byte(10);
          w.text(pad(level + 1));
        }
        if (k === KIND.object) {
          if (keys.start[c] === FROM_SOURCE) string(source, tree.keyStart[c]!, tree.keyEnd[c]!);
          else string(keys.text, keys.start[c]!, keys.end[c]!);
          w.text(pretty ? ": " : ":");
        }
        write(c, level + 1);
      }
      if (pretty) {
        w.byte(10);
        w.text(pad(level));
      }
      w.text(close);
      return;
    }
    const inSource = values.start[i] === FROM_SOURCE;
    const all = inSource ? source : values.text;
    const from = inSource ? tree.start[i]! : values.start[i]!;
    const to = inSource ? tree.end[i]! : values.end[i]!;
    if (k === KIND.string) string(all, from, to);
    else if (k === KIND.number) w.text(all, from, to);
    else if (k === KIND.boolean) w.text(all[from] === "t" || all[from] === "T" ? "true" : "false");
    else w.text("null");
  };
  write(0, 0);
  if (pretty) w.byte(10);
  return w.bytes();
}
