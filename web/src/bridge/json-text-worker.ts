// Writes a long UTF-8 text as JSON off the page's thread, for `invokeWithTextInParts`. The text's buffer comes moved and goes back moved, with the
// JSON's bytes and where they may be cut into parts: the page decodes those bytes in
// parts of a few milliseconds each (a string in a message is taken in one task, many
// times slower than decoding its bytes).
import { jsonTextParts } from "./json-text";

interface Scope {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<{ id: number; buffer: ArrayBuffer; offset: number; length: number; part?: number }>) => void) | null;
}
const scope = self as unknown as Scope;

scope.onmessage = (e) => {
  const { id, buffer, offset, length, part } = e.data;
  let written: { json: Uint8Array; ends: number[] };
  try {
    written = jsonTextParts(new Uint8Array(buffer, offset, length), part ?? Infinity);
  } catch (err) {
    scope.postMessage({ id, failed: String(err instanceof Error ? err.message : err), buffer }, [buffer]);
    return;
  }
  // The text goes back first, so the page has it again as early as it can.
  scope.postMessage({ id, json: written.json, ends: written.ends, buffer }, [written.json.buffer as ArrayBuffer, buffer]);
};
