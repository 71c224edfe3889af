// Texts as UTF-8 bytes. Big documents travel between the page and the worker as bytes in
// a moved buffer: a string is copied twice on the way (into the message and out of it),
// and on a busy machine fresh memory is what costs most. The writers write their output
// straight into such a buffer, without a list of pieces to join first.

/** A growing UTF-8 buffer. */
export class ByteWriter {
  private buf: Uint8Array;
  length = 0;

  /** `capacity` is a first guess: pages of it that are never written cost nothing. */
  constructor(capacity: number) {
    this.buf = new Uint8Array(Math.max(1024, capacity));
  }

  private grow(need: number): void {
    let cap = this.buf.length * 2;
    while (cap < this.length + need) cap *= 2;
    const next = new Uint8Array(cap);
    next.set(this.buf.subarray(0, this.length));
    this.buf = next;
  }

  byte(c: number): void {
    if (this.length === this.buf.length) this.grow(1);
    this.buf[this.length++] = c;
  }

  /** `s[from, to)` in UTF-8; a lone surrogate becomes U+FFFD, as TextEncoder does. */
  text(s: string, from = 0, to = s.length): void {
    if (this.length + (to - from) * 3 > this.buf.length) this.grow((to - from) * 3);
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

  /** `count` copies of the ASCII text `s` (indentation). */
  repeat(s: string, count: number): void {
    for (let k = 0; k < count; k++) this.text(s);
  }

  /** The bytes written (a view of the buffer, which the writer no longer touches). */
  bytes(): Uint8Array {
    return this.buf.subarray(0, this.length);
  }
}

const decoder = new TextDecoder();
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
