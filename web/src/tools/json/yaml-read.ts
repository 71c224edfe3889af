// YAML documents through the `yaml` package's Document API: checking and the structure
// tree (with source ranges), formatting that keeps comments, anchors and number texts,
// and conversion to JSON text with a note for everything JSON cannot hold as it was.
import {
  isAlias,
  isMap,
  isPair,
  isScalar,
  isSeq,
  parseAllDocuments,
  visit,
  type Document,
  type Node as YamlNode,
  type ParsedNode,
  type ScalarTag,
} from "yaml";
import { lineCols, problem, type Problem } from "./problems";
import { KIND, treeBuffers, TreeBuilder, type Tree } from "./tree";
import { plainTreeToJson, readPlainYaml } from "./yaml-plain";
import { ByteWriter, decodeUtf8, type BufferPool } from "./utf8";

/** A number kept as the text it was written with. */
export class RawNumber {
  constructor(readonly text: string) {}
}

// Writes a RawNumber as its text; never matches when reading.
const rawNumberTag: ScalarTag = {
  identify: (v) => v instanceof RawNumber,
  default: true,
  tag: "tag:yaml.org,2002:float",
  test: /^\u0000$/,
  resolve: (s) => new RawNumber(s) as unknown as number,
  stringify: (item) => (item.value as RawNumber).text,
};

export const YAML_OPTIONS = {
  customTags: (tags: unknown[]) => [rawNumberTag, ...tags],
  merge: true,
  uniqueKeys: false,
  prettyErrors: false,
} as const;

type Docs = Document.Parsed[];

export function parseYamlDocs(text: string): Docs {
  return parseAllDocuments(text, YAML_OPTIONS as never) as unknown as Docs;
}

/**
 * The documents the text holds. Between two "..." lines the reader sees an empty
 * document, which is none unless it was opened with "---"; a text with one document
 * always has it (an empty text is an empty document).
 */
export function realDocs(docs: Docs): Docs {
  if (docs.length <= 1) return docs;
  return docs.filter((d) => {
    const c = d.contents as YamlNode | null;
    if (d.directives?.docStart) return true;
    if (c === null) return false;
    return !(isScalar(c) && c.value === null && c.range && c.range[0] === c.range[1] && !c.tag && !c.anchor);
  });
}

/** The first error of the documents, with the library's message kept raw. */
export function firstYamlError(text: string, docs: Docs): Problem | null {
  for (const d of docs) {
    const e = d.errors[0];
    if (e) return problem(text, "yaml:" + e.code, e.pos[0], e.pos[1], [], e.message);
  }
  return null;
}

function scalarText(text: string, n: YamlNode): string {
  if (!isScalar(n)) return "";
  const v = n.value;
  if (typeof v === "string") return v;
  const source = (n as { source?: string }).source;
  if (source !== undefined) return source;
  return n.range ? text.slice(n.range[0], n.range[1]) : String(v);
}

function scalarKind(v: unknown): (typeof KIND)[keyof typeof KIND] {
  if (typeof v === "number" || typeof v === "bigint" || v instanceof RawNumber) return KIND.number;
  if (typeof v === "boolean") return KIND.boolean;
  if (v === null || v === undefined) return KIND.null;
  return KIND.string;
}

function keyLabel(text: string, key: unknown): string {
  if (key === null || key === undefined) return "";
  if (isScalar(key)) {
    const v = key.value;
    return typeof v === "symbol" ? "<<" : scalarText(text, key);
  }
  if (isAlias(key)) return "*" + key.source;
  const r = (key as YamlNode).range;
  return r ? text.slice(r[0], r[1]).trim() : String(key);
}

export interface YamlAnalysis {
  tree: Tree | null;
  error: Problem | null;
  warnings: Problem[];
  documents: number;
}

/**
 * Checks the text and builds its tree. Several documents make a root list with one
 * entry per document. Aliases are leaves that show what they point to. Plain block
 * YAML, the kind of most big documents, is read by the quick reader (yaml-plain.ts).
 */
export function analyseYaml(text: string, pool?: BufferPool): YamlAnalysis {
  const plain = readPlainYaml(text, pool);
  return plain ? { tree: plain, error: null, warnings: [], documents: 1 } : analyseYamlFully(text);
}

