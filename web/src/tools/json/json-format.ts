// Writes a parsed JSON document again: keys, strings and numbers are copied from the
// source as written, only the white space between them and (when asked) the order of
// keys change. Numbers never pass through a double. The output goes straight into a
// UTF-8 buffer, which the worker hands to the page without a copy.
import { keyOf, KIND, type Tree } from "./tree";
import { ByteWriter, decodeUtf8, type BufferPool } from "./utf8";

export interface FormatOptions {
  /** "" minifies; otherwise the text of one level ("  ", "    ", "\t"). */
  indent: string;
  sortKeys: boolean;
  /**
   * Keys in their order: the tree given is the source's, and its positions are moved to
   * the new text as it is written (the tree is then the new text's).
   */
  place?: boolean;
}

/** The children of `i` in the order they are written. */
export function orderedChildren(tree: Tree, source: string, i: number, sortKeys: boolean): number[] {
  const out: number[] = [];
  const stop = i + tree.size[i]!;
  for (let c = i + 1; c < stop; c += tree.size[c]!) out.push(c);
  if (sortKeys && tree.kind[i] === KIND.object && out.length > 1) {
    const keyed = out.map((c) => ({ c, key: keyOf(tree, source, c) ?? "" }));
    // Array.prototype.sort is stable: equal keys keep their order.
    keyed.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
    return keyed.map((k) => k.c);
  }
  return out;
}

/** A guess of the output's size, so that the buffer rarely has to grow. */
function sizeGuess(source: string, indent: string): number {
  return indent === "" ? source.length + 16 : source.length * 4 + 16;
}

// Indentation of every level, written from one cached string per level.
function pads(indent: string): (level: number) => string {
  const list: string[] = [""];
  return (level) => {
    for (let l = list.length; l <= level; l++) list[l] = list[l - 1] + indent;
    return list[level]!;
  };
}

const isSpace = (c: number) => c === 32 || c === 10 || c === 13 || c === 9;

/**
 * Formats a document that is known to be valid JSON in one pass over its text, without
 * a tree: the order of keys stays, so only white space changes. Given the document's
 * tree (`placed`), it moves the tree's positions to the new text as it writes it: its
 * nodes come in the text's order, so the tree then is the new text's own.
 */
function writeInOrder(source: string, indent: string, w: ByteWriter, onProgress?: (done: number) => void, placed?: Tree): void {
  const n = source.length;
  const pretty = indent !== "";
  const pad = pads(indent);
  let depth = 0;
  let nextReport = 1 << 20;
  // With a tree: the output's length in UTF-16 units, the next node, the open containers
  // and whether the next string is a key.
  let at = 0;
  let node = 0;
  const open: number[] = [];
  let keyNext = false;
  const newline = () => {
    w.byte(10);
    const p = pad(depth);
    w.text(p);
    at += 1 + p.length;
  };
  let i = source.charCodeAt(0) === 0xfeff ? 1 : 0;
  while (i < n) {
    const c = source.charCodeAt(i);
    if (isSpace(c)) {
      i++;
      continue;
    }
    if (i >= nextReport) {
      onProgress?.(i / n);
      nextReport += 1 << 20;
    }
    if (c === 34) {
      let j = i + 1;
      for (;;) {
        const d = source.charCodeAt(j);
        if (d === 34) break;
        j += d === 92 ? 2 : 1;
      }
      w.text(source, i, j + 1);
      if (placed) {
        const len = j + 1 - i;
        if (keyNext) {
          placed.keyStart[node] = at;
          placed.keyEnd[node] = at + len;
          keyNext = false;
        } else {
          placed.start[node] = at;
          placed.end[node++] = at + len;
        }
        at += len;
      }
      i = j + 1;
    } else if (c === 123 || c === 91) {
      // "{" and "[": their closers are two code points on.
      let j = i + 1;
      while (isSpace(source.charCodeAt(j))) j++;
      w.byte(c);
      if (source.charCodeAt(j) === c + 2) {
        w.byte(c + 2);
        if (placed) {
          placed.start[node] = at;
          placed.end[node++] = at + 2;
          at += 2;
        }
        i = j + 1;
      } else {
        if (placed) {
          placed.start[node] = at++;
          open.push(node++);
          keyNext = c === 123;
        }
        depth++;
        if (pretty) newline();
        i++;
      }
    } else if (c === 125 || c === 93) {
      depth--;
      if (pretty) newline();
      w.byte(c);
      if (placed) placed.end[open.pop()!] = ++at;
      i++;
    } else if (c === 44) {
      w.byte(44);
      if (placed) {
        at++;
        keyNext = placed.kind[open[open.length - 1]!] === KIND.object;
      }
      if (pretty) newline();
      i++;
    } else if (c === 58) {
      w.byte(58);
      if (placed) at++;
      if (pretty) {
        w.byte(32);
        if (placed) at++;
      }
      i++;
    } else {
      // A number or a literal: ASCII up to the next space or punctuation.
      let j = i + 1;
      for (; j < n; j++) {
        const d = source.charCodeAt(j);
        if (isSpace(d) || d === 44 || d === 93 || d === 125 || d === 58) break;
      }
      w.text(source, i, j);
      if (placed) {
        placed.start[node] = at;
        placed.end[node++] = at + (j - i);
        at += j - i;
      }
      i = j;
    }
  }
  if (pretty) w.byte(10);
}

