// Markdown to HTML for the preview: CommonMark with tables, strikethrough and bare links
// (markdown-it). Raw HTML in a document is allowed here and cleaned by the preview with
// DOMPurify before it enters the page. Images keep their link in data-src: the preview
// loads local files through the shell and shows them as blob URLs, since the window may
// not fetch file paths itself.
//
// The preview draws a long document only near what is on screen, so the document is
// rendered as a list of blocks (its top-level elements) with the source lines each one
// came from. This module is pure: the worker runs it for long documents, the page for
// short ones.
import MarkdownIt from "markdown-it";
import type { Token } from "markdown-it";
import { countWords } from "./paths";

const md = new MarkdownIt({ html: true, linkify: true, typographer: false });

md.renderer.rules.image = (tokens, idx, options, _env, self) => {
  const token = tokens[idx]!;
  const src = token.attrGet("src") ?? "";
  token.attrs = (token.attrs ?? []).filter(([name]) => name !== "src");
  token.attrSet("data-src", src);
  token.attrSet("alt", self.renderInlineAsText(token.children ?? [], options, _env));
  return self.renderToken(tokens, idx, options);
};

/** A heading's anchor, as links inside a document write it ("#安装-步骤"). */
export function slug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, "")
    .replace(/\s+/g, "-");
}

// Headings get ids, so that "#part" links move the preview to them. The parser marks each
// heading with its slug; the ids, numbered where a slug repeats ("use", "use-1"), are
// written when the blocks are put together, so that a part of the document can be
// rendered again without the headings before it.
const ID_MARK = "\u0001";
const ID_MARKS = /\u0001([^\u0001]*)\u0001/g;
md.core.ruler.push("heading_ids", (state) => {
  const tokens = state.tokens;
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i]!.type !== "heading_open") continue;
    tokens[i]!.attrSet("id", ID_MARK + (slug(tokens[i + 1]?.content ?? "") || "section") + ID_MARK);
  }
});

/** Writes the heading ids of `html`, counting slugs in `seen`; `found` gets each id. */
function headingIds(html: string, seen: Map<string, number>, found?: (id: string) => void): string {
  if (!html.includes(ID_MARK)) return html;
  return html.replace(ID_MARKS, (_, base: string) => {
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    const id = n ? `${base}-${n}` : base;
    found?.(id);
    return id;
  });
}

/** The document as HTML, not yet cleaned. */
export function renderMarkdown(text: string): string {
  return headingIds(md.render(text), new Map());
}

/** A rendered document, block by block. */
export interface RenderedDoc {
  /** Each block's HTML (not yet cleaned); together they are the whole document's. */
  blocks: string[];
  /** The length of all blocks' HTML together. */
  htmlLength: number;
  /** The first source line (0-based) of each block. */
  starts: Uint32Array;
  /** The line after the last source line of each block. */
  stops: Uint32Array;
  /** The document's line count. */
  lineCount: number;
  /** Each heading id, and in `anchorBlocks` the block that holds it. */
  anchors: string[];
  anchorBlocks: Uint32Array;
  /** The document's length in UTF-16 units and its word count (paths.countWords). */
  chars: number;
  words: number;
}

/** The whole document's HTML. */
export function documentHtml(doc: RenderedDoc): string {
  return doc.blocks.join("");
}

const VOID_TAGS = new Set(["area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr"]);

/**
 * How many elements a piece of raw HTML leaves open (negative: closes more than it
 * opens). "<details><summary>x</summary>" leaves one open.
 */
export function openElements(html: string): number {
  let depth = 0;
  for (const m of html.matchAll(/<(\/?)([a-zA-Z][a-zA-Z0-9-]*)\b[^>]*?(\/?)>/g)) {
    if (VOID_TAGS.has(m[2]!.toLowerCase()) || m[3]) continue;
    depth += m[1] ? -1 : 1;
  }
  return depth;
}

// A raw-HTML element left open (say <details> around some paragraphs) takes the blocks up
// to its end into its own block, so that they nest as in the whole document; an element
// that is never closed stops taking them at this size.
const MAX_MERGED_HTML = 256 * 1024;

/** A top-level element of the document: its HTML (heading ids still marked) and source lines. */
interface RawBlock {
  html: string;
  start: number;
  stop: number;
  /** Elements its raw HTML leaves open (see openElements); 0 for Markdown. */
  opens: number;
}

/** Parses `text`, which begins at source line `firstLine`, into its top-level elements. */
type Env = Record<string, unknown>;

