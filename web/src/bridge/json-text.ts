// A long UTF-8 text as a JSON string (quoted and escaped), written as UTF-8 bytes in a
// worker (in parts that are JSON strings of their own, for texts sent over several
// calls), and those bytes made into a string on the page in parts. It imports nothing,
// so a worker can use it without taking the bridge along.

const QUOTE = 34;
const BACKSLASH = 92;
const HEX = "0123456789abcdef";
// The short escapes JSON.stringify writes: \b \t \n \f \r.
const SHORT: Record<number, number> = { 8: 98, 9: 116, 10: 110, 12: 102, 13: 114 };

/**
 * The text of `bytes` as the inside of a JSON string (without its quotes), escaped as
 * JSON.stringify escapes it, in UTF-8; and `ends`, where it may be cut into strings of
 * their own: about `part` bytes apart, never inside an escape or a character, the last
 * one its end. The bytes are copied as they are, so bytes that are no UTF-8 stay what
 * the page's decoder makes of them (U+FFFD), as when the text is decoded first.
 */
export function jsonTextParts(bytes: Uint8Array, part = Infinity): { json: Uint8Array; ends: number[] } {
  let extra = 0;
  for (let i = 0; i < bytes.length; i++) {
    const c = bytes[i]!;
    if (c === QUOTE || c === BACKSLASH || (c < 32 && SHORT[c] !== undefined)) extra += 1;
    else if (c < 32) extra += 5;
  }
  const json = new Uint8Array(bytes.length + extra);
  const ends: number[] = [];
  let next = part;
  let n = 0;
  let from = 0;
  for (let i = 0; i < bytes.length; i++) {
    const c = bytes[i]!;
    // A cut goes before a byte that begins a character.
    if (n + (i - from) >= next && (c & 0xc0) !== 0x80) {
      json.set(bytes.subarray(from, i), n);
      n += i - from;
      from = i;
      ends.push(n);
      next = n + part;
    }
    if (c !== QUOTE && c !== BACKSLASH && c >= 32) continue;
    json.set(bytes.subarray(from, i), n);
    n += i - from;
    from = i + 1;
    json[n++] = BACKSLASH;
    if (c >= 32) json[n++] = c;
    else if (SHORT[c] !== undefined) json[n++] = SHORT[c];
    else {
      json[n++] = 117; // u
      json[n++] = 48;
      json[n++] = 48;
      json[n++] = HEX.charCodeAt(c >> 4);
      json[n++] = HEX.charCodeAt(c & 15);
    }
  }
  json.set(bytes.subarray(from), n);
  n += bytes.length - from;
  ends.push(n);
  return { json, ends };
}

/** The bytes the page decodes in one go (a few milliseconds). */
export const DECODE_PART = 1 << 20;

/**
 * UTF-8 bytes as a string, decoded a part at a time with `between()` awaited after
 * each part: the string joins the parts, which the engine does without copying them.
 */
export async function decodeInParts(bytes: Uint8Array, between: () => Promise<void>, part = DECODE_PART): Promise<string> {
  const parts = new TextDecoder("utf-8", { ignoreBOM: true });
  let text = "";
  for (let from = 0; from < bytes.length; from += part) {
    text += parts.decode(bytes.subarray(from, from + part), { stream: true });
    await between();
  }
  return text + parts.decode();
}
