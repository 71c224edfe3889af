// The work the page asks for, as pure functions of the text: the same code runs in the
// worker for big documents and in the page for small ones.
import { formatJsonBytes } from "./json-format";
import { checkJson, parseJson } from "./json-parse";
import type { Problem } from "./problems";
import { KIND, treeBuffers, treeStats, type Stats, type Tree } from "./tree";
import { utf8Length } from "../../bridge/utf8";
import { decodeUtf8, encodeUtf8, sameBytes, type BufferPool } from "./utf8";
import { jsonToYamlBytes } from "./yaml-emit";
import { analyseYaml, formatYaml, yamlToJsonBytes, type Note, type YamlMemo } from "./yaml-read";

export type Syntax = "json" | "yaml";
export type Indent = "2" | "4" | "tab";

/**
 * A first guess from the text's start: JSON when it starts like JSON, YAML otherwise.
 * The check then settles it (see `analyse` with "auto").
 */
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
  /** The language the text was read in (the detected one when asked for "auto"). */
  syntax: Syntax;
  /**
   * Detection read the text as YAML, a lone scalar, although it is no JSON: where the
   * JSON reader stopped, for a text that was perhaps meant as JSON.
   */
  notJson?: Problem;
  /** The text's size in UTF-8. */
  bytes: number;
  tree: Tree | null;
  error: Problem | null;
  warnings: Problem[];
  stats: Stats | null;
  documents: number;
}

/**
 * A document's text: a string, or its UTF-8 bytes (how big ones reach the worker). A job
 * given bytes answers with bytes.
 */
export type Input = string | Uint8Array;

/**
 * `twin`: a worker that writes a new text's bytes also gives a copy of them (`twin` of
 * the result), written on its own thread, for checking the text in another worker while
 * the page reads the first.
 */
export type Job =
  | { op: "analyse"; text: Input; syntax: Syntax | "auto" }
  | { op: "format"; text: Input; syntax: Syntax; indent: Indent; minify: boolean; sortKeys: boolean; twin?: true; checked?: true }
  | { op: "convert"; text: Input; from: Syntax; indent: Indent; memo: YamlMemo | null; twin?: true };

/**
 * `same` is there, and true, when a new text equals the one it came from. `analysis`: a
 * format job `checked` that kept the keys' order of valid JSON gives the new text's check
 * with it, its tree the source's with positions moved to the new text, instead of the
 * new text being read again (not when there were duplicate keys, whose warnings point
 * into the text).
 */
export type JobResult =
  | { op: "analyse"; analysis: Analysis }
  | { op: "format"; text: Input; same?: true; twin?: Uint8Array; analysis?: Analysis }
  | { op: "convert"; text: Input; notes: Note[]; memo: YamlMemo | null; twin?: Uint8Array }
  | { op: "failed"; error: Problem };

const indentText = (i: Indent) => (i === "tab" ? "\t" : i === "4" ? "    " : "  ");

/**
 * Checks the text in `syntax`. "auto" reads it as JSON, and as YAML when it is no JSON,
 * does not open with a bracket, and is valid YAML (a document converted to YAML may well
 * begin like JSON, with a quoted key); otherwise the error shown is that of the language
 * it looks like.
 */
