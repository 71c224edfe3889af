// The structure of a parsed document as flat typed arrays in pre-order: node 0 is the
// root, a node's subtree is [i, i + size[i]), its first child is i + 1 and its next
// sibling i + size[i]. Flat arrays cross from the worker without copying and keep a
// million-node document in a few tens of megabytes.
import { BufferPool } from "./utf8";

export const KIND = { object: 0, array: 1, string: 2, number: 3, boolean: 4, null: 5 } as const;
export type Kind = (typeof KIND)[keyof typeof KIND];

export interface Tree {
  count: number;
  kind: Uint8Array;
  parent: Int32Array;
  /** Nodes in the subtree, the node itself included. */
  size: Int32Array;
  /** Direct children. */
  children: Int32Array;
  depth: Int32Array;
  /** Position among the parent's children. */
  index: Int32Array;
  /** The value's text in the source, [start, end). */
  start: Int32Array;
  end: Int32Array;
  /** The member key's text in the source; -1 for array items and the root. */
  keyStart: Int32Array;
  keyEnd: Int32Array;
  /**
   * YAML trees only: each member's key and each scalar's value as text (a JSON tree
   * decodes both from the source when they are shown); see keyTextAt and valueTextAt.
   */
  keys: TextTable | null;
  values: TextTable | null;
}

/**
 * One text per node, all in one string: a million short strings would be copied one by
 * one between the worker and the page; one string and two arrays move at once.
 */
export interface TextTable {
  text: string;
  /** -1: the node has none. */
  start: Int32Array;
  end: Int32Array;
}

export function textAt(table: TextTable, i: number): string | null {
  const s = table.start[i]!;
  return s < 0 ? null : table.text.slice(s, table.end[i]!);
}

/**
 * A table entry whose text is the source's own, at the node's range (the key's for a key,
 * the value's for a value): most keys and values of a big YAML document, which so need
 * not cross from the worker a second time.
 */
export const FROM_SOURCE = -2;

/** Node `i`'s key in a tree with texts (null for array items and the root). */
export function keyTextAt(tree: Tree, source: Source, i: number): string | null {
  return tree.keys!.start[i] === FROM_SOURCE ? source.slice(tree.keyStart[i]!, tree.keyEnd[i]!) : textAt(tree.keys!, i);
}

/** Node `i`'s scalar value in a tree with texts (null for lists and mappings). */
export function valueTextAt(tree: Tree, source: Source, i: number): string | null {
  return tree.values!.start[i] === FROM_SOURCE ? source.slice(tree.start[i]!, tree.end[i]!) : textAt(tree.values!, i);
}

function toTable(list: (string | null)[]): TextTable {
  const start = new Int32Array(list.length);
  const end = new Int32Array(list.length);
  const parts: string[] = [];
  let at = 0;
  list.forEach((v, i) => {
    if (v === null || v === undefined) {
      start[i] = end[i] = -1;
      return;
    }
    parts.push(v);
    start[i] = at;
    at += v.length;
    end[i] = at;
  });
  return { text: parts.join(""), start, end };
}

/** The arrays of a tree, for `postMessage`'s transfer list and to be used again. */
export function treeBuffers(tree: Tree): ArrayBuffer[] {
  const { kind, parent, size, children, depth, index, start, end, keyStart, keyEnd, keys, values } = tree;
  const tables = [keys, values].flatMap((t) => (t ? [t.start, t.end] : []));
  return [kind, parent, size, children, depth, index, start, end, keyStart, keyEnd, ...tables].map((a) => a.buffer as ArrayBuffer);
}

/** Grows a tree's arrays while a parser fills them. */
export class TreeBuilder {
  count = 0;
  private cap: number;
  kind: Uint8Array;
  parent: Int32Array;
  size: Int32Array;
  children: Int32Array;
  depth: Int32Array;
  index: Int32Array;
  start: Int32Array;
  end: Int32Array;
  keyStart: Int32Array;
  keyEnd: Int32Array;
  keys: (string | null)[] | null;
  values: (string | null)[] | null;

