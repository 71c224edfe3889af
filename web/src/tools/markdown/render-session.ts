// What the page and the preview's renderer say to each other while a document is edited.
// The renderer keeps its own copy of the text: the page sends the whole text once, then
// only the edits (each numbered; edits that do not follow the renderer's copy are refused,
// and the page sends the whole text again). The renderer answers with the blocks that
// changed since the rendering the page holds. So neither side turns the whole document
// into a message while the user types.
//
// RenderSession is the renderer's side; it is pure, so the worker runs it for long
// documents and the page for short ones.
import type { ChangeSet } from "@codemirror/state";
import { countWords } from "./paths";
import { DocumentRenderer, type RenderedDoc } from "./render";

/** A replacement of the text from `from` to `to` by `insert`, in the text before all of a request's edits. */
export type TextEdit = [from: number, to: number, insert: string];

/** An editor's changes as edits: in order, none overlapping, positions in the text before them. */
export function editsOf(changes: ChangeSet): TextEdit[] {
  const out: TextEdit[] = [];
  changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    out.push([fromA, toA, inserted.toString()]);
  });
  return out;
}

/**
 * Applies `edits` to `text`; `head` and `tail` are how many units at its start and end
 * they left alone.
 */
export function applyEdits(text: string, edits: readonly TextEdit[]): { text: string; head: number; tail: number } {
  if (edits.length === 0) return { text, head: text.length, tail: 0 };
  const parts: string[] = [];
  let at = 0;
  for (const [from, to, insert] of edits) {
    if (from < at || to < from || to > text.length) throw new Error(`edit ${from}-${to} outside the text`);
    parts.push(text.slice(at, from), insert);
    at = to;
  }
  parts.push(text.slice(at));
  return { text: parts.join(""), head: edits[0]![0], tail: text.length - edits[edits.length - 1]![1] };
}

/** The blocks of a rendering that differ from those of the one before. */
export interface BlockPatch {
  /** The version of the rendering this patch applies to. */
  base: number;
  /** Blocks from..from + removed of that rendering are replaced by `blocks`. */
  from: number;
  removed: number;
  blocks: string[];
  /** The new rendering's arrays whole (moved, not copied, to the page). */
  starts: Uint32Array;
  stops: Uint32Array;
  anchorBlocks: Uint32Array;
  /** The heading ids, when they are not those of the rendering before. */
  anchors: string[] | null;
  htmlLength: number;
  lineCount: number;
  chars: number;
  words: number;
}

/** The patch that turns `before` (version `base`) into `after`. */
export function diffBlocks(before: RenderedDoc, after: RenderedDoc, base: number): BlockPatch {
  const a = before.blocks;
  const b = after.blocks;
  // Blocks that did not change are mostly the very same strings, so these compare quickly.
  let prefix = 0;
  while (prefix < a.length && prefix < b.length && a[prefix] === b[prefix]) prefix++;
  let suffix = 0;
  while (suffix < a.length - prefix && suffix < b.length - prefix && a[a.length - 1 - suffix] === b[b.length - 1 - suffix]) suffix++;
  const sameAnchors = before.anchors.length === after.anchors.length && before.anchors.every((id, i) => id === after.anchors[i]);
  return {
    base,
    from: prefix,
    removed: a.length - prefix - suffix,
    blocks: b.slice(prefix, b.length - suffix),
    starts: after.starts.slice(),
    stops: after.stops.slice(),
    anchorBlocks: after.anchorBlocks.slice(),
    anchors: sameAnchors ? null : after.anchors,
    htmlLength: after.htmlLength,
    lineCount: after.lineCount,
    chars: after.chars,
    words: after.words,
  };
}

/** `doc` with `patch` applied: a new rendering, `doc` stays as it was. */
export function applyPatch(doc: RenderedDoc, patch: BlockPatch): RenderedDoc {
  return {
    blocks: doc.blocks.slice(0, patch.from).concat(patch.blocks, doc.blocks.slice(patch.from + patch.removed)),
    htmlLength: patch.htmlLength,
    starts: patch.starts,
    stops: patch.stops,
    lineCount: patch.lineCount,
    anchors: patch.anchors ?? doc.anchors,
    anchorBlocks: patch.anchorBlocks,
    chars: patch.chars,
    words: patch.words,
  };
}

/** A rendering's arrays copied, so that the copy can be moved to the page. */
function movable(doc: RenderedDoc): RenderedDoc {
  return { ...doc, starts: doc.starts.slice(), stops: doc.stops.slice(), anchorBlocks: doc.anchorBlocks.slice() };
}

/** The typed arrays of a reply, which a worker moves to the page instead of copying. */
export function replyBuffers(reply: RenderReply): ArrayBuffer[] {
  const doc = reply.doc ?? reply.patch;
  return doc ? ([doc.starts.buffer, doc.stops.buffer, doc.anchorBlocks.buffer] as ArrayBuffer[]) : [];
}

interface RequestBase {
  id: number;
  /** The version the text has after this request. */
  version: number;
  /** False: only the words are counted (the preview is hidden). */
  render: boolean;
  /** The version of the rendering the page holds, if any: the answer is a patch to it. */
  have: number | null;
}
export type RenderRequest = (RequestBase & { text: string }) | (RequestBase & { base: number; edits: TextEdit[] });

export interface RenderReply {
  id: number;
  version?: number;
  words?: number;
  /** A whole rendering. */
  doc?: RenderedDoc;
  /** Or the blocks changed since the rendering the page holds. */
  patch?: BlockPatch;
  /** The edits did not follow this side's text: the page is to send the whole text. */
  resend?: true;
  crash?: string;
}

export class RenderSession {
  private text = "";
  private version = -1;
  private readonly renderer = new DocumentRenderer();
  /** The version of the text the renderer last rendered. */
  private rendered = -1;
  /** The rendering last answered, which the page holds unless it dropped it. */
  private shown: { version: number; doc: RenderedDoc } | null = null;

  handle(req: RenderRequest): RenderReply {
    const { id } = req;
    try {
      let changed: { head: number; tail: number } | undefined;
      if ("text" in req) this.text = req.text;
      else {
        if (req.base !== this.version) return { id, resend: true };
        const next = applyEdits(this.text, req.edits);
        // The parser compares texts only where the edits were, when it had the text before them.
        if (this.rendered === req.base) changed = { head: next.head, tail: next.tail };
        this.text = next.text;
      }
      this.version = req.version;
      if (!req.render) return { id, version: req.version, words: countWords(this.text) };
      const doc = this.renderer.render(this.text, changed);
      this.rendered = req.version;
      const before = this.shown && this.shown.version === req.have ? this.shown : null;
      this.shown = { version: req.version, doc };
      if (before) return { id, version: req.version, words: doc.words, patch: diffBlocks(before.doc, doc, before.version) };
      return { id, version: req.version, words: doc.words, doc: movable(doc) };
    } catch (err) {
      // Whatever this side holds may be half updated: the next request starts it afresh.
      this.version = -1;
      this.rendered = -1;
      this.shown = null;
      return { id, crash: String(err instanceof Error ? err.message : err) };
    }
  }
}
