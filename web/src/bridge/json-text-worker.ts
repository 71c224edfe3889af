// Writes a long UTF-8 text as a JSON string off the page's thread, for `invokeWithText`.
// The text's buffer comes moved and goes back moved, with the JSON's bytes: the page
// decodes those in parts of a few milliseconds each (a string in a message is taken in
// one task, many times slower than decoding its bytes).
import { jsonTextBytes } from "./json-text";

interface Scope {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<{ id: number; buffer: ArrayBuffer; offset: number; length: number }>) => void) | null;
}
const scope = self as unknown as Scope;

scope.onmessage = (e) => {
  const { id, buffer, offset, length } = e.data;
  let json: Uint8Array;
  try {
    json = jsonTextBytes(new Uint8Array(buffer, offset, length));
  } catch (err) {
    scope.postMessage({ id, failed: String(err instanceof Error ? err.message : err), buffer }, [buffer]);
    return;
  }
  scope.postMessage({ id, json, buffer }, [json.buffer as ArrayBuffer, buffer]);
};