/** As analyseYaml, always through the full reader. */
export function analyseYamlFully(text: string): YamlAnalysis {
  const docs = parseYamlDocs(text);
  const error = firstYamlError(text, docs);
  if (error) return { tree: null, error, warnings: [], documents: docs.length };
  const real = realDocs(docs);
  if (real.length === 0 || (real.length === 1 && real[0]!.contents === null && text.trim() === "")) return { tree: null, error: null, warnings: [], documents: 0 };
  const b = new TreeBuilder(1024, true);
  const keys = b.keys!;
  const values = b.values!;
  const warnings: Problem[] = [];

  const add = (node: unknown, parent: number, key: unknown, fallbackAt: number): void => {
    const hasKey = parent >= 0 && key !== undefined;
    const kr = hasKey && key && (key as YamlNode).range ? (key as YamlNode).range! : null;
    const ks = kr ? kr[0] : hasKey ? fallbackAt : -1;
    const ke = kr ? kr[1] : hasKey ? fallbackAt : -1;
    const r = (node as YamlNode | null)?.range;
    const start = r ? r[0] : ke >= 0 ? ke : fallbackAt;
    const end = r ? r[1] : start;
    let kind: (typeof KIND)[keyof typeof KIND];
    let value: string | null = null;
    if (isMap(node)) kind = KIND.object;
    else if (isSeq(node)) kind = KIND.array;
    else if (isAlias(node)) {
      kind = KIND.string;
      value = "*" + node.source;
    } else if (isScalar(node)) {
      kind = scalarKind(node.value);
      value = scalarText(text, node);
    } else kind = KIND.null;
    const id = b.add(kind, parent, start, ks, ke);
    keys[id] = hasKey ? keyLabel(text, key) : null;
    values[id] = kind === KIND.null && value === null ? "null" : value;
    if (isMap(node)) {
      const seen = new Map<string, number>();
      for (const pair of node.items) {
        const label = keyLabel(text, pair.key);
        const at = (pair.key as YamlNode | null)?.range?.[0] ?? start;
        const first = seen.get(label);
        if (first === undefined) seen.set(label, at);
        else if (warnings.length < 500) warnings.push({ code: "duplicate-key", args: [label, String(first)], from: at, to: (pair.key as YamlNode | null)?.range?.[1] ?? at + 1, line: 0, col: 0 });
        add(pair.value, id, pair.key ?? "", (pair.key as YamlNode | null)?.range?.[1] ?? start);
      }
    } else if (isSeq(node)) {
      for (const item of node.items) add(isPair(item) ? item.value : item, id, undefined, start);
    }
    b.close(id, Math.max(end, b.end[id]!));
  };

  if (real.length === 1) add(real[0]!.contents, -1, undefined, 0);
  else {
    const root = b.add(KIND.array, -1, 0);
    keys[root] = null;
    values[root] = null;
    for (const d of real) add(d.contents, root, undefined, d.range[0]);
    b.close(root, text.length);
  }
  const at = lineCols(text, [...warnings.map((w) => w.from), ...warnings.map((w) => Number(w.args[1]))]);
  const placed = warnings.map((w, i) => ({ ...w, line: at[i]!.line, col: at[i]!.col, args: [w.args[0]!, String(at[warnings.length + i]!.line)] }));
  return { tree: b.finish(), error: null, warnings: placed, documents: real.length };
}

// ---- Formatting

/** Every number scalar keeps the text it was written with. */
function keepNumberTexts(text: string, doc: Document.Parsed): void {
  visit(doc, {
    Scalar(_, n) {
      if ((typeof n.value === "number" || typeof n.value === "bigint") && !n.tag) n.value = new RawNumber(scalarText(text, n as unknown as YamlNode));
    },
  });
}

function sortMapKeys(doc: Document.Parsed, text: string): void {
  visit(doc, {
    Map(_, m) {
      const keyed = m.items.map((p) => ({ p, k: keyLabel(text, p.key) }));
      keyed.sort((a, b) => (a.k < b.k ? -1 : a.k > b.k ? 1 : 0));
      m.items = keyed.map((x) => x.p);
    },
  });
}

/** A node's value as the reader sees it, without expanding aliases. */
function sameScalar(a: YamlNode, aText: string, b: YamlNode, bText: string): boolean {
  if (!isScalar(a) || !isScalar(b)) return false;
  const x = a.value;
  const y = b.value;
  if (x instanceof RawNumber) return (typeof y === "number" || typeof y === "bigint") && scalarText(bText, b) === x.text;
  if (typeof x === "number" || typeof x === "bigint") return (typeof y === "number" || typeof y === "bigint") && scalarText(aText, a) === scalarText(bText, b);
  if (x instanceof Date) return y instanceof Date && x.getTime() === y.getTime();
  if (x instanceof Uint8Array) return y instanceof Uint8Array && x.length === y.length && x.every((v, i) => v === y[i]);
  if (x === undefined) return y === null || y === undefined;
  return x === y;
}

