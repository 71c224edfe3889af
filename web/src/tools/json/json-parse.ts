// A strict JSON reader (RFC 8259) that keeps the text: it builds the flat tree with the
// source range of every key and value instead of JavaScript values, so numbers, strings
// and escapes stay exactly as written. It stops at the first error with its place, and
// reports duplicate keys as warnings. No recursion: depth is bounded by memory only.
// Without a tree (`checkJson`) it only checks: formatting in key order needs no more.
import { lineCols, problem, type Problem } from "./problems";
import { KIND, TreeBuilder, type Kind, type Tree } from "./tree";
import type { BufferPool } from "./utf8";

export interface JsonParse {
  tree: Tree | null;
  error: Problem | null;
  /** Keys that occur twice in one object, with the line of the first one. */
  duplicates: Problem[];
}

/** At most this many duplicate-key warnings are kept. */
export const MAX_DUPLICATES = 500;
/** Objects with up to this many keys find duplicates without decoding their keys. */
const SMALL_OBJECT = 16;
const PROGRESS_STEP = 1 << 20;

const enum_ = {
  quote: 34,
  backslash: 92,
  comma: 44,
  colon: 58,
  minus: 45,
  plus: 43,
  dot: 46,
  zero: 48,
  nine: 57,
  openBrace: 123,
  closeBrace: 125,
  openBracket: 91,
  closeBracket: 93,
  slash: 47,
  apostrophe: 39,
} as const;

function isSpace(c: number): boolean {
  return c === 32 || c === 10 || c === 13 || c === 9;
}
function isDigit(c: number): boolean {
  return c >= enum_.zero && c <= enum_.nine;
}
function isHex(c: number): boolean {
  return isDigit(c) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102);
}
function isWordChar(c: number): boolean {
  return isDigit(c) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c === 36 || c === enum_.dot || c === enum_.minus || c === enum_.plus;
}

class Stop {
  constructor(readonly error: Problem) {}
}

/** What the reader needs of the structure it builds. */
interface Shape {
  add(kind: Kind, parent: number, start: number, keyStart?: number, keyEnd?: number): number;
  close(i: number, end: number): void;
  hasChildren(i: number): boolean;
}

/** Numbers the nodes and counts children, and keeps nothing else. */
class Counter implements Shape {
  private count = 0;
  private children = new Int32Array(1024);

  add(_kind: Kind, parent: number): number {
    if (this.count === this.children.length) {
      const next = new Int32Array(this.children.length * 2);
      next.set(this.children);
      this.children = next;
    }
    const i = this.count++;
    this.children[i] = 0;
    if (parent >= 0) this.children[parent]!++;
    return i;
  }
  close(): void {}
  hasChildren(i: number): boolean {
    return this.children[i]! > 0;
  }
}

/**
 * At least the number of values in `text` when it is valid: one more than its commas and
 * opening brackets outside strings. A quick pass that saves the tree's arrays from
 * growing (copying them) as they fill.
 */
function countValues(text: string): number {
  const n = text.length;
  let count = 1;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === enum_.quote) {
      for (i++; i < n; i++) {
        const d = text.charCodeAt(i);
        if (d === enum_.quote) break;
        if (d === enum_.backslash) i++;
      }
    } else if (c === enum_.comma || c === enum_.openBrace || c === enum_.openBracket) count++;
  }
  return count;
}

/**
 * An empty text (only white space) has no tree and no error. The tree's arrays come from
 * `pool` when it keeps big enough ones.
 */
export function parseJson(text: string, onProgress?: (done: number) => void, pool?: BufferPool): JsonParse {
  const b = new TreeBuilder(countValues(text), false, pool);
  const r = read(text, b, true, onProgress);
  return { tree: r.error || r.empty ? null : b.finish(), error: r.error, duplicates: r.duplicates };
}

/** Whether `text` is valid JSON, and empty (only white space), without building a tree. */
export function checkJson(text: string, onProgress?: (done: number) => void): { error: Problem | null; empty: boolean } {
  const { error, empty } = read(text, new Counter(), false, onProgress);
  return { error, empty };
}

