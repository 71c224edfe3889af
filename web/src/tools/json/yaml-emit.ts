// Writes a parsed JSON document as block-style YAML, straight from its tree: fast enough
// for documents of many megabytes, numbers copied as written (every JSON number is a
// YAML 1.2 number as it stands), strings plain only where no YAML reader (1.1 or 1.2)
// could take them for something else. Comments remembered from an earlier conversion
// from YAML go back to the same paths.
import { orderedChildren } from "./json-format";
import { decodeJsonString, KIND, type Tree } from "./tree";
import { ByteWriter, decodeUtf8, type BufferPool } from "./utf8";
import type { YamlMemo } from "./yaml-read";

const UNSAFE_CHARS = /[\u0000-\u001f\u007f-\u009f\ufeff\u2028\u2029\ud800-\udfff]/;
const INDICATOR_FIRST = /^[-?:,[\]{}#&*!|>'"%@`]/;
const SPECIAL_WORD = /^(?:~|null|true|false|yes|no|on|off|y|n|<<|=)$/i;
const NUMBER_LIKE = /^[-+]?(?:\.?[0-9]|\.(?:inf|nan)$)/i;

/** Whether `s` can be written without quotes and read back as the same string. */
export function plainSafe(s: string): boolean {
  if (s === "" || s.length > 200) return false;
  if (/^\s|\s$/.test(s) || UNSAFE_CHARS.test(s)) return false;
  if (INDICATOR_FIRST.test(s) || SPECIAL_WORD.test(s) || NUMBER_LIKE.test(s)) return false;
  if (s.includes(": ") || s.includes(" #") || s.endsWith(":")) return false;
  if (s.startsWith("---") || s.startsWith("...")) return false;
  return true;
}

const ESCAPES: Record<string, string> = { '"': '\\"', "\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r", "\b": "\\b", "\f": "\\f", "\0": "\\0" };
const NEEDS_ESCAPE = /["\\\u0000-\u001f\u007f-\u009f\ufeff\u2028\u2029\ud800-\udfff]/;

/** A YAML double-quoted scalar. */
export function doubleQuoted(s: string): string {
  if (!NEEDS_ESCAPE.test(s)) return `"${s}"`;
  let out = '"';
  for (let i = 0; i < s.length; i++) {
    const ch = s[i]!;
    const c = s.charCodeAt(i);
    if (ESCAPES[ch]) out += ESCAPES[ch];
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && s.charCodeAt(i + 1) >= 0xdc00 && s.charCodeAt(i + 1) <= 0xdfff) out += ch + s[++i];
    else if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c === 0xfeff || c === 0x2028 || c === 0x2029 || (c >= 0xd800 && c <= 0xdfff)) out += "\\u" + c.toString(16).padStart(4, "0");
    else out += ch;
  }
  return out + '"';
}

// A multi-line text as a literal block, when it can be one exactly.
function literalBlock(s: string, pad: string): string | null {
  if (!s.includes("\n") || s.includes("\r") || UNSAFE_CHARS.test(s.replace(/[\n\t]/g, ""))) return null;
  if (/^[ \t\n]/.test(s)) return null;
  const body = s.replace(/\n+$/, "");
  const trailing = s.length - body.length;
  const chomp = trailing === 0 ? "-" : trailing === 1 ? "" : "+";
  const lines = (trailing > 1 ? s.slice(0, -1) : body).split("\n");
  if (lines.some((l) => /[ \t]$/.test(l) && l.trim() === "")) return null;
  return "|" + chomp + lines.map((l) => (l === "" ? "\n" : "\n" + pad + l)).join("");
}

export function jsonToYaml(source: string, tree: Tree, indentWidth: number, sortKeys = false, memo: YamlMemo | null = null, onProgress?: (done: number) => void): string {
  return decodeUtf8(jsonToYamlBytes(source, tree, indentWidth, sortKeys, memo, onProgress));
}