/**
 * The path of the first value that differs between a document and the same document
 * written again (read back from `bText`), or null when every value is the same. Aliases
 * are compared by name, so an alias bomb costs no more than its text.
 */
function firstDifference(a: unknown, aText: string, b: unknown, bText: string, path: (string | number)[]): { path: (string | number)[]; at: number } | null {
  const at = (a as YamlNode | null)?.range?.[0] ?? 0;
  const differ = { path, at };
  const an = a as YamlNode | null;
  const bn = b as YamlNode | null;
  if (an === null || an === undefined || bn === null || bn === undefined) {
    const nullish = (n: YamlNode | null | undefined) => n === null || n === undefined || (isScalar(n) && (n.value === null || n.value === undefined) && !n.anchor);
    return nullish(an) && nullish(bn) ? null : differ;
  }
  if ((an.anchor ?? null) !== (bn.anchor ?? null)) return differ;
  if (an.tag && an.tag !== bn.tag) return differ;
  if (isAlias(an) || isAlias(bn)) return isAlias(an) && isAlias(bn) && an.source === bn.source ? null : differ;
  if (isScalar(an)) return sameScalar(an, aText, bn, bText) ? null : differ;
  if (isMap(an) !== isMap(bn) || isSeq(an) !== isSeq(bn)) return differ;
  const ai = (an as unknown as { items: unknown[] }).items;
  const bi = (bn as unknown as { items: unknown[] }).items;
  if (ai.length !== bi.length) return differ;
  for (let i = 0; i < ai.length; i++) {
    const x = ai[i];
    const y = bi[i];
    if (isPair(x)) {
      if (!isPair(y)) return differ;
      const label = isMap(an) ? keyLabel(aText, x.key) : i;
      const d = firstDifference(x.key, aText, y.key, bText, [...path, label]) ?? firstDifference(x.value, aText, y.value, bText, [...path, label]);
      if (d) return d;
    } else {
      const d = firstDifference(x, aText, y, bText, [...path, i]);
      if (d) return d;
    }
  }
  return null;
}

/**
 * YAML written again with `indent` spaces, comments and anchors kept; errors throw. The
 * result is read back and compared with the source value by value: where the library
 * would write something that reads differently (a block scalar's indentation, say), the
 * document is refused rather than changed.
 */
export function formatYaml(text: string, indent: number, sortKeys: boolean): string {
  const all = parseYamlDocs(text);
  const error = firstYamlError(text, all);
  if (error) throw error;
  const out = all
    .map((d) => {
      keepNumberTexts(text, d);
      if (sortKeys) sortMapKeys(d, text);
      try {
        // A width for Base64 lines of binary values only: lineWidth 0 folds nothing else.
        return d.toString({ indent, lineWidth: 0, minContentWidth: 76 });
      } catch (e) {
        // Sorting can put an alias before its anchor, which YAML does not allow.
        if (sortKeys && /alias/i.test(String(e))) throw problem(text, "yaml:sort-alias", 0, 0);
        throw e;
      }
    })
    .join("");
  const docs = realDocs(all);
  const again = realDocs(parseYamlDocs(out));
  const unreadable = firstYamlError(out, again);
  if (unreadable || again.length !== docs.length) throw problem(text, "yaml:format-unreadable", 0, 0, [], unreadable?.raw);
  for (let i = 0; i < docs.length; i++) {
    const d = firstDifference(docs[i]!.contents, text, again[i]!.contents, out, docs.length > 1 ? [i] : []);
    if (d) throw problem(text, "yaml:format-changes-value", d.at, d.at + 1, [displayPath(d.path)]);
  }
  return out;
}

// ---- Conversion to JSON

/** Something about the conversion the user should know, with the path it concerns. */
export interface Note {
  code: string;
  args: string[];
}

/** Comments of a YAML document by path, so that converting back to YAML can restore them. */
export interface YamlMemo {
  /** The documents became the items of a root list. */
  documents: boolean;
  /**
   * Comments at each path (JSON-encoded): the lines before the entry, the one after its
   * value, and the lines that open a list or mapping before its first entry.
   */
  comments: Map<string, { before?: string; after?: string; start?: string }>;
  top?: string;
  bottom?: string;
}