function parseBlocks(text: string, firstLine: number, env: Env): RawBlock[] {
  const tokens = md.parse(text, env);
  const { renderer, options } = md;
  const rules = renderer.rules as Record<string, ((...args: unknown[]) => string) | undefined>;
  // The whole token list is rendered in one go, as markdown-it's own render() does (a
  // token's HTML may look at its neighbours), noting where each top-level element ends.
  let html = "";
  const cuts: number[] = [];
  const blocks: RawBlock[] = [];
  let blockFirst = 0;
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i]!;
    const type = token.type;
    if (type === "inline") html += renderer.renderInline(token.children ?? [], options, env);
    else {
      const rule = rules[type];
      html += rule ? rule(tokens, i, options, env, renderer) : renderer.renderToken(tokens, i, options);
    }
    if (token.level !== 0 || token.nesting === 1) continue;
    // Tokens blockFirst..i are one top-level element.
    const map = blockLines(tokens, blockFirst, i);
    const start = map ? map[0] + firstLine : (blocks[blocks.length - 1]?.stop ?? firstLine);
    const first = tokens[blockFirst]!;
    blocks.push({ html: "", start, stop: map ? map[1] + firstLine : start, opens: first.type === "html_block" ? openElements(first.content) : 0 });
    cuts.push(html.length);
    blockFirst = i + 1;
  }
  for (let i = 0; i < blocks.length; i++) blocks[i]!.html = html.slice(i > 0 ? cuts[i - 1] : 0, cuts[i]);
  return blocks;
}

/** Puts the top-level elements together: raw HTML left open takes the following ones in, heading ids are written. */
function assemble(blocks: readonly RawBlock[], text: string, lines: number): RenderedDoc {
  const parts: string[] = [];
  const starts: number[] = [];
  const stops: number[] = [];
  const anchors: string[] = [];
  const anchorBlocks: number[] = [];
  const seen = new Map<string, number>();
  let size = 0;
  // Elements the current block's raw HTML left open, and the block's size so far.
  let open = 0;
  let merged = 0;
  for (const b of blocks) {
    const last = parts.length - 1;
    const joins = open > 0 && last >= 0 && merged < MAX_MERGED_HTML;
    const unit = joins ? last : last + 1;
    const html = headingIds(b.html, seen, (id) => {
      anchors.push(id);
      anchorBlocks.push(unit);
    });
    size += html.length;
    if (joins) {
      parts[last] += html;
      merged += html.length;
      stops[last] = Math.max(stops[last]!, b.stop);
    } else {
      parts.push(html);
      starts.push(b.start);
      stops.push(b.stop);
      merged = html.length;
      open = 0;
    }
    open = Math.max(0, open + b.opens);
  }
  return {
    blocks: parts,
    htmlLength: size,
    starts: Uint32Array.from(starts),
    stops: Uint32Array.from(stops),
    lineCount: lines,
    anchors,
    anchorBlocks: Uint32Array.from(anchorBlocks),
    chars: text.length,
    words: countWords(text),
  };
}

/** Renders `text` as blocks: each top-level element with the source lines it came from. */
export function renderBlocks(text: string): RenderedDoc {
  return assemble(parseBlocks(text, 0, {}), text, lineStarts(text).length);
}

// A link reference definition ("[label]: target", also inside a quote or across lines)
// may hold in one text and not in the next, and links anywhere depend on it: a part to be
// parsed again that might hold one ("]:"), before or after the change, makes the whole
// document parsed again.
const DEFINITION = "]:";

/**
 * Renders the texts of one document as it is being edited: a text is compared with the
 * one before, and only the top-level elements around the change are parsed again (from
 * the element before the change, until the elements after it come out as they were).
 * The result is always what renderBlocks would give.
 */
export class DocumentRenderer {
  private last: { text: string; starts: Uint32Array; blocks: RawBlock[]; env: Env; doc: RenderedDoc } | null = null;

  /**
   * `changed`, when the caller knows it: the text before differs from `text` only after
   * its first `head` and before its last `tail` UTF-16 units (the two need not be the
   * longest such; the text before is then not compared with this one).
   */
  render(text: string, changed?: { head: number; tail: number }): RenderedDoc {
    const last = this.last;
    if (last && last.text === text) return last.doc;
    const starts = lineStarts(text);
    // The parser's environment holds the link references, which a partial parse keeps.
    let env = last?.env ?? {};
    let blocks = last ? this.reparse(last, text, starts, changed) : null;
    if (!blocks) {
      env = {};
      blocks = parseBlocks(text, 0, env);
    }
    const doc = assemble(blocks, text, starts.length);
    this.last = { text, starts, blocks, env, doc };
    return doc;
  }