/** The YAML text as UTF-8, written straight into one buffer. */
export function jsonToYamlBytes(
  source: string,
  tree: Tree,
  indentWidth: number,
  sortKeys = false,
  memo: YamlMemo | null = null,
  onProgress?: (done: number) => void,
  pool?: BufferPool,
): Uint8Array {
  const w = new ByteWriter(source.length + (source.length >> 1) + 16, pool);
  if (tree.count === 0) return w.bytes();
  const ind = " ".repeat(indentWidth);
  const comments = memo && memo.comments.size ? memo.comments : null;
  let written = 0;

  const comment = (path: (string | number)[] | null) => (path && comments ? comments.get(JSON.stringify(path)) : undefined);
  const commentLines = (text: string | undefined, pad: string) => {
    // An empty line of a comment block is a blank line in the source.
    if (text) for (const line of text.split("\n")) w.text(line === "" ? "\n" : pad + "#" + line + "\n");
  };
  const key = (c: number) => {
    const k = decodeJsonString(source.slice(tree.keyStart[c]!, tree.keyEnd[c]!));
    return { text: k, yaml: plainSafe(k) ? k : doubleQuoted(k) };
  };
  const scalar = (i: number, pad: string): string => {
    const raw = source.slice(tree.start[i]!, tree.end[i]!);
    if (tree.kind[i] !== KIND.string) return raw;
    const s = decodeJsonString(raw);
    if (plainSafe(s)) return s;
    return literalBlock(s, pad) ?? doubleQuoted(s);
  };
  const progress = () => {
    if (++written % 65536 === 0) onProgress?.(written / tree.count);
  };

  // Writes the value of node i after "key:" or "-" (the text on that line so far is
  // `lead`, whose members or items go at `pad`).
  const value = (i: number, pad: string, path: (string | number)[] | null, lead: string, compact: boolean) => {
    progress();
    const k = tree.kind[i];
    const after = comment(path)?.after;
    if ((k === KIND.object || k === KIND.array) && tree.children[i]! > 0) {
      if (compact) members(i, pad, path, lead + " ");
      else {
        w.text(lead + (after ? " #" + after.split("\n")[0] : "") + "\n");
        members(i, pad, path, null);
      }
      return;
    }
    const text = k === KIND.object ? "{}" : k === KIND.array ? "[]" : scalar(i, pad);
    w.text(lead + (lead ? " " : "") + text + (after ? " #" + after.split("\n")[0] : "") + "\n");
  };

  // The members or items of container i at `pad`; the first one goes on the line begun
  // by `first` when given (a list item's "- ").
  const members = (i: number, pad: string, path: (string | number)[] | null, first: string | null) => {
    const array = tree.kind[i] === KIND.array;
    const kids = orderedChildren(tree, source, i, sortKeys);
    const start = comment(path)?.start;
    if (start && first === null) commentLines(start, pad);
    kids.forEach((c, n) => {
      const lead = n === 0 && first !== null ? first : pad;
      if (array) {
        const p = path ? [...path, n] : null;
        commentLines(comment(p)?.before, pad);
        const nested = tree.kind[c] === KIND.object || tree.kind[c] === KIND.array;
        value(c, pad + "  ", p, lead + "-", nested && tree.children[c]! > 0);
        return;
      }
      const { text, yaml } = key(c);
      const p = path ? [...path, text] : null;
      commentLines(comment(p)?.before, pad);
      const head = yaml.length > 1000 ? `${lead}? ${yaml}\n${pad}:` : `${lead}${yaml}:`;
      value(c, pad + ind, p, head, false);
    });
  };

  const document = (i: number, path: (string | number)[] | null) => {
    if ((tree.kind[i] === KIND.object || tree.kind[i] === KIND.array) && tree.children[i]! > 0) members(i, "", path, null);
    else value(i, ind, path, "", false);
  };

  commentLines(memo?.top, "");
  if (memo?.top) w.text("\n");
  if (memo?.documents && tree.kind[0] === KIND.array && tree.children[0]! > 1) {
    const kids = orderedChildren(tree, source, 0, false);
    kids.forEach((c, n) => {
      if (n) w.text("---\n");
      commentLines(comment([n])?.before, "");
      document(c, comments ? [n] : null);
    });
  } else document(0, comments ? [] : null);
  if (memo?.bottom) {
    w.text("\n");
    commentLines(memo.bottom, "");
  }
  return w.bytes();
}