// Formats from the tree, with each object's keys sorted.
function writeSorted(source: string, tree: Tree, indent: string, w: ByteWriter, onProgress?: (done: number) => void): void {
  const pretty = indent !== "";
  const pad = pads(indent);
  const reportEvery = 1 << 16;

  // Frames of open containers: the node, its children in order, the next one to write.
  const frames: { node: number; kids: number[]; next: number }[] = [];
  const value = (i: number) => {
    const k = tree.kind[i];
    if (k !== KIND.object && k !== KIND.array) return w.text(source, tree.start[i]!, tree.end[i]!);
    const kids = orderedChildren(tree, source, i, true);
    w.byte(k === KIND.array ? 91 : 123);
    if (kids.length === 0) w.byte(k === KIND.array ? 93 : 125);
    else frames.push({ node: i, kids, next: 0 });
  };

  value(0);
  let written = 0;
  while (frames.length) {
    const f = frames[frames.length - 1]!;
    const level = frames.length;
    if (f.next === f.kids.length) {
      frames.pop();
      if (pretty) {
        w.byte(10);
        w.text(pad(level - 1));
      }
      w.byte(tree.kind[f.node] === KIND.array ? 93 : 125);
      continue;
    }
    const c = f.kids[f.next++]!;
    if (f.next > 1) w.byte(44);
    if (pretty) {
      w.byte(10);
      w.text(pad(level));
    }
    if (tree.keyStart[c]! >= 0) {
      w.text(source, tree.keyStart[c]!, tree.keyEnd[c]!);
      w.byte(58);
      if (pretty) w.byte(32);
    }
    value(c);
    if (++written % reportEvery === 0) onProgress?.(c / tree.count);
  }
  if (pretty) w.byte(10);
}

/**
 * `source` formatted, as UTF-8. The source must be valid JSON; sorting keys needs its
 * tree, keeping their order does not (see `place`).
 */
export function formatJsonBytes(
  source: string,
  tree: Tree | null,
  { indent, sortKeys, place }: FormatOptions,
  onProgress?: (done: number) => void,
  pool?: BufferPool,
): Uint8Array {
  const w = new ByteWriter(sizeGuess(source, indent), pool);
  if (sortKeys) {
    if (!tree) throw new Error("sorting keys needs the tree");
    if (tree.count) writeSorted(source, tree, indent, w, onProgress);
  } else writeInOrder(source, indent, w, onProgress, place && tree ? tree : undefined);
  return w.bytes();
}

export function formatJson(source: string, tree: Tree, options: FormatOptions, onProgress?: (done: number) => void): string {
  if (tree.count === 0) return "";
  return decodeUtf8(formatJsonBytes(source, tree, options, onProgress));
}
