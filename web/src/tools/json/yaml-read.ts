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
import { KIND, TreeBuilder, type Tree } from "./tree";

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
 * entry per document. Aliases are leaves that show what they point to.
 */
export function analyseYaml(text: string): YamlAnalysis {
  const docs = parseYamlDocs(text);
  const error = firstYamlError(text, docs);
  if (error) return { tree: null, error, warnings: [], documents: docs.length };
  const real = docs.filter((d) => d.contents !== null || docs.length === 1);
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

/** YAML written again with `indent` spaces, comments and anchors kept; errors throw. */
export function formatYaml(text: string, indent: number, sortKeys: boolean): string {
  const docs = parseYamlDocs(text);
  const error = firstYamlError(text, docs);
  if (error) throw error;
  return docs
    .map((d) => {
      keepNumberTexts(text, d);
      if (sortKeys) sortMapKeys(d, text);
      try {
        return d.toString({ indent, lineWidth: 0, minContentWidth: 0 });
      } catch (e) {
        // Sorting can put an alias before its anchor, which YAML does not allow.
        if (sortKeys && /alias/i.test(String(e))) throw problem(text, "yaml:sort-alias", 0, 0);
        throw e;
      }
    })
    .join("");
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

/** The documents as JSON text (several become a list); errors throw the first problem. */
export function yamlToJson(text: string, indent: string): YamlToJson {
  const docs = parseYamlDocs(text);
  const error = firstYamlError(text, docs);
  if (error) throw error;
  const used = docs.filter((d) => d.contents !== null || docs.length === 1);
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
  const parts: string[] = [];
  let aliases = 0;

  const write = (doc: Document.Parsed, node: unknown, path: (string | number)[], level: number, active: Set<unknown>): void => {
    if (isAlias(node)) {
      const target = node.resolve(doc);
      aliases++;
      if (active.has(target)) throw problem(text, "yaml:circular-alias", node.range?.[0] ?? 0, node.range?.[1] ?? 1, [node.source]);
      write(doc, target, path, level, active);
      return;
    }
    const n = node as YamlNode | null;
    const tag = n?.tag;
    if (tag && !/^tag:yaml\.org,2002:/.test(tag)) note("tag", displayPath(path), tag);
    if (n && !isScalar(n)) remember(path, null, n.comment, n.commentBefore);
    if (isMap(node)) {
      active.add(node);
      // Merge keys ("<<") bring in the members of other mappings that this one lacks.
      const own = new Set(node.items.filter((p) => !(isScalar(p.key) && typeof p.key.value === "symbol")).map((p) => keyLabel(text, p.key)));
      const entries: { key: string; value: unknown; keyNode: unknown; merged: boolean }[] = [];
      const mergedKeys = new Set<string>();
      for (const pair of node.items) {
        if (isScalar(pair.key) && typeof pair.key.value === "symbol") {
          const sources = isSeq(pair.value) ? pair.value.items : [pair.value];
          for (const src of sources) {
            const m = isAlias(src) ? src.resolve(doc) : src;
            if (!isMap(m)) continue;
            for (const p of m.items) {
              const k = keyLabel(text, p.key);
              if (own.has(k) || mergedKeys.has(k)) continue;
              mergedKeys.add(k);
              entries.push({ key: k, value: p.value, keyNode: p.key, merged: true });
            }
          }
          note("merge", displayPath(path));
          continue;
        }
        entries.push({ key: keyLabel(text, pair.key), value: pair.value, keyNode: pair.key, merged: false });
      }
      if (entries.length === 0) parts.push("{}");
      else {
        parts.push("{");
        const seen = new Set<string>();
        entries.forEach((e, i) => {
          const k = e.keyNode;
          if (!(isScalar(k) && typeof k.value === "string")) {
            const kind = isScalar(k) ? (k.value instanceof Date ? "date" : typeof k.value) : isAlias(k) ? "alias" : "collection";
            if (k !== null && k !== undefined) note("key", displayPath([...path, e.key]), kind);
          }
          if (seen.has(e.key)) note("duplicate", displayPath([...path, e.key]));
          seen.add(e.key);
          if (!e.merged && isScalar(k)) remember([...path, e.key], k.commentBefore, null);
          if (i) parts.push(",");
          if (pretty) parts.push("\n", indent.repeat(level + 1));
          parts.push(JSON.stringify(e.key), pretty ? ": " : ":");
          write(doc, e.value, [...path, e.key], level + 1, active);
        });
        parts.push(pretty ? "\n" + indent.repeat(level) + "}" : "}");
      }
      active.delete(node);
    } else if (isSeq(node)) {
      active.add(node);
      if (node.tag === "tag:yaml.org,2002:omap" || node.tag === "tag:yaml.org,2002:pairs") note("omap", displayPath(path));
      if (node.items.length === 0) parts.push("[]");
      else {
        parts.push("[");
        node.items.forEach((item, i) => {
          if (i) parts.push(",");
          if (pretty) parts.push("\n", indent.repeat(level + 1));
          write(doc, isPair(item) ? item.value : item, [...path, i], level + 1, active);
        });
        parts.push(pretty ? "\n" + indent.repeat(level) + "]" : "]");
      }
      active.delete(node);
    } else if (isScalar(node)) {
      remember(path, node.commentBefore, node.comment);
      const v = node.value;
      const source = scalarText(text, node);
      if (typeof v === "string") parts.push(JSON.stringify(v));
      else if (typeof v === "number" || typeof v === "bigint") {
        const num = jsonNumberText(source, v);
        if (num === null) {
          note("number", displayPath(path), source);
          parts.push(JSON.stringify(source));
        } else parts.push(num);
      } else if (typeof v === "boolean") parts.push(v ? "true" : "false");
      else if (v === null || v === undefined) parts.push("null");
      else if (v instanceof Date) {
        note("date", displayPath(path), source);
        parts.push(JSON.stringify(source));
      } else if (v instanceof Uint8Array) {
        note("binary", displayPath(path), String(v.length));
        parts.push(JSON.stringify(source.replace(/\s+/g, "")));
      } else {
        note("other", displayPath(path), source);
        parts.push(JSON.stringify(source));
      }
    } else parts.push("null");
  };

  if (used.length > 1) {
    note("documents", String(used.length));
    parts.push("[");
    used.forEach((d, i) => {
      if (i) parts.push(",");
      if (pretty) parts.push("\n", indent);
      remember([i], d.commentBefore, d.comment);
      write(d, d.contents, [i], 1, new Set());
    });
    parts.push(pretty ? "\n]" : "]");
  } else if (used[0]) {
    const d = used[0];
    if (d.commentBefore) memo.top = d.commentBefore;
    if (d.comment) memo.bottom = d.comment;
    write(d, d.contents, [], 0, new Set());
  }
  if (aliases) note("aliases", String(aliases));
  if (memo.comments.size || memo.top || memo.bottom) note("comments");
  for (const [code, count] of noteCounts) if (count > NOTES_PER_KIND) notes.push({ code: "more", args: [String(count - NOTES_PER_KIND), code] });
  if (pretty) parts.push("\n");
  return { text: parts.join(""), notes, memo };
}

export type { ParsedNode };