  /** Arrays come from `pool` when it keeps big enough ones (see BufferPool). */
  constructor(
    capacity: number,
    withTexts = false,
    private readonly pool = new BufferPool(0),
  ) {
    this.cap = Math.max(16, capacity);
    this.kind = pool.bytes(this.cap);
    this.parent = pool.ints(this.cap);
    this.size = pool.ints(this.cap);
    this.children = pool.ints(this.cap);
    this.depth = pool.ints(this.cap);
    this.index = pool.ints(this.cap);
    this.start = pool.ints(this.cap);
    this.end = pool.ints(this.cap);
    this.keyStart = pool.ints(this.cap);
    this.keyEnd = pool.ints(this.cap);
    this.keys = withTexts ? [] : null;
    this.values = withTexts ? [] : null;
  }

  private grow(): void {
    this.cap *= 2;
    const g = <T extends Uint8Array | Int32Array>(a: T, b: T): T => {
      b.set(a.subarray(0, this.count));
      return b;
    };
    const pool = this.pool;
    this.kind = g(this.kind, pool.bytes(this.cap));
    this.parent = g(this.parent, pool.ints(this.cap));
    this.size = g(this.size, pool.ints(this.cap));
    this.children = g(this.children, pool.ints(this.cap));
    this.depth = g(this.depth, pool.ints(this.cap));
    this.index = g(this.index, pool.ints(this.cap));
    this.start = g(this.start, pool.ints(this.cap));
    this.end = g(this.end, pool.ints(this.cap));
    this.keyStart = g(this.keyStart, pool.ints(this.cap));
    this.keyEnd = g(this.keyEnd, pool.ints(this.cap));
  }

  /** Adds a node under `parent` (-1 for the root) and returns its number. */
  add(kind: Kind, parent: number, start: number, keyStart = -1, keyEnd = -1): number {
    if (this.count === this.cap) this.grow();
    const i = this.count++;
    this.kind[i] = kind;
    this.parent[i] = parent;
    this.size[i] = 1;
    this.children[i] = 0;
    this.start[i] = start;
    this.end[i] = start;
    this.keyStart[i] = keyStart;
    this.keyEnd[i] = keyEnd;
    if (parent >= 0) {
      this.depth[i] = this.depth[parent]! + 1;
      this.index[i] = this.children[parent]!++;
    } else {
      this.depth[i] = 0;
      this.index[i] = 0;
    }
    return i;
  }

  hasChildren(i: number): boolean {
    return this.children[i]! > 0;
  }

  /** Ends node `i` at `end`: its subtree is everything added since. */
  close(i: number, end: number): void {
    this.end[i] = end;
    this.size[i] = this.count - i;
  }

  /** The tree: views of the builder's arrays, which it no longer touches. */
  finish(): Tree {
    const n = this.count;
    return {
      count: n,
      kind: this.kind.subarray(0, n),
      parent: this.parent.subarray(0, n),
      size: this.size.subarray(0, n),
      children: this.children.subarray(0, n),
      depth: this.depth.subarray(0, n),
      index: this.index.subarray(0, n),
      start: this.start.subarray(0, n),
      end: this.end.subarray(0, n),
      keyStart: this.keyStart.subarray(0, n),
      keyEnd: this.keyEnd.subarray(0, n),
      keys: this.keys && toTable(this.keys),
      values: this.values && toTable(this.values),
    };
  }
}

/** The direct children of node `i`, in order. */
export function childrenOf(tree: Tree, i: number): number[] {
  const out: number[] = [];
  const stop = i + tree.size[i]!;
  for (let c = i + 1; c < stop; c += tree.size[c]!) out.push(c);
  return out;
}

/** Decodes a JSON string literal; the fast path avoids the parser for plain text. */
export function decodeJsonString(literal: string): string {
  if (literal.indexOf("\\") < 0) return literal.slice(1, -1);
  try {
    return JSON.parse(literal) as string;
  } catch {
    return literal.slice(1, -1);
  }
}

/**
 * The text a tree was read from: a string, or the editor's document (a ten-megabyte
 * text is not copied into a string just to show a few rows of it).
 */
export interface Source {
  slice(from: number, to: number): string;
}

