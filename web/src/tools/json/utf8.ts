// Texts as UTF-8 bytes. Big documents travel between the page and the worker as bytes in
// a moved buffer: a string is copied twice on the way (into the message and out of it),
// and on a busy machine fresh memory is what costs most. The writers write their output
// straight into such a buffer, without a list of pieces to join first.
import { utf8Length } from "../../bridge/utf8";

/**
 * Big buffers kept for the next text of about the same size. Memory that was written
 * before is cheap to write again; fresh memory costs the system a page fault for every
 * few kilobytes, and on a busy machine that is what a ten-megabyte job spends most on.
 * The page and the worker hand such buffers back and forth with the jobs.
 */
export class BufferPool {
  private list: ArrayBuffer[] = [];

  /** It keeps at most `keep` buffers (the biggest) and `limit` bytes. */
  constructor(
    private readonly keep = 16,
    private readonly limit = 256 << 20,
  ) {}

  put(buffer: ArrayBuffer): void {
    // A moved buffer is empty.
    if (buffer.byteLength < 1 << 20 || this.list.includes(buffer)) return;
    this.list.push(buffer);
    this.list.sort((a, b) => b.byteLength - a.byteLength);
    let total = 0;
    const kept = this.list.findIndex((b, i) => i >= this.keep || (total += b.byteLength) > this.limit);
    if (kept >= 0) this.list.length = kept;
  }

  /** `length` bytes, from a kept buffer when there is one big enough. */
  bytes(length: number): Uint8Array {
    const spare = this.take(length);
    return spare ? new Uint8Array(spare) : new Uint8Array(length);
  }

  /** `length` 32-bit integers, from a kept buffer when there is one big enough. */
  ints(length: number): Int32Array {
    const spare = this.take(length * 4);
    return spare ? new Int32Array(spare, 0, spare.byteLength >> 2) : new Int32Array(length);
  }

  /** The smallest buffer of at least `size` bytes, taken out of the pool. */
  take(size: number): ArrayBuffer | null {
    let best = -1;
    this.list.forEach((b, i) => {
      if (b.byteLength >= size && (best < 0 || b.byteLength < this.list[best]!.byteLength)) best = i;
    });
    return best < 0 ? null : this.list.splice(best, 1)[0]!;
  }

  /** Every buffer, taken out of the pool. */
  drain(): ArrayBuffer[] {
    const all = this.list;
    this.list = [];
    return all;
  }
}

/** A growing UTF-8 buffer. */
export class ByteWriter {
  private buf: Uint8Array;
  length = 0;

  /**
   * `capacity` is a generous first guess: pages of a new buffer that are never written
   * cost nothing. A kept buffer of that size is taken instead when there is one.
   */
  constructor(capacity: number, private readonly pool?: BufferPool) {
    const size = Math.max(1024, capacity);
    const spare = pool?.take(size);
    this.buf = spare ? new Uint8Array(spare) : new Uint8Array(size);
  }

  private grow(need: number): void {
    let cap = this.buf.length * 2;
    while (cap < this.length + need) cap *= 2;
    const spare = this.pool?.take(cap);
    const next = spare ? new Uint8Array(spare) : new Uint8Array(cap);
    next.set(this.buf.subarray(0, this.length));
    this.buf = next;
  }

  byte(c: number): void {
    if (this.length === this.buf.length) this.grow(1);
    this.buf[this.length++] = c;
  }

  /** `s[from, to)` in UTF-8; a lone surrogate becomes U+FFFD, as TextEncoder does. */
  text(s: string, from = 0, to = s.length): void {
    // Near the end of the buffer the text's exact size decides whether it grows.
    if ((to - from) * 3 > this.buf.length - this.length) {
      const need = utf8Length(s, from, to);
      if (need > this.buf.length - this.length) this.grow(need);
    }
    const buf = this.buf;
    let n = this.length;
    for (let i = from; i < to; i++) {
      let c = s.charCodeAt(i);
      if (c < 0x80) {
        buf[n++] = c;
        continue;
      }
      if (c < 0x800) {
        buf[n++] = 0xc0 | (c >> 6);
        buf[n++] = 0x80 | (c & 63);
        continue;
      }
      if (c >= 0xd800 && c <= 0xdfff) {
        const d = i + 1 < to ? s.charCodeAt(i + 1) : 0;
        if (c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
          buf[n++] = 0xf0 | (c >> 18);
          buf[n++] = 0x80 | ((c >> 12) & 63);
          buf[n++] = 0x80 | ((c >> 6) & 63);
          buf[n++] = 0x80 | (c & 63);
          continue;
        }
        c = 0xfffd;
      }
      buf[n++] = 0xe0 | (c >> 12);
      buf[n++] = 0x80 | ((c >> 6) & 63);
      buf[n++] = 0x80 | (c & 63);
    }
    this.length = n;
  }

  /** The bytes written (a view of the buffer, which the writer no longer touches). */
  bytes(): Uint8Array {
    return this.buf.subarray(0, this.length);
  }
}

// A byte order mark stays a character: positions in the text must match the editor's.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
const encoder = new TextEncoder();

export function decodeUtf8(bytes: Uint8Array): string {
  return decoder.decode(bytes);
}

export function encodeUtf8(text: string): Uint8Array {
  return encoder.encode(text);
}

export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
