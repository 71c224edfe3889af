// Writes a long UTF-8 text as a JSON string off the page's thread, for `invokeWithText`.
// The bytes come moved; the string goes back in parts of a megabyte, one message each:
// the page takes each in a task of its own, where taking ten megabytes in one message
// would hold it for a long moment.
import { jsonTextParts } from "./json-text";

interface Scope {
  postMessage(message: unknown): void;
  onmessage: ((e: MessageEvent<{ id: number; buffer: ArrayBuffer; offset: number; length: number }>) => void) | null;
}
const scope = self as unknown as Scope;

scope.onmessage = (e) => {
  const { id, buffer, offset, length } = e.data;
  let parts: string[];
  try {
    parts = jsonTextParts(new Uint8Array(buffer, offset, length));
  } catch (err) {
    scope.postMessage({ id, failed: String(err instanceof Error ? err.message : err) });
    return;
  }
  for (const part of parts) scope.postMessage({ id, part });
  scope.postMessage({ id, done: true });
};