/** The member key of node `i`, or null for array items and the root. */
export function keyOf(tree: Tree, source: Source, i: number): string | null {
  if (tree.keys) return keyTextAt(tree, source, i);
  const ks = tree.keyStart[i]!;
  return ks < 0 ? null : decodeJsonString(source.slice(ks, tree.keyEnd[i]!));
}

/** The path from the root to node `i`: keys and array indexes. */
export function pathOf(tree: Tree, source: Source, i: number): (string | number)[] {
  const out: (string | number)[] = [];
  for (let n = i; n > 0; n = tree.parent[n]!) {
    const p = tree.parent[n]!;
    out.push(tree.kind[p] === KIND.array ? tree.index[n]! : (keyOf(tree, source, n) ?? ""));
  }
  return out.reverse();
}

// RFC 9535's shorthand member names: a letter, "_" or any non-ASCII character first.
const JSONPATH_NAME = /^[A-Za-z_\u0080-\uffff][A-Za-z0-9_\u0080-\uffff]*$/;
const JS_NAME = /^[\p{ID_Start}$_][\p{ID_Continue}$\u200c\u200d]*$/u;

/** `$.a[0]["b c"]`: shorthand names where they are allowed, quoted ones elsewhere. */
export function jsonPath(path: readonly (string | number)[]): string {
  let out = "$";
  for (const step of path) {
    if (typeof step === "number") out += `[${step}]`;
    else if (JSONPATH_NAME.test(step) && !/[\ud800-\udfff]/.test(step)) out += "." + step;
    else out += `[${JSON.stringify(step)}]`;
  }
  return out;
}

/** The same path as a JavaScript expression on a variable `data`. */
export function jsPath(path: readonly (string | number)[]): string {
  let out = "data";
  for (const step of path) {
    if (typeof step === "number") out += `[${step}]`;
    else if (JS_NAME.test(step)) out += "." + step;
    else out += `[${JSON.stringify(step)}]`;
  }
  return out;
}

/** Where a node begins in the source: its key when it has one. */
export function spanStart(tree: Tree, i: number): number {
  const ks = tree.keyStart[i]!;
  return ks >= 0 ? ks : tree.start[i]!;
}

/**
 * The deepest node whose text holds `pos` (a position just after a value counts as in
 * it), or -1 for an empty tree. Spans begin in pre-order, so a binary search finds the
 * last node that begins at or before `pos`, and its ancestors are the candidates.
 */
export function nodeAt(tree: Tree, pos: number): number {
  if (tree.count === 0) return -1;
  let lo = 0;
  let hi = tree.count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (spanStart(tree, mid) <= pos) lo = mid;
    else hi = mid - 1;
  }
  for (let n = lo; n >= 0; n = tree.parent[n]!) {
    if (spanStart(tree, n) <= pos && pos <= tree.end[n]!) return n;
    if (n === 0) break;
  }
  return 0;
}

/**
 * The rows a tree view shows: every node whose ancestors are all open, in order. Runs
 * over typed arrays, so a million nodes take a few milliseconds.
 */
export function visibleRows(tree: Tree, open: Uint8Array): Int32Array {
  const rows = new Int32Array(tree.count);
  let n = 0;
  for (let i = 0; i < tree.count; ) {
    rows[n++] = i;
    i = open[i] || tree.children[i] === 0 ? i + 1 : i + tree.size[i]!;
  }
  return rows.slice(0, n);
}

/** Containers and members; depth counts levels below the root (`{"a": {"b": 1}}` is 2). */
export interface Stats {
  objects: number;
  arrays: number;
  keys: number;
  depth: number;
  nodes: number;
}

export function treeStats(tree: Tree): Stats {
  let objects = 0;
  let arrays = 0;
  let keys = 0;
  let depth = 0;
  for (let i = 0; i < tree.count; i++) {
    const k = tree.kind[i];
    if (k === KIND.object) {
      objects++;
      keys += tree.children[i]!;
    } else if (k === KIND.array) arrays++;
    if (tree.depth[i]! > depth) depth = tree.depth[i]!;
  }
  return { objects, arrays, keys, depth, nodes: tree.count };
}
