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

/**
 * Many strings as a few long texts, and where each string ends (counted over all texts;
 * none crosses from one text into the next). Taking in a message of a hundred thousand
 * short strings costs as many strings to make and later collect; a long text is one copy.
 */
export interface PackedStrings {
  texts: string[];
  ends: Uint32Array;
}

/** Packs `list` into texts of about `chunk` units each. */
function pack(list: readonly string[], chunk = Infinity): PackedStrings {
  const ends = new Uint32Array(list.length);
  const texts: string[] = [];
  let part: string[] = [];
  let partLength = 0;
  let at = 0;
  list.forEach((s, i) => {
    ends[i] = at += s.length;
    part.push(s);
    partLength += s.length;
    if (partLength >= chunk) {
      texts.push(part.join(""));
      part = [];
      partLength = 0;
    }
  });
  if (part.length || texts.length === 0) texts.push(part.join(""));
  return { texts, ends };
}

function unpack({ texts, ends }: PackedStrings): string[] {
  const out = new Array<string>(ends.length);
  let k = 0;
  let base = 0;
  for (let i = 0, at = 0; i < ends.length; i++) {
    const end = ends[i]!;
    while (k < texts.length - 1 && end > base + texts[k]!.length) base += texts[k++]!.length;
    out[i] = texts[k]!.slice(at - base, end - base);
    at = end;
  }
  return out;
}

/**
 * The units of HTML per message of a whole rendering: a worker sends its blocks in
 * several messages, so that taking each one in costs the page a few milliseconds.
 */
export const HTML_CHUNK = 1 << 20;

/** A whole rendering as a message: its blocks and heading ids packed, its arrays its own (to be moved). */
export type PackedDoc = Omit<RenderedDoc, "blocks" | "anchors"> & { blocks: PackedStrings; anchors: PackedStrings };

export function packDoc(doc: RenderedDoc, chunk = HTML_CHUNK): PackedDoc {
  return {
    ...doc,
    blocks: pack(doc.blocks, chunk),
    anchors: pack(doc.anchors),
    starts: doc.starts.slice(),
    stops: doc.stops.slice(),
    anchorBlocks: doc.anchorBlocks.slice(),
  };
}

export function unpackDoc(doc: PackedDoc): RenderedDoc {
  return { ...doc, blocks: unpack(doc.blocks), anchors: unpack(doc.anchors) };
}

/** A part of a whole rendering's HTML, sent by a worker ahead of its reply (see HTML_CHUNK). */
export interface HtmlPart {
  id: number;
  html: string;
}

/**
 * What a worker sends for a reply, in order, with what each message moves rather than
 * copies: a whole rendering's HTML texts one by one, then the reply without them.
 */
export function replyMessages(reply: RenderReply): { message: RenderReply | HtmlPart; transfer: ArrayBuffer[] }[] {
  const doc = reply.doc ?? reply.patch;
  if (!doc) return [{ message: reply, transfer: [] }];
  const arrays = [doc.starts, doc.stops, doc.anchorBlocks];
  const out: { message: RenderReply | HtmlPart; transfer: ArrayBuffer[] }[] = [];
  let message = reply;
  if (reply.doc) {
    arrays.push(reply.doc.blocks.ends, reply.doc.anchors.ends);
    for (const html of reply.doc.blocks.texts) out.push({ message: { id: reply.id, html }, transfer: [] });
    message = { ...reply, doc: { ...reply.doc, blocks: { texts: [], ends: reply.doc.blocks.ends } } };
  }
  out.push({ message, transfer: arrays.map((a) => a.buffer as ArrayBuffer) });
  return out;
}

/** The page's side of replyMessages: gathers the parts of request `id`'s reply. */
export class ReplyParts {
  private id = -1;
  private html: string[] = [];

  /** The reply, once `message` completes it; parts of other requests are dropped. */
  take(message: RenderReply | HtmlPart): RenderReply | null {
    if (message.id !== this.id) {
      this.id = message.id;
      this.html = [];
    }
    if ("html" in message) {
      this.html.push(message.html);
      return null;
    }
    const html = this.html;
    this.html = [];
    return message.doc ? { ...message, doc: { ...message.doc, blocks: { texts: html, ends: message.doc.blocks.ends } } } : message;
  }
}

/** A text given as its UTF-8 pieces (a file as it was read). */
export function decodePieces(pieces: readonly ArrayBuffer[]): string {
  const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
  const parts = pieces.map((p, i) => decoder.decode(p, { stream: i < pieces.length - 1 }));
  return parts.join("");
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
export type RenderRequest =
  | (RequestBase & { text: string })
  // The whole text as the bytes it was read as: they are moved to the worker, where a
  // long text would be copied, which holds up the page.
  | (RequestBase & { utf8: ArrayBuffer[] })
  | (RequestBase & { base: number; edits: TextEdit[] });

export interface RenderReply {
  id: number;
  version?: number;
  words?: number;
  /** A whole rendering. */
  doc?: PackedDoc;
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
      else if ("utf8" in req) this.text = decodePieces(req.utf8);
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
      return { id, version: req.version, words: doc.words, doc: packDoc(doc) };
    } catch (err) {
      // Whatever this side holds may be half updated: the next request starts it afresh.
      this.version = -1;
      this.rendered = -1;
      this.shown = null;
      return { id, crash: String(err instanceof Error ? err.message : err) };
    }
  }
}
