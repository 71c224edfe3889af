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
 * a tree: the order of keys stays, so only white space changes.
 */
function writeInOrder(source: string, indent: string, w: ByteWriter, onProgress?: (done: number) => void): void {
  const n = source.length;
  const pretty = indent !== "";
  const pad = pads(indent);
  let depth = 0;
  let nextReport = 1 << 20;
  const newline = () => {
    w.byte(10);
    w.text(pad(depth));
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
      i = j + 1;
    } else if (c === 123 || c === 91) {
      // "{" and "[": their closers are two code points on.
      let j = i + 1;
      while (isSpace(source.charCodeAt(j))) j++;
      w.byte(c);
      if (source.charCodeAt(j) === c + 2) {
        w.byte(c + 2);
        i = j + 1;
      } else {
        depth++;
        if (pretty) newline();
        i++;
      }
    } else if (c === 125 || c === 93) {
      depth--;
      if (pretty) newline();
      w.byte(c);
      i++;
    } else if (c === 44) {
      w.byte(44);
      if (pretty) newline();
      i++;
    } else if (c === 58) {
      w.byte(58);
      if (pretty) w.byte(32);
      i++;
    } else {
      // A number or a literal: ASCII up to the next space or punctuation.
      let j = i + 1;
      for (; j < n; j++) {
        const d = source.charCodeAt(j);
        if (isSpace(d) || d === 44 || d === 93 || d === 125 || d === 58) break;
      }
      w.text(source, i, j);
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
 * tree, keeping their order does not.
 */
export function formatJsonBytes(
  source: string,
  tree: Tree | null,
  { indent, sortKeys }: FormatOptions,
  onProgress?: (done: number) => void,
  pool?: BufferPool,
): Uint8Array {
  const w = new ByteWriter(sizeGuess(source, indent), pool);
  if (sortKeys) {
    if (!tree) throw new Error("sorting keys needs the tree");
    if (tree.count) writeSorted(source, tree, indent, w, onProgress);
  } else writeInOrder(source, indent, w, onProgress);
  return w.bytes();
}

export function formatJson(source: string, tree: Tree, options: FormatOptions, onProgress?: (done: number) => void): string {
  if (tree.count === 0) return "";
  return decodeUtf8(formatJsonBytes(source, tree, options, onProgress));
}