const JSON_NUMBER = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/;

/** A YAML number's text as a JSON number, digits kept; null when JSON has no such number. */
export function jsonNumberText(source: string, value: unknown): string | null {
  let s = source.replace(/_/g, "");
  if (JSON_NUMBER.test(s)) return s;
  if (s.startsWith("+")) s = s.slice(1);
  const neg = s.startsWith("-");
  const body = neg ? s.slice(1) : s;
  if (/^0x[0-9a-f]+$/i.test(body) || /^0o[0-7]+$/i.test(body) || /^0b[01]+$/i.test(body)) return (neg ? "-" : "") + BigInt(body).toString();
  let fixed = body.replace(/^\./, "0.").replace(/\.(?=$|[eE])/, ".0").replace(/^0+(?=\d)/, "");
  fixed = (neg ? "-" : "") + fixed;
  if (JSON_NUMBER.test(fixed)) return fixed;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  if (typeof value === "bigint") return value.toString();
  return null;
}

const pathKey = (path: readonly (string | number)[]) => JSON.stringify(path);
export function displayPath(path: readonly (string | number)[]): string {
  let out = "$";
  for (const p of path) out += typeof p === "number" ? `[${p}]` : /^[A-Za-z_][\w]*$/.test(p) ? "." + p : `[${JSON.stringify(p)}]`;
  return out;
}

export interface YamlToJson {
  text: string;
  notes: Note[];
  memo: YamlMemo;
}

/** At most this many notes of one kind are listed; the rest are counted. */
const NOTES_PER_KIND = 20;

/**
 * Aliases are expanded in JSON, so a few bytes of YAML can stand for gigabytes of JSON
 * (an alias of a list of aliases of lists…). Past either bound the conversion stops.
 */
export const MAX_ALIAS_EXPANSIONS = 100_000;
export function maxJsonBytes(yamlChars: number): number {
  return Math.max(16 << 20, yamlChars * 16);
}

/**
 * What aliases point to. The library looks an alias's anchor up by walking the document
 * from its start, which an alias met a million times must not repeat.
 */
class Targets {
  private readonly known = new Map<unknown, unknown>();
  resolve(doc: Document.Parsed, alias: unknown): unknown {
    if (!this.known.has(alias)) this.known.set(alias, (alias as { resolve(d: Document.Parsed): unknown }).resolve(doc) ?? null);
    return this.known.get(alias);
  }
}

/** The key a YAML key is in JSON: a scalar's text, an alias's target's. */
function jsonKey(doc: Document.Parsed, text: string, key: unknown, targets: Targets): { label: string; node: unknown } {
  let node = key;
  for (let n = 0; isAlias(node) && n < 64; n++) node = targets.resolve(doc, node);
  if (isScalar(node) && node.value !== null && typeof node.value === "object" && !(node.value instanceof Date)) {
    // A binary key: its text without the line breaks of a block.
    return { label: scalarText(text, node as YamlNode).replace(/\s+/g, ""), node };
  }
  return { label: node === key ? keyLabel(text, key) : node === null || node === undefined ? "" : keyLabel(text, node), node };
}

/** The documents as JSON text (several become a list); errors throw the first problem. */
export function yamlToJson(text: string, indent: string): YamlToJson {
  const { bytes, notes, memo } = yamlToJsonBytes(text, indent);
  return { text: decodeUtf8(bytes), notes, memo };
}

/**
 * As yamlToJson, the text in UTF-8 (`pool`: buffers to write it into). Plain block YAML
 * is read by the quick reader (yaml-plain.ts), which has nothing to note.
 */
export function yamlToJsonBytes(text: string, indent: string, pool?: BufferPool): { bytes: Uint8Array; notes: Note[]; memo: YamlMemo } {
  const plain = readPlainYaml(text, pool);
  if (plain) {
    const bytes = plainTreeToJson(plain, text, indent, pool);
    for (const b of treeBuffers(plain)) pool?.put(b);
    return { bytes, notes: [], memo: { documents: false, comments: new Map() } };
  }
  return yamlToJsonFully(text, indent, pool);
}

