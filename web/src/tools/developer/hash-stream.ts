// Hashing a stream of Base64 pieces with several algorithms at once. The same code runs
// in the hashing worker and, where no worker can start, on the page in slices.
import { base64Bytes } from "../../bridge/base64";
import { createHasher, type Hasher, type HashId } from "./hashes";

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
    return this.updateBytes(base64Bytes(base64));
  }

  updateBytes(bytes: Uint8Array): number {
    for (const [, h] of this.hashers) h.update(bytes);
    return bytes.length;
  }

  digests(): [HashId, Uint8Array][] {
    return this.hashers.map(([id, h]) => [id, h.digest()]);
  }
}

type SetFromBase64 = (this: Uint8Array, s: string) => { read: number; written: number };
const nativeSetFromBase64 = (Uint8Array.prototype as unknown as { setFromBase64?: SetFromBase64 }).setFromBase64;

/**
 * Decodes a Base64 piece into `into` and answers the number of bytes written, or null
 * where the engine has no decoder into a given buffer or the piece does not fit.
 */
export function decodeInto(base64: string, into: Uint8Array): number | null {
  if (!nativeSetFromBase64) return null;
  const { read, written } = nativeSetFromBase64.call(into, base64);
  return read === base64.length ? written : null;
}

// Messages between the page and the worker. Pieces are answered one "hashed" each, in
// the order they were sent; a piece sent as bytes comes back with its buffer, for the
// next piece to be decoded into.
export type ToWorker =
  | { type: "start"; ids: HashId[]; key?: Uint8Array }
  | { type: "piece"; data: string }
  | { type: "bytes"; buffer: ArrayBuffer; length: number }
  | { type: "finish" };
export type FromWorker =
  | { type: "hashed"; bytes: number; buffer?: ArrayBuffer }
  | { type: "digests"; digests: [HashId, Uint8Array][] }
  | { type: "failed"; message: string };