export function analyse(input: Input, syntax: Syntax | "auto", onProgress?: (done: number) => void, pool?: BufferPool): Analysis {
  const text = typeof input === "string" ? input : decodeUtf8(input);
  const bytes = typeof input === "string" ? utf8Length(text) : input.length;
  const asYaml = (): Analysis => {
    const r = analyseYaml(text, pool);
    return { syntax: "yaml", bytes, tree: r.tree, error: r.error, warnings: r.warnings, stats: r.tree ? treeStats(r.tree) : null, documents: r.documents };
  };
  if (syntax === "yaml") return asYaml();
  const r = parseJson(text, syntax === "auto" ? (d) => onProgress?.(d / 2) : onProgress, pool);
  const json: Analysis = { syntax: "json", bytes, tree: r.tree, error: r.error, warnings: r.duplicates, stats: r.tree ? treeStats(r.tree) : null, documents: r.tree ? 1 : 0 };
  // A text opened with a bracket is meant as JSON: YAML's flow style would accept a
  // trailing comma or a single quote that JSON does not, and the user should see it.
  if (syntax === "json" || !r.error || /^[\s\ufeff]*[[{]/.test(text.slice(0, 4096))) return json;
  const yaml = asYaml();
  onProgress?.(1);
  if (!yaml.error) {
    const scalar = yaml.tree !== null && yaml.tree.kind[0] !== KIND.object && yaml.tree.kind[0] !== KIND.array;
    return scalar ? { ...yaml, notJson: r.error } : yaml;
  }
  return detectSyntax(text) === "json" ? json : yaml;
}

/** A tree that is no longer needed gives its arrays to the pool. */
function recycle(tree: Tree, pool: BufferPool | undefined): void {
  if (pool) for (const b of treeBuffers(tree)) pool.put(b);
}

function isProblem(e: unknown): e is Problem {
  return typeof e === "object" && e !== null && "code" in e && "from" in e;
}

/** `pool` has buffers to write a new text into (the worker's, handed over by the page). */
export function runJob(job: Job, onProgress?: (done: number) => void, pool?: BufferPool): JobResult {
  try {
    if (job.op === "analyse") return { op: "analyse", analysis: analyse(job.text, job.syntax, onProgress, pool) };
    const input = job.text;
    const text = typeof input === "string" ? input : decodeUtf8(input);
    // The output in the input's form: a string for a string, bytes for bytes.
    const out = (s: string): Input => (typeof input === "string" ? s : encodeUtf8(s));
    const outBytes = (b: Uint8Array): Input => (typeof input === "string" ? decodeUtf8(b) : b);
    if (job.op === "format") {
      let result: Input;
      let placed: Tree | null = null;
      let analysis: Analysis | null = null;
      if (job.syntax === "yaml") result = out(formatYaml(text, job.indent === "4" ? 4 : 2, job.sortKeys));
      else {
        const options = { indent: job.minify ? "" : indentText(job.indent), sortKeys: job.sortKeys };
        let tree: Tree | null = null;
        if (job.sortKeys) {
          const r = parseJson(text, (d) => onProgress?.(d / 2), pool);
          if (r.error) return { op: "failed", error: r.error };
          if (!r.tree) return { op: "format", text: input, same: true };
          tree = r.tree;
        } else if (job.checked) {
          // The tree, its positions moved as the text is written, is the new text's check.
          const r = parseJson(text, (d) => onProgress?.(d / 2), pool);
          if (r.error) return { op: "failed", error: r.error };
          if (!r.tree) return { op: "format", text: input, same: true };
          if (r.duplicates.length) recycle(r.tree, pool);
          else placed = r.tree;
        } else {
          // Keys in their order need no tree: the text is only checked, then written again.
          const r = checkJson(text, (d) => onProgress?.(d / 2));
          if (r.error) return { op: "failed", error: r.error };
          if (r.empty) return { op: "format", text: input, same: true };
        }
        const written = formatJsonBytes(text, tree ?? placed, { ...options, place: placed !== null }, (d) => onProgress?.(0.5 + d / 2), pool);
        result = outBytes(written);
        if (tree) recycle(tree, pool);
        if (placed) {
          const stats = treeStats(placed);
          analysis = { syntax: "json", bytes: written.length, tree: placed, error: null, warnings: [], stats, documents: 1 };
        }
      }
      const same = typeof input === "string" ? result === input : sameBytes(result as Uint8Array, input);
      if (same && placed) recycle(placed, pool);
      if (same) return { op: "format", text: result, same: true };
      return analysis ? { op: "format", text: result, analysis } : { op: "format", text: result };
    }
    if (job.from === "yaml") {
      const r = yamlToJsonBytes(text, indentText(job.indent), pool);
      return { op: "convert", text: outBytes(r.bytes), notes: r.notes, memo: r.memo };
    }
    const r = parseJson(text, (d) => onProgress?.(d / 2), pool);
    if (r.error) return { op: "failed", error: r.error };
    if (!r.tree) return { op: "convert", text: out(""), notes: [], memo: null };
    const yaml = jsonToYamlBytes(text, r.tree, job.indent === "4" ? 4 : 2, false, job.memo, (d) => onProgress?.(0.5 + d / 2), pool);
    recycle(r.tree, pool);
    return { op: "convert", text: outBytes(yaml), notes: [], memo: null };
  } catch (e) {
    if (isProblem(e)) return { op: "failed", error: e };
    // Only running out of stack means too deep; other range errors are faults to report.
    if (e instanceof RangeError && /call stack/i.test(e.message)) return { op: "failed", error: { code: "too-deep", args: [], from: 0, to: 0, line: 1, col: 1 } };
    throw e;
  }
}