function read(text: string, b: Shape, withDuplicates: boolean, onProgress?: (done: number) => void): { error: Problem | null; empty: boolean; duplicates: Problem[] } {
  const n = text.length;
  const stack: number[] = [];
  // Per open container: null for an array; for an object, true when duplicates are not
  // looked for, else its keys so far. A few keys without escapes are compared as written
  // (the number is where their ranges begin in `keyRanges`); past SMALL_OBJECT keys, or
  // with an escaped one, a map of the decoded keys, each with the offset of its first
  // occurrence, takes over.
  const keySets: (Map<string, number> | number | true | null)[] = [];
  const keyRanges: number[] = [];
  let escaped = false;
  const duplicates: Problem[] = [];
  let pos = 0;
  let nextReport = PROGRESS_STEP;

  const fail = (code: string, from: number, to = from + 1, args: string[] = []): never => {
    throw new Stop(problem(text, code, from, to, args));
  };
  const skipSpace = () => {
    while (pos < n && isSpace(text.charCodeAt(pos))) pos++;
  };
  const unexpected = (): never => {
    if (pos >= n) return fail("unexpected-end", n, n);
    const c = text.charCodeAt(pos);
    if (c === enum_.slash && (text.charCodeAt(pos + 1) === enum_.slash || text.charCodeAt(pos + 1) === 42)) return fail("comment", pos, pos + 2);
    if (c === enum_.apostrophe) return fail("single-quote", pos);
    if (isWordChar(c)) {
      let end = pos;
      while (end < n && isWordChar(text.charCodeAt(end)) && end - pos < 40) end++;
      return fail("bad-word", pos, end, [text.slice(pos, end)]);
    }
    const ch = String.fromCodePoint(text.codePointAt(pos)!);
    return fail("unexpected-char", pos, pos + ch.length, [ch]);
  };

  // The string literal at pos; returns its end (after the closing quote).
  const scanString = (): number => {
    const from = pos;
    escaped = false;
    let i = pos + 1;
    for (;;) {
      if (i >= n) return fail("unterminated-string", from, n);
      const c = text.charCodeAt(i);
      if (c === enum_.quote) return i + 1;
      if (c === enum_.backslash) {
        escaped = true;
        const e = text.charCodeAt(i + 1);
        if (e === 117) {
          for (let k = 2; k < 6; k++) if (!isHex(text.charCodeAt(i + k))) fail("bad-escape", i, Math.min(n, i + 6), [text.slice(i, Math.min(n, i + 6))]);
          i += 6;
        } else if (e === enum_.quote || e === enum_.backslash || e === enum_.slash || e === 98 || e === 102 || e === 110 || e === 114 || e === 116) {
          i += 2;
        } else {
          if (i + 1 >= n) fail("unterminated-string", from, n);
          fail("bad-escape", i, i + 2, [text.slice(i, i + 2)]);
        }
      } else if (c < 32) {
        fail(c === 10 || c === 13 ? "newline-in-string" : "control-char", i, i + 1, [c.toString(16).padStart(4, "0")]);
      } else i++;
    }
  };

  const scanNumber = (): number => {
    let i = pos;
    if (text.charCodeAt(i) === enum_.minus) i++;
    const intStart = i;
    if (!isDigit(text.charCodeAt(i))) fail("bad-number", pos, i + 1);
    if (text.charCodeAt(i) === enum_.zero) {
      i++;
      if (isDigit(text.charCodeAt(i))) fail("leading-zero", intStart, i + 1);
    } else while (isDigit(text.charCodeAt(i))) i++;
    if (text.charCodeAt(i) === enum_.dot) {
      i++;
      if (!isDigit(text.charCodeAt(i))) fail("bad-number", pos, i + 1);
      while (isDigit(text.charCodeAt(i))) i++;
    }
    const e = text.charCodeAt(i);
    if (e === 101 || e === 69) {
      i++;
      const s = text.charCodeAt(i);
      if (s === enum_.plus || s === enum_.minus) i++;
      if (!isDigit(text.charCodeAt(i))) fail("bad-number", pos, i + 1);
      while (isDigit(text.charCodeAt(i))) i++;
    }
    if (i < n && isWordChar(text.charCodeAt(i))) {
      let end = i;
      while (end < n && isWordChar(text.charCodeAt(end))) end++;
      fail("bad-number", pos, end);
    }
    return i;
  };

  const decodeKey = (ks: number, ke: number): string => {
    const literal = text.slice(ks, ke);
    return literal.indexOf("\\") < 0 ? literal.slice(1, -1) : (JSON.parse(literal) as string);
  };
  const sameText = (a: number, b: number, length: number): boolean => {
    for (let k = 1; k < length - 1; k++) if (text.charCodeAt(a + k) !== text.charCodeAt(b + k)) return false;
    return true;
  };
  const duplicate = (key: string, first: number, ks: number, ke: number) => {
    if (duplicates.length < MAX_DUPLICATES) duplicates.push({ code: "duplicate-key", args: [key, String(first)], from: ks, to: ke, line: 0, col: 0 });
  };
  // Looks for the key just read among the keys of its object so far.
  const noteKey = (ks: number, ke: number) => {
    const top = keySets.length - 1;
    let set = keySets[top];
    if (set === true || set === null || set === undefined) return;
    if (typeof set === "number") {
      if (!escaped && keyRanges.length - set < 2 * SMALL_OBJECT) {
        for (let j = set; j < keyRanges.length; j += 2) {
          const a = keyRanges[j]!;
          if (keyRanges[j + 1]! - a === ke - ks && sameText(a, ks, ke - ks)) {
            duplicate(text.slice(ks + 1, ke - 1), a, ks, ke);
            break;
          }
        }
        keyRanges.push(ks, ke);
        return;
      }
      const map = new Map<string, number>();
      for (let j = set; j < keyRanges.length; j += 2) {
        const key = decodeKey(keyRanges[j]!, keyRanges[j + 1]!);
        if (!map.has(key)) map.set(key, keyRanges[j]!);
      }
      keyRanges.length = set;
      keySets[top] = set = map;
    }
    const key = decodeKey(ks, ke);
    const first = set.get(key);
    if (first === undefined) set.set(key, ks);
    else duplicate(key, first, ks, ke);
  };

  // A member's key and colon; leaves pos at the value.
  const readKey = (): [number, number] => {
    const c = text.charCodeAt(pos);
    if (c !== enum_.quote) {
      if (c === enum_.closeBrace) fail("trailing-comma", pos);
      if (c === enum_.apostrophe) fail("single-quote", pos);
      if (pos >= n) fail("unexpected-end", n, n);
      const ch = String.fromCodePoint(text.codePointAt(pos)!);
      fail("expected-key", pos, pos + ch.length, [ch]);
    }
    const ks = pos;
    const ke = scanString();
    pos = ke;
    noteKey(ks, ke);
    skipSpace();
    if (text.charCodeAt(pos) !== enum_.colon) {
      if (pos >= n) fail("unexpected-end", n, n);
      fail("expected-colon", pos, pos + 1, [String.fromCodePoint(text.codePointAt(pos)!)]);
    }
    pos++;
    skipSpace();
    return [ks, ke];
  };

  try {
    if (text.charCodeAt(0) === 0xfeff) pos = 1;
    skipSpace();
    if (pos >= n) return { error: null, empty: true, duplicates: [] };
    let keyStart = -1;
    let keyEnd = -1;
    for (;;) {
      // A value at pos.
      if (pos >= nextReport) {
        onProgress?.(pos / n);
        nextReport += PROGRESS_STEP;
      }
      const parent = stack.length ? stack[stack.length - 1]! : -1;
      const c = pos < n ? text.charCodeAt(pos) : -1;
      let closed = true;
      if (c === enum_.openBrace || c === enum_.openBracket) {
        const id = b.add(c === enum_.openBrace ? KIND.object : KIND.array, parent, pos, keyStart, keyEnd);
        pos++;
        skipSpace();
        const closer = c === enum_.openBrace ? enum_.closeBrace : enum_.closeBracket;
        if (text.charCodeAt(pos) === closer) {
          pos++;
          b.close(id, pos);
        } else {
          stack.push(id);
          // Objects are told from arrays by their entry: a key set, or true without one.
          if (c === enum_.openBrace) {
            keySets.push(withDuplicates ? keyRanges.length : true);
            [keyStart, keyEnd] = readKey();
          } else {
            keySets.push(null);
            keyStart = keyEnd = -1;
          }
          closed = false;
        }
      } else if (c === enum_.quote) {
        const id = b.add(KIND.string, parent, pos, keyStart, keyEnd);
        pos = scanString();
        b.close(id, pos);
      } else if (c === enum_.minus || isDigit(c)) {
        const id = b.add(KIND.number, parent, pos, keyStart, keyEnd);
        pos = scanNumber();
        b.close(id, pos);
      } else if (c === 116 && text.startsWith("true", pos) && !isWordChar(text.charCodeAt(pos + 4))) {
        b.close(b.add(KIND.boolean, parent, pos, keyStart, keyEnd), (pos += 4));
      } else if (c === 102 && text.startsWith("false", pos) && !isWordChar(text.charCodeAt(pos + 5))) {
        b.close(b.add(KIND.boolean, parent, pos, keyStart, keyEnd), (pos += 5));
      } else if (c === 110 && text.startsWith("null", pos) && !isWordChar(text.charCodeAt(pos + 4))) {
        b.close(b.add(KIND.null, parent, pos, keyStart, keyEnd), (pos += 4));
      } else if ((c === enum_.closeBracket || c === enum_.closeBrace) && parent >= 0 && b.hasChildren(parent)) {
        fail("trailing-comma", pos);
      } else unexpected();
      if (!closed) continue;

      // After a value: a comma and the next member, or the end of containers.
      let next = false;
      while (!next) {
        skipSpace();
        if (stack.length === 0) {
          if (pos < n) fail("extra-content", pos, Math.min(n, pos + 1));
          return { error: null, empty: false, duplicates: placeDuplicates(text, duplicates) };
        }
        const top = stack[stack.length - 1]!;
        const isObject = keySets[keySets.length - 1] !== null;
        const d = text.charCodeAt(pos);
        if (d === enum_.comma) {
          pos++;
          skipSpace();
          if (isObject) [keyStart, keyEnd] = readKey();
          else {
            if (text.charCodeAt(pos) === enum_.closeBracket) fail("trailing-comma", pos);
            keyStart = keyEnd = -1;
          }
          next = true;
        } else if (d === (isObject ? enum_.closeBrace : enum_.closeBracket)) {
          pos++;
          b.close(top, pos);
          stack.pop();
          const set = keySets.pop();
          if (typeof set === "number") keyRanges.length = set;
        } else if (pos >= n) {
          fail("unexpected-end", n, n);
        } else {
          const ch = String.fromCodePoint(text.codePointAt(pos)!);
          fail(isObject ? "expected-comma-object" : "expected-comma-array", pos, pos + ch.length, [ch]);
        }
      }
    }
  } catch (e) {
    if (e instanceof Stop) return { error: e.error, empty: false, duplicates: placeDuplicates(text, duplicates) };
    throw e;
  }
}

// Places the duplicates, and turns each one's second argument (the offset of the first
// key of that name) into that key's line. One pass over the text for all of them.
function placeDuplicates(text: string, list: Problem[]): Problem[] {
  const at = lineCols(text, [...list.map((p) => p.from), ...list.map((p) => Number(p.args[1]))]);
  return list.map((p, i) => ({ ...p, line: at[i]!.line, col: at[i]!.col, args: [p.args[0]!, String(at[list.length + i]!.line)] }));
}
