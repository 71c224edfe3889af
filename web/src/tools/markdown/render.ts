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

// Headings get ids, so that "#part" links move the preview to them.
md.core.ruler.push("heading_ids", (state) => {
  const seen = new Map<string, number>();
  const tokens = state.tokens;
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i]!.type !== "heading_open") continue;
    const base = slug(tokens[i + 1]?.content ?? "") || "section";
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    tokens[i]!.attrSet("id", n ? `${base}-${n}` : base);
  }
});

/** The document as HTML, not yet cleaned. */
export function renderMarkdown(text: string): string {
  return md.render(text);
}

/** A rendered document, block by block. */
export interface RenderedDoc {
  /** Every block's HTML, one after another (not yet cleaned). */
  html: string;
  /** Block i is html.slice(ends[i - 1] ?? 0, ends[i]). */
  ends: Uint32Array;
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

/** The typed arrays of a result, which a worker moves to the page instead of copying. */
export function renderedBuffers(doc: RenderedDoc): ArrayBuffer[] {
  return [doc.ends.buffer, doc.starts.buffer, doc.stops.buffer, doc.anchorBlocks.buffer] as ArrayBuffer[];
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

/** Renders `text` as blocks: each top-level element with the source lines it came from. */
export function renderBlocks(text: string): RenderedDoc {
  const env = {};
  const tokens = md.parse(text, env);
  const { renderer, options } = md;
  const rules = renderer.rules as Record<string, ((...args: unknown[]) => string) | undefined>;
  const ends: number[] = [];
  const starts: number[] = [];
  const stops: number[] = [];
  const anchors: string[] = [];
  const anchorBlocks: number[] = [];
  // The whole token list is rendered in one go, as markdown-it's own render() does (a
  // token's HTML may look at its neighbours), noting where each top-level element ends.
  let html = "";
  let blockFirst = 0;
  // Elements the current block's raw HTML left open, and where the block began in the HTML.
  let open = 0;
  let blockFrom = 0;
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i]!;
    const type = token.type;
    if (type === "inline") html += renderer.renderInline(token.children ?? [], options, env);
    else {
      const rule = rules[type];
      html += rule ? rule(tokens, i, options, env, renderer) : renderer.renderToken(tokens, i, options);
    }
    if (type === "heading_open") {
      const id = token.attrGet("id");
      if (id !== null && id !== "") {
        anchors.push(String(id));
        const joins = open > 0 && ends.length > 0 && html.length - blockFrom < MAX_MERGED_HTML;
        anchorBlocks.push(joins ? ends.length - 1 : ends.length);
      }
    }
    if (token.level !== 0 || token.nesting === 1) continue;
    // Tokens blockFirst..i are one top-level element.
    const map = blockLines(tokens, blockFirst, i);
    const last = ends.length - 1;
    if (open > 0 && last >= 0 && html.length - blockFrom < MAX_MERGED_HTML) {
      ends[last] = html.length;
      if (map) stops[last] = Math.max(stops[last]!, map[1]);
    } else {
      blockFrom = last >= 0 ? ends[last]! : 0;
      ends.push(html.length);
      const start = map ? map[0] : (stops[last] ?? 0);
      starts.push(start);
      stops.push(map ? map[1] : start);
      open = 0;
    }
    if (tokens[blockFirst]!.type === "html_block") open = Math.max(0, open + openElements(tokens[blockFirst]!.content));
    blockFirst = i + 1;
  }
  return {
    html,
    ends: Uint32Array.from(ends),
    starts: Uint32Array.from(starts),
    stops: Uint32Array.from(stops),
    lineCount: lineCount(text),
    anchors,
    anchorBlocks: Uint32Array.from(anchorBlocks),
    chars: text.length,
    words: countWords(text),
  };
}

function blockLines(tokens: Token[], from: number, to: number): [number, number] | null {
  for (let i = from; i <= to; i++) {
    const map = tokens[i]!.map;
    if (map) return [map[0], map[1]];
  }
  return null;
}

function lineCount(text: string): number {
  let n = 1;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) n++;
  return n;
}

/** Block i's HTML. */
export function blockHtml(doc: RenderedDoc, i: number): string {
  return doc.html.slice(i > 0 ? doc.ends[i - 1] : 0, doc.ends[i]);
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
