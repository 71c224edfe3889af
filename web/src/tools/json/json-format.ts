// Writes a parsed JSON document again from its tree: keys, strings and numbers are copied
// from the source as written, only the white space between them and (when asked) the
// order of keys change. Numbers never pass through a double.
import { keyOf, KIND, type Tree } from "./tree";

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

export function formatJson(source: string, tree: Tree, { indent, sortKeys }: FormatOptions, onProgress?: (done: number) => void): string {
  if (tree.count === 0) return "";
  const parts: string[] = [];
  const pretty = indent !== "";
  const colon = pretty ? ": " : ":";
  const pads: string[] = [""];
  const pad = (level: number): string => (pads[level] ??= pad(level - 1) + indent);
  const reportEvery = 1 << 16;

  // Frames of open containers: the node, its children in order, the next one to write.
  const frames: { node: number; kids: number[]; next: number }[] = [];
  const open = (i: number) => {
    const kids = orderedChildren(tree, source, i, sortKeys);
    const array = tree.kind[i] === KIND.array;
    if (kids.length === 0) {
      parts.push(array ? "[]" : "{}");
      return;
    }
    parts.push(array ? "[" : "{");
    frames.push({ node: i, kids, next: 0 });
  };
  const value = (i: number) => {
    const k = tree.kind[i];
    if (k === KIND.object || k === KIND.array) open(i);
    else parts.push(source.slice(tree.start[i]!, tree.end[i]!));
  };

  value(0);
  let written = 0;
  while (frames.length) {
    const f = frames[frames.length - 1]!;
    const level = frames.length;
    if (f.next === f.kids.length) {
      frames.pop();
      parts.push(pretty ? "\n" + pad(level - 1) : "", tree.kind[f.node] === KIND.array ? "]" : "}");
      continue;
    }
    const c = f.kids[f.next++]!;
    if (f.next > 1) parts.push(",");
    if (pretty) parts.push("\n", pad(level));
    if (tree.keyStart[c]! >= 0) parts.push(source.slice(tree.keyStart[c]!, tree.keyEnd[c]!), colon);
    value(c);
    if (++written % reportEvery === 0) onProgress?.(c / tree.count);
  }
  if (pretty) parts.push("\n");
  return parts.join("");
}