/** As yamlToJsonBytes, always through the full reader. */
export function yamlToJsonFully(text: string, indent: string, pool?: BufferPool): { bytes: Uint8Array; notes: Note[]; memo: YamlMemo } {
  const docs = parseYamlDocs(text);
  const error = firstYamlError(text, docs);
  if (error) throw error;
  const used = realDocs(docs);
  const notes: Note[] = [];
  const noteCounts = new Map<string, number>();
  const note = (code: string, ...args: string[]) => {
    const n = (noteCounts.get(code) ?? 0) + 1;
    noteCounts.set(code, n);
    if (n <= NOTES_PER_KIND) notes.push({ code, args });
  };
  const memo: YamlMemo = { documents: used.length > 1, comments: new Map() };
  const remember = (path: (string | number)[], before?: string | null, after?: string | null, start?: string | null) => {
    if (!before && !after && !start) return;
    const k = pathKey(path);
    const had = memo.comments.get(k) ?? {};
    memo.comments.set(k, { ...had, ...(before ? { before } : {}), ...(after ? { after } : {}), ...(start ? { start } : {}) });
  };
  const pretty = indent !== "";
  // Straight into one UTF-8 buffer: millions of short strings would cost more in
  // collecting garbage than in writing.
  const w = new ByteWriter(text.length * 2 + 16, pool);
  const maxBytes = maxJsonBytes(text.length);
  const targets = new Targets();
  let aliases = 0;
  let aliasAt: YamlNode | null = null;
  const emit = (a: string, b?: string) => {
    w.text(a);
    if (b !== undefined) w.text(b);
    if (w.length > maxBytes && aliasAt)
      throw problem(text, "yaml:alias-limit", aliasAt.range?.[0] ?? 0, aliasAt.range?.[1] ?? 1, [String(MAX_ALIAS_EXPANSIONS), String(maxBytes >> 20)]);
  };
  const pads: string[] = [""];
  const pad = (level: number) => {
    for (let l = pads.length; l <= level; l++) pads[l] = pads[l - 1] + indent;
    return pads[level]!;
  };

  // Writes the entries of a mapping (or of an ordered map) as a JSON object.
  type Entry = { key: string; value: unknown; keyNode: unknown; merged: boolean };
  const writeObject = (doc: Document.Parsed, entries: Entry[], path: (string | number)[], level: number, active: Set<unknown>) => {
    if (entries.length === 0) return emit("{}");
    emit("{");
    const seen = new Set<string>();
    entries.forEach((e, i) => {
      const k = e.keyNode;
      if (!(isScalar(k) && (typeof k.value === "string" || k.value instanceof Uint8Array))) {
        const kind = isScalar(k) ? (k.value instanceof Date ? "date" : typeof k.value) : "collection";
        if (k !== null && k !== undefined) note("key", displayPath([...path, e.key]), kind);
      }
      if (seen.has(e.key)) note("duplicate", displayPath([...path, e.key]));
      seen.add(e.key);
      if (!e.merged && isScalar(k)) remember([...path, e.key], k.commentBefore, null);
      if (i) emit(",");
      if (pretty) emit("\n", pad(level + 1));
      emit(JSON.stringify(e.key), pretty ? ": " : ":");
      write(doc, e.value, [...path, e.key], level + 1, active);
    });
    emit(pretty ? "\n" + pad(level) + "}" : "}");
  };

  const write = (doc: Document.Parsed, node: unknown, path: (string | number)[], level: number, active: Set<unknown>): void => {
    if (isAlias(node)) {
      const target = targets.resolve(doc, node);
      if (++aliases > MAX_ALIAS_EXPANSIONS)
        throw problem(text, "yaml:alias-limit", node.range?.[0] ?? 0, node.range?.[1] ?? 1, [String(MAX_ALIAS_EXPANSIONS), String(maxBytes >> 20)]);
      if (active.has(target)) throw problem(text, "yaml:circular-alias", node.range?.[0] ?? 0, node.range?.[1] ?? 1, [node.source]);
      const outer = aliasAt;
      aliasAt ??= node as unknown as YamlNode;
      write(doc, target, path, level, active);
      aliasAt = outer;
      return;
    }
    const n = node as YamlNode | null;
    const tag = n?.tag;
    const omap = tag === "tag:yaml.org,2002:omap";
    const pairs = tag === "tag:yaml.org,2002:pairs";
    if (tag && !/^tag:yaml\.org,2002:/.test(tag)) note("tag", displayPath(path), tag);
    if (n && !isScalar(n)) remember(path, null, n.comment, n.commentBefore);
    if (omap && (isSeq(node) || isMap(node))) {
      // An ordered map is a JSON object: members keep their order in JSON text.
      active.add(node);
      const entries: Entry[] = [];
      for (const item of (node as { items: unknown[] }).items) {
        const pair = isPair(item) ? item : isMap(item) && item.items.length === 1 ? item.items[0]! : null;
        if (!pair) continue;
        const { label, node: keyNode } = jsonKey(doc, text, pair.key, targets);
        entries.push({ key: label, value: pair.value, keyNode, merged: false });
      }
      writeObject(doc, entries, path, level, active);
      active.delete(node);
    } else if (isMap(node)) {
      active.add(node);
      // Merge keys ("<<") bring in the members of other mappings that this one lacks.
      const own = new Set(node.items.filter((p) => !(isScalar(p.key) && typeof p.key.value === "symbol")).map((p) => jsonKey(doc, text, p.key, targets).label));
      const entries: Entry[] = [];
      const mergedKeys = new Set<string>();
      for (const pair of node.items) {
        if (isScalar(pair.key) && typeof pair.key.value === "symbol") {
          const sources = isSeq(pair.value) ? pair.value.items : [pair.value];
          for (const src of sources) {
            const m = isAlias(src) ? targets.resolve(doc, src) : src;
            if (!isMap(m)) continue;
            for (const p of m.items) {
              const { label: k, node: keyNode } = jsonKey(doc, text, p.key, targets);
              if (own.has(k) || mergedKeys.has(k)) continue;
              mergedKeys.add(k);
              entries.push({ key: k, value: p.value, keyNode, merged: true });
            }
          }
          note("merge", displayPath(path));
          continue;
        }
        const { label, node: keyNode } = jsonKey(doc, text, pair.key, targets);
        entries.push({ key: label, value: pair.value, keyNode, merged: false });
      }
      writeObject(doc, entries, path, level, active);
      active.delete(node);
    } else if (isSeq(node)) {
      active.add(node);
      if (node.items.length === 0) emit("[]");
      else {
        emit("[");
        node.items.forEach((item, i) => {
          if (i) emit(",");
          if (pretty) emit("\n", pad(level + 1));
          if (isPair(item) || (pairs && isMap(item))) {
            // A list of pairs: each pair is an object of one member, as the reader sees it.
            const pair = isPair(item) ? item : (item as { items: { key: unknown; value: unknown }[] }).items[0];
            if (!pair) emit("{}");
            else {
              const { label, node: keyNode } = jsonKey(doc, text, pair.key, targets);
              writeObject(doc, [{ key: label, value: pair.value, keyNode, merged: false }], [...path, i], level + 1, active);
            }
          } else write(doc, item, [...path, i], level + 1, active);
        });
        emit(pretty ? "\n" + pad(level) + "]" : "]");
      }
      active.delete(node);
    } else if (isScalar(node)) {
      remember(path, node.commentBefore, node.comment);
      const v = node.value;
      const source = scalarText(text, node);
      if (typeof v === "string") emit(JSON.stringify(v));
      else if (typeof v === "number" || typeof v === "bigint") {
        const num = jsonNumberText(source, v);
        if (num === null) {
          note("number", displayPath(path), source);
          emit(JSON.stringify(source));
        } else emit(num);
      } else if (typeof v === "boolean") emit(v ? "true" : "false");
      else if (v === null || v === undefined) emit("null");
      else if (v instanceof Date) {
        note("date", displayPath(path), source);
        emit(JSON.stringify(source));
      } else if (v instanceof Uint8Array) {
        note("binary", displayPath(path), String(v.length));
        emit(JSON.stringify(source.replace(/\s+/g, "")));
      } else {
        note("other", displayPath(path), source);
        emit(JSON.stringify(source));
      }
    } else emit("null");
  };

  if (used.length > 1) {
    note("documents", String(used.length));
    emit("[");
    used.forEach((d, i) => {
      if (i) emit(",");
      if (pretty) emit("\n", indent);
      remember([i], d.commentBefore, d.comment);
      write(d, d.contents, [i], 1, new Set());
    });
    emit(pretty ? "\n]" : "]");
  } else if (used[0]) {
    const d = used[0];
    if (d.commentBefore) memo.top = d.commentBefore;
    if (d.comment) memo.bottom = d.comment;
    write(d, d.contents, [], 0, new Set());
  }
  if (aliases) note("aliases", String(aliases));
  if (memo.comments.size || memo.top || memo.bottom) note("comments");
  for (const [code, count] of noteCounts) if (count > NOTES_PER_KIND) notes.push({ code: "more", args: [String(count - NOTES_PER_KIND), code] });
  if (pretty) emit("\n");
  return { bytes: w.bytes(), notes, memo };
}

export type { ParsedNode };
