// Moving a big text between the editor and the worker without blocking the page: the
// editor's document is read and built in slices, with a pause for input between them.
import { Text } from "@codemirror/state";

const SLICE = 1 << 20;
const BUDGET_MS = 8;
const pause = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The document's text. A document is immutable, so slices read across pauses agree. */
export async function readDoc(doc: Text): Promise<string> {
  if (doc.length <= SLICE) return doc.toString();
  const parts: string[] = [];
  for (let pos = 0; pos < doc.length; pos += SLICE) {
    parts.push(doc.sliceString(pos, Math.min(doc.length, pos + SLICE)));
    await pause();
  }
  return parts.join("");
}

/** `text` as an editor document, its lines split a few milliseconds at a time. */
export async function toDoc(text: string): Promise<Text> {
  // Texts with carriage returns are split the editor's way, in one go.
  if (text.length <= SLICE || text.includes("\r")) return Text.of(text.split(/\r\n?|\n/));
  const lines: string[] = [];
  let pos = 0;
  let until = performance.now() + BUDGET_MS;
  for (;;) {
    const nl = text.indexOf("\n", pos);
    if (nl < 0) {
      lines.push(text.slice(pos));
      break;
    }
    lines.push(text.slice(pos, nl));
    pos = nl + 1;
    if ((lines.length & 4095) === 0 && performance.now() > until) {
      await pause();
      until = performance.now() + BUDGET_MS;
    }
  }
  return Text.of(lines);
}
