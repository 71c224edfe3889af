// Moving a big text between the editor and the worker without blocking the page: the
// editor's document is read and built in slices of a few milliseconds, with a pause for
// input and drawing between them. Big texts travel as UTF-8 bytes (see utf8.ts).
import { Text } from "@codemirror/state";
import { ByteWriter, decodeUtf8, type BufferPool } from "./utf8";

const SLICE = 1 << 18;
const PIECE = 1 << 16;
const BUDGET_MS = 6;

/**
 * Lets the page handle input and draw. A message, unlike a timer, is not held back to
 * four milliseconds when such pauses follow each other.
 */
export function pause(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/** Runs `step` until it returns false, pausing whenever a slice of time is used up. */
async function sliced(step: () => boolean): Promise<void> {
  let until = performance.now() + BUDGET_MS;
  while (step()) {
    if (performance.now() > until) {
      await pause();
      until = performance.now() + BUDGET_MS;
    }
  }
}

/** The document's text. A document is immutable, so slices read across pauses agree. */
export async function readDoc(doc: Text): Promise<string> {
  if (doc.length <= SLICE) return doc.toString();
  const parts: string[] = [];
  let pos = 0;
  await sliced(() => {
    parts.push(doc.sliceString(pos, Math.min(doc.length, pos + SLICE)));
    pos += SLICE;
    return pos < doc.length;
  });
  return parts.join("");
}

/**
 * The document's text in UTF-8, written a line at a time into one buffer (a kept one
 * from `pool` when one is big enough): no string of the whole text is ever made. A long
 * line (a minified document is one) is written a part at a time, so that it too leaves
 * the page time for input between the parts.
 */
export async function readDocBytes(doc: Text, pool?: BufferPool): Promise<Uint8Array> {
  const w = new ByteWriter(doc.length + 16, pool);
  const lines = doc.iter();
  // The line being written, and how much of it is written.
  let line = "";
  let at = 0;
  await sliced(() => {
    if (at < line.length) {
      let to = Math.min(line.length, at + PIECE);
      // A surrogate pair stays in one part.
      if (to < line.length && (line.charCodeAt(to - 1) & 0xfc00) === 0xd800) to--;
      w.text(line, at, to);
      at = to;
      return true;
    }
    for (let n = 0; n < 4096; n++) {
      lines.next();
      if (lines.done) return false;
      if (lines.lineBreak) w.byte(10);
      else if (lines.value.length > PIECE) {
        line = lines.value;
        at = 0;
        return true;
      } else w.text(lines.value);
    }
    return true;
  });
  return w.bytes();
}

/**
 * A text (or its UTF-8 bytes) as an editor document, built a piece of lines at a time.
 * Line breaks are the editor's: "\r\n", "\r" and "\n".
 */
export async function toDoc(text: string | Uint8Array): Promise<Text> {
  const bytes = typeof text !== "string";
  if (!bytes && text.length <= SLICE) return Text.of(text.split(/\r\n?|\n/));
  // Pieces end just before a "\n", so every piece after the first begins with one, and
  // a "\r" in front of that "\n" goes with it. A line much longer than a piece (a
  // minified document is one line) is looked through a part at a time and decoded at
  // once at its end: appending part after part to the editor's line would make a string
  // of a hundred joins, which the first read of the line flattens in one long task, and
  // decoding the parts to join them copies the line twice.
  const size = text.length;
  const find = bytes
    ? (from: number) => text.subarray(from, from + PIECE).indexOf(10)
    : (from: number) => text.slice(from, from + PIECE).indexOf("\n");
  const cr = bytes ? (at: number) => text[at] === 13 : (at: number) => text.charCodeAt(at) === 13;
  // A cut inside a line must not split a character's UTF-8 bytes or a surrogate pair.
  const cutAt = bytes
    ? (at: number) => {
        while ((text[at]! & 0xc0) === 0x80) at--;
        return at;
      }
    : (at: number) => {
        const c = text.charCodeAt(at - 1);
        return c >= 0xd800 && c <= 0xdbff ? at - 1 : at;
      };
  const read = bytes ? (from: number, to: number) => decodeUtf8(text.subarray(from, to)) : (from: number, to: number) => text.slice(from, to);
  let doc: Text | null = null;
  let pos = 0;
  // Where the piece being looked through began, when it is longer than one.
  let from = -1;
  await sliced(() => {
    let end = size;
    if (pos + PIECE < size) {
      const next = find(pos + PIECE);
      if (next >= 0) end = pos + PIECE + next;
      else {
        end = cutAt(pos + PIECE);
        if (from < 0) from = pos;
        pos = end;
        return true;
      }
    }
    const start = from < 0 ? pos : from;
    from = -1;
    const piece = read(start, end > start && end < size && cr(end - 1) ? end - 1 : end);
    const lines = piece.indexOf("\r") < 0 ? piece.split("\n") : piece.split(/\r\n?|\n/);
    const part = Text.of(lines);
    doc = doc ? doc.append(part) : part;
    pos = end;
    return pos < size;
  });
  return doc ?? Text.empty;
}
