// Text and bytes, kept apart: every conversion between them names its character set, and
// a failure says where in the input it happened.
import { t } from "../../i18n";

/** A failure to read an input, at `position` (0-based: a character, or a byte when `inBytes`). */
export class InputError extends Error {
  constructor(
    message: string,
    readonly position: number,
  ) {
    super(message);
  }
}

export type Charset = "utf-8" | "utf-16le" | "utf-16be" | "latin1";
export const CHARSETS: readonly Charset[] = ["utf-8", "utf-16le", "utf-16be", "latin1"];
export const CHARSET_LABELS: Readonly<Record<Charset, string>> = {
  "utf-8": "UTF-8",
  "utf-16le": "UTF-16LE",
  "utf-16be": "UTF-16BE",
  latin1: "ISO-8859-1",
};

/** The index of the first lone surrogate in `text`, or -1. */
export function loneSurrogate(text: string): number {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        i++;
        continue;
      }
      return i;
    }
    if (c >= 0xdc00 && c <= 0xdfff) return i;
  }
  return -1;
}

/** The text's bytes in `charset`. */
export function encodeText(text: string, charset: Charset = "utf-8"): Uint8Array {
  const lone = loneSurrogate(text);
  if (lone >= 0) throw new InputError(t("第 {0} 个字符是不成对的代理项，不能编码", lone + 1), lone);
  if (charset === "utf-8") return new TextEncoder().encode(text);
  if (charset === "latin1") {
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c > 0xff) throw new InputError(t("第 {0} 个字符“{1}”不在 ISO-8859-1 中", i + 1, String.fromCodePoint(text.codePointAt(i)!)), i);
      out[i] = c;
    }
    return out;
  }
  const out = new Uint8Array(text.length * 2);
  const little = charset === "utf-16le";
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    out[2 * i + (little ? 0 : 1)] = c & 0xff;
    out[2 * i + (little ? 1 : 0)] = c >> 8;
  }
  return out;
}

/** The byte offset where `bytes` stop being UTF-8, or -1 when all of it is. */
export function utf8ErrorOffset(bytes: Uint8Array): number {
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i]!;
    if (b < 0x80) {
      i++;
      continue;
    }
    let need: number;
    let min: number;
    if (b >= 0xc2 && b <= 0xdf) (need = 1), (min = 0x80);
    else if (b >= 0xe0 && b <= 0xef) (need = 2), (min = 0x800);
    else if (b >= 0xf0 && b <= 0xf4) (need = 3), (min = 0x10000);
    else return i;
    if (i + need >= bytes.length) return i; // cut short by the end
    let cp = b & (0x3f >> need);
    for (let k = 1; k <= need; k++) {
      const c = bytes[i + k]!;
      if ((c & 0xc0) !== 0x80) return i;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += need + 1;
  }
  return -1;
}

/** The text `bytes` hold in `charset`; bytes that are not valid there fail with their offset. */
export function decodeText(bytes: Uint8Array, charset: Charset = "utf-8"): string {
  if (charset === "utf-8") {
    const bad = utf8ErrorOffset(bytes);
    if (bad >= 0) throw new InputError(t("第 {0} 个字节（0x{1}）起不是有效的 UTF-8", bad + 1, hexByte(bytes[bad]!)), bad);
    return new TextDecoder("utf-8").decode(bytes);
  }
  if (charset === "latin1") {
    let out = "";
    for (let i = 0; i < bytes.length; i += 8192) out += String.fromCharCode(...bytes.subarray(i, i + 8192));
    return out;
  }
  if (bytes.length % 2 !== 0) throw new InputError(t("UTF-16 需要偶数个字节，这里有 {0} 个", bytes.length), bytes.length - 1);
  const little = charset === "utf-16le";
  const units = new Uint16Array(bytes.length / 2);
  for (let i = 0; i < units.length; i++) units[i] = little ? bytes[2 * i]! | (bytes[2 * i + 1]! << 8) : (bytes[2 * i]! << 8) | bytes[2 * i + 1]!;
  let out = "";
  for (let i = 0; i < units.length; i += 8192) out += String.fromCharCode(...units.subarray(i, i + 8192));
  const lone = loneSurrogate(out);
  if (lone >= 0) throw new InputError(t("第 {0} 个字节起是不成对的 UTF-16 代理项", lone * 2 + 1), lone * 2);
  return out;
}

export function hexByte(b: number): string {
  return b.toString(16).padStart(2, "0").toUpperCase();
}
