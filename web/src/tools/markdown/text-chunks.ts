// The editor's document built from a text that comes in chunks (a long file read a range
// at a time): each chunk is split into lines and joined on as it comes, where splitting
// megabytes at once, as the editor would on being given one string, holds the page up.
import { Text } from "@codemirror/state";
import { utf8Length } from "../../bridge/utf8";
import { Slices } from "../../bridge/slices";

const LINE_BREAK = /\r\n?|\n/;

export class TextChunks {
  private text = Text.empty;
  /** A chunk ended in "\r": whether "\n" follows is up to the next chunk. */
  private carriage = false;

  add(chunk: string): void {
    if (!chunk) return;
    if (this.carriage) chunk = "\r" + chunk;
    this.carriage = chunk.endsWith("\r");
    if (this.carriage) chunk = chunk.slice(0, -1);
    // The chunk's first line continues the last line so far.
    this.text = this.text.append(Text.of(chunk.split(LINE_BREAK)));
  }

  /** The whole text; the chunks given so far are forgotten. */
  finish(): Text {
    const text = this.carriage ? this.text.append(Text.of(["", ""])) : this.text;
    this.text = Text.empty;
    this.carriage = false;
    return text;
  }
}

/** The editor's document of a text in chunks, built in slices of the page's time. */
export async function textOfChunks(chunks: readonly string[]): Promise<Text> {
  const built = new TextChunks();
  const slices = new Slices();
  for (const chunk of chunks) {
    built.add(chunk);
    await slices.next();
  }
  return built.finish();
}

/** How much of the editor's document one step turns into a string, in UTF-16 units. */
const STRING_PART_CHARS = 256 * 1024;

/**
 * The editor's document as one string, made in slices of the page's time (in one step,
 * megabytes take longer than the page may be held up), and the parts it was joined from
 * (none splitting a surrogate pair).
 */
export async function stringOfText(text: Text): Promise<{ text: string; parts: string[] }> {
  let whole = "";
  const parts: string[] = [];
  const slices = new Slices();
  for (let from = 0; from < text.length; ) {
    let to = Math.min(text.length, from + STRING_PART_CHARS);
    if (to < text.length && (text.sliceString(to - 1, to).charCodeAt(0) & 0xfc00) === 0xd800) to--;
    const part = text.sliceString(from, to);
    parts.push(part);
    // Joined as the parts come, which the engine does without copying.
    whole += part;
    from = to;
    await slices.next();
  }
  return { text: whole, parts };
}

/** How many bytes the joined parts take in UTF-8, counted in slices of the page's time. */
export async function utf8LengthOf(parts: readonly string[]): Promise<number> {
  let bytes = 0;
  const slices = new Slices();
  for (const part of parts) {
    bytes += utf8Length(part);
    await slices.next();
  }
  return bytes;
}

/** Whether `needle` stands at `at` in the text the parts join to, compared part by part. */
export function holdsAt(parts: readonly string[], at: number, needle: string): boolean {
  let i = 0;
  let start = 0;
  while (i < parts.length && start + parts[i]!.length <= at) start += parts[i++]!.length;
  for (let k = 0; k < needle.length; i++) {
    const part = parts[i];
    if (part === undefined) return false;
    const offset = at + k - start;
    const n = Math.min(part.length - offset, needle.length - k);
    if (!part.startsWith(n === needle.length ? needle : needle.slice(k, k + n), offset)) return false;
    k += n;
    start += part.length;
  }
  return true;
}
