// The work the page asks for, as pure functions of the text: the same code runs in the
// worker for big documents and in the page for small ones.
import { formatJson } from "./json-format";
import { parseJson } from "./json-parse";
import type { Problem } from "./problems";
import { treeStats, type Stats, type Tree } from "./tree";
import { jsonToYaml } from "./yaml-emit";
import { analyseYaml, formatYaml, yamlToJson, type Note, type YamlMemo } from "./yaml-read";

export type Syntax = "json" | "yaml";
export type Indent = "2" | "4" | "tab";

/** JSON when the text starts like JSON, YAML otherwise. */
export function detectSyntax(text: string): Syntax {
  const head = text.slice(0, 4096);
  const m = /^[\s\ufeff]*(\S)/.exec(head);
  if (!m) return "json";
  const c = m[1]!;
  if (c === "{" || c === "[" || c === '"') return "json";
  // A lone JSON scalar is JSON too; anything else that begins with a letter is YAML.
  const trimmed = head.trim();
  if (trimmed.length < 64 && /^(?:-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)$/.test(trimmed)) return "json";
  return "yaml";
}

export interface Analysis {
  syntax: Syntax;
  /** The text's size in UTF-8. */
  bytes: number;
  tree: Tree | null;
  error: Problem | null;
  warnings: Problem[];
  stats: Stats | null;
  documents: number;
}

export type Job =
  | { op: "analyse"; text: string; syntax: Syntax }
  | { op: "format"; text: string; syntax: Syntax; indent: Indent; minify: boolean; sortKeys: boolean }
  | { op: "convert"; text: string; from: Syntax; indent: Indent; memo: YamlMemo | null };

export type JobResult =
  | { op: "analyse"; analysis: Analysis }
  | { op: "format"; text: string }
  | { op: "convert"; text: string; notes: Note[]; memo: YamlMemo | null }
  | { op: "failed"; error: Problem };

const indentText = (i: Indent) => (i === "tab" ? "\t" : i === "4" ? "    " : "  ");

/** The length of `text` in UTF-8 bytes. */
export function utf8Length(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff) {
      n += 2;
      i++;
    } else n += 2;
  }
  return n;
}

export function analyse(text: string, syntax: Syntax, onProgress?: (done: number) => void): Analysis {
  const bytes = utf8Length(text);
  if (syntax === "json") {
    const r = parseJson(text, onProgress);
    return { syntax, bytes, tree: r.tree, error: r.error, warnings: r.duplicates, stats: r.tree ? treeStats(r.tree) : null, documents: r.tree ? 1 : 0 };
  }
  const r = analyseYaml(text);
  return { syntax, bytes, tree: r.tree, error: r.error, warnings: r.warnings, stats: r.tree ? treeStats(r.tree) : null, documents: r.documents };
}

function isProblem(e: unknown): e is Problem {
  return typeof e === "object" && e !== null && "code" in e && "from" in e;
}

export function runJob(job: Job, onProgress?: (done: number) => void): JobResult {
  try {
    if (job.op === "analyse") return { op: "analyse", analysis: analyse(job.text, job.syntax, onProgress) };
    if (job.op === "format") {
      if (job.syntax === "yaml") return { op: "format", text: formatYaml(job.text, job.indent === "4" ? 4 : 2, job.sortKeys) };
      const r = parseJson(job.text, (d) => onProgress?.(d / 2));
      if (r.error) return { op: "failed", error: r.error };
      if (!r.tree) return { op: "format", text: job.text };
      const indent = job.minify ? "" : indentText(job.indent);
      return { op: "format", text: formatJson(job.text, r.tree, { indent, sortKeys: job.sortKeys }, (d) => onProgress?.(0.5 + d / 2)) };
    }
    if (job.from === "yaml") {
      const r = yamlToJson(job.text, indentText(job.indent));
      return { op: "convert", text: r.text, notes: r.notes, memo: r.memo };
    }
    const r = parseJson(job.text, (d) => onProgress?.(d / 2));
    if (r.error) return { op: "failed", error: r.error };
    if (!r.tree) return { op: "convert", text: "", notes: [], memo: null };
    const text = jsonToYaml(job.text, r.tree, job.indent === "4" ? 4 : 2, false, job.memo, (d) => onProgress?.(0.5 + d / 2));
    return { op: "convert", text, notes: [], memo: null };
  } catch (e) {
    if (isProblem(e)) return { op: "failed", error: e };
    if (e instanceof RangeError) return { op: "failed", error: { code: "too-deep", args: [], from: 0, to: 0, line: 1, col: 1 } };
    throw e;
  }
}