  /** The blocks of `text` from those of the text before, or null when all of it is to be parsed. */
  private reparse(last: NonNullable<DocumentRenderer["last"]>, text: string, starts: Uint32Array, changed?: { head: number; tail: number }): RawBlock[] | null {
    const before = last.text;
    const min = Math.min(before.length, text.length);
    let head = 0;
    let tail = 0;
    if (changed) {
      head = Math.min(changed.head, min);
      tail = Math.min(changed.tail, min - head);
    } else {
      while (head < min && before.charCodeAt(head) === text.charCodeAt(head)) head++;
      while (tail < min - head && before.charCodeAt(before.length - 1 - tail) === text.charCodeAt(text.length - 1 - tail)) tail++;
    }
    const delta = starts.length - last.starts.length;
    // The changed lines, before and now.
    const firstLine = lineAt(last.starts, head);
    const endBefore = lineAt(last.starts, before.length - tail);

    const blocks = last.blocks;
    // From the element before the one holding the change: a change can join it to the next.
    const from = Math.max(0, blockAt(blocks, firstLine) - 1);
    const fromLine = from === 0 ? 0 : blocks[from]!.start;
    // The first element after the change.
    const after = blockAt(blocks, endBefore) + 1;
    const shifted = (b: RawBlock): RawBlock => (delta === 0 ? b : { ...b, start: b.start + delta, stop: b.stop + delta });
    const same = (a: RawBlock | undefined, b: RawBlock | undefined) =>
      a !== undefined && b !== undefined && a.html === b.html && a.start === b.start + delta && a.stop === b.stop + delta && a.opens === b.opens;
    for (let more = 3; ; more *= 4) {
      const end = after + more;
      if (end >= blocks.length || more > 4096) {
        // To the end of the document.
        if (more > 4096 && end < blocks.length) return null;
        const part = text.slice(starts[fromLine]);
        if (part.includes(DEFINITION) || before.indexOf(DEFINITION, last.starts[fromLine]) >= 0) return null;
        return [...blocks.slice(0, from), ...parseBlocks(part, fromLine, { ...last.env })];
      }
      // Parse up to the end of the element end - 1; the last two elements must come out as before.
      const stopBefore = blocks[end - 1]!.stop;
      const stopLine = stopBefore + delta;
      const part = text.slice(starts[fromLine], stopLine < starts.length ? starts[stopLine] : text.length);
      const partBefore = before.slice(last.starts[fromLine], stopBefore < last.starts.length ? last.starts[stopBefore] : before.length);
      if (part.includes(DEFINITION) || partBefore.includes(DEFINITION)) return null;
      const parsed = parseBlocks(part, fromLine, { ...last.env });
      if (same(parsed[parsed.length - 1], blocks[end - 1]) && same(parsed[parsed.length - 2], blocks[end - 2])) {
        const rest = blocks.slice(end);
        return [...blocks.slice(0, from), ...parsed, ...(delta === 0 ? rest : rest.map(shifted))];
      }
    }
  }
}

/** Where each line of `text` begins. */
function lineStarts(text: string): Uint32Array {
  const out: number[] = [0];
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) out.push(i + 1);
  return Uint32Array.from(out);
}

/** The line holding offset `at`. */
function lineAt(starts: Uint32Array, at: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid]! <= at) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The last block that begins at or before `line` (-1: none). */
function blockAt(blocks: readonly RawBlock[], line: number): number {
  let lo = 0;
  let hi = blocks.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (blocks[mid]!.start <= line) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

function blockLines(tokens: Token[], from: number, to: number): [number, number] | null {
  for (let i = from; i <= to; i++) {
    const map = tokens[i]!.map;
    if (map) return [map[0], map[1]];
  }
  return null;
}

/** Block i's HTML. */
export function blockHtml(doc: RenderedDoc, i: number): string {
  return doc.blocks[i] ?? "";
}

/**
 * The block that shows source line `line` (0-based), and how far into it the line is
 * (0 at its first line, 1 past its last). Lines before the first block belong to it, blank
 * lines after a block to the end of that block.
 */
export function blockAtLine(doc: RenderedDoc, line: number): { block: number; fraction: number } {
  const n = doc.starts.length;
  if (n === 0) return { block: -1, fraction: 0 };
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (doc.starts[mid]! <= line) lo = mid;
    else hi = mid - 1;
  }
  const start = doc.starts[lo]!;
  const stop = doc.stops[lo]!;
  const fraction = line <= start ? 0 : line >= stop ? 1 : (line - start) / (stop - start);
  return { block: lo, fraction };
}

/** The source line (0-based, fractional) at `fraction` of block i: the inverse of blockAtLine. */
export function lineInBlock(doc: RenderedDoc, block: number, fraction: number): number {
  const start = doc.starts[block] ?? 0;
  const stop = doc.stops[block] ?? start;
  return start + (stop - start) * Math.min(1, Math.max(0, fraction));
}
