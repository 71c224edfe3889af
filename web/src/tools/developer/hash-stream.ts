// Hashing a stream of Base64 pieces with several algorithms at once. The same code runs
// in the hashing worker and, where no worker can start, on the page in slices.
import { createHasher, type Hasher, type HashId } from "./hashes";

type FromBase64 = (s: string) => Uint8Array;
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;

/** The bytes of a Base64 piece as the shell sends it (standard alphabet, padded). */
export function piecesBytes(base64: string): Uint8Array {
  // The engine's own decoder where it has one (current Chromium and WebKit): it runs at
  // memory speed, where a loop over the text is the slowest step of hashing a file.
  if (nativeFromBase64) return nativeFromBase64.call(Uint8Array, base64);
  const binary = atob(base64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** How many bytes a padded Base64 text holds, without decoding it. */
export function base64Length(base64: string): number {
  const padding = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
  return (base64.length / 4) * 3 - padding;
}

export class HashStream {
  private readonly hashers: [HashId, Hasher][];

  constructor(ids: readonly HashId[], key?: Uint8Array) {
    this.hashers = ids.map((id) => [id, createHasher(id, key)]);
  }

  update(base64: string): number {
    const bytes = piecesBytes(base64);
    for (const [, h] of this.hashers) h.update(bytes);
    return bytes.length;
  }

  digests(): [HashId, Uint8Array][] {
    return this.hashers.map(([id, h]) => [id, h.digest()]);
  }
}

// Messages between the page and the worker. Pieces are answered one "hashed" each, in
// the order they were sent.
export type ToWorker =
  | { type: "start"; ids: HashId[]; key?: Uint8Array }
  | { type: "piece"; data: string }
  | { type: "finish" };
export type FromWorker = { type: "hashed"; bytes: number } | { type: "digests"; digests: [HashId, Uint8Array][] } | { type: "failed"; message: string };
