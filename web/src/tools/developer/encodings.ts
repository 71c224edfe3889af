// The encodings of the toolkit, each both ways. Encoders take bytes or text as the codec
// defines it; decoders fail with an InputError that names the character where the input
// stops making sense.
import { t } from "../../i18n";
import { hexByte, InputError, loneSurrogate, utf8ErrorOffset } from "./bytes";

// ---- Base64 (RFC 4648 sections 4 and 5)

const STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const BASE64_VALUE = new Int16Array(128).fill(-1);
for (let i = 0; i < 64; i++) {
  BASE64_VALUE[STANDARD.charCodeAt(i)] = i;
  BASE64_VALUE[URL_SAFE.charCodeAt(i)] = i;
}

export function base64Encode(bytes: Uint8Array, { urlSafe = false, pad = true } = {}): string {
  const alphabet = urlSafe ? URL_SAFE : STANDARD;
  const parts: string[] = [];
  let line = "";
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    line += alphabet[n >> 18]! + alphabet[(n >> 12) & 63]! + alphabet[(n >> 6) & 63]! + alphabet[n & 63]!;
    if (line.length >= 8192) {
      parts.push(line);
      line = "";
    }
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i]! << 16;
    line += alphabet[n >> 18]! + alphabet[(n >> 12) & 63]! + (pad ? "==" : "");
  } else if (rest === 2) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
    line += alphabet[n >> 18]! + alphabet[(n >> 12) & 63]! + alphabet[(n >> 6) & 63]! + (pad ? "=" : "");
  }
  parts.push(line);
  return parts.join("");
}

/**
 * Base64 in either alphabet, padded or not; spaces and line breaks are ignored. A
 * character outside the alphabets, misplaced padding or a length no bytes can have
 * fails at that character.
 */
export function base64Decode(text: string): Uint8Array {
  const out = new Uint8Array(Math.floor((text.length * 3) / 4) + 3);
  let size = 0;
  let acc = 0;
  let count = 0; // digits in the current group
  let lastDigit = -1;
  let padFrom = -1;
  let padCount = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09) continue;
    if (c === 0x3d /* = */) {
      if (padFrom < 0) {
        if (count < 2) throw new InputError(t("第 {0} 个字符：填充“=”的位置不对", i + 1), i);
        padFrom = i;
      }
      padCount++;
      if (count + padCount > 4) throw new InputError(t("第 {0} 个字符：填充“=”过多", i + 1), i);
      continue;
    }
    const v = c < 128 ? BASE64_VALUE[c]! : -1;
    if (v < 0) throw new InputError(t("第 {0} 个字符“{1}”不是 Base64 字符", i + 1, String.fromCodePoint(text.codePointAt(i)!)), i);
    if (padFrom >= 0) throw new InputError(t("第 {0} 个字符：填充“=”之后还有内容", i + 1), i);
    acc = (acc << 6) | v;
    count++;
    lastDigit = i;
    if (count === 4) {
      out[size++] = (acc >> 16) & 0xff;
      out[size++] = (acc >> 8) & 0xff;
      out[size++] = acc & 0xff;
      acc = 0;
      count = 0;
    }
  }
  if (count === 1) throw new InputError(t("第 {0} 个字符：Base64 的长度不对，末尾多出一个字符", lastDigit + 1), lastDigit);
  if (padFrom >= 0 && count + padCount !== 4) throw new InputError(t("第 {0} 个字符：填充“=”不足", padFrom + 1), padFrom);
  if (count === 2) out[size++] = (acc >> 4) & 0xff;
  else if (count === 3) {
    out[size++] = (acc >> 10) & 0xff;
    out[size++] = (acc >> 2) & 0xff;
  }
  return out.slice(0, size);
}

// ---- Hexadecimal (RFC 4648 section 8, with separators for reading)

export type HexSeparator = "" | " " | ":" | "-";

export function hexEncode(bytes: Uint8Array, { separator = "" as HexSeparator, upper = false } = {}): string {
  const parts = new Array<string>(bytes.length);
  for (let i = 0; i < bytes.length; i++) parts[i] = hexByte(bytes[i]!);
  const text = parts.join(separator);
  return upper ? text : text.toLowerCase();
}

/**
 * Hex digits in pairs; spaces, line breaks, ":", "-", "," and "0x" before a byte are
 * allowed between the pairs.
 */
export function hexDecode(text: string): Uint8Array {
  const out = new Uint8Array(Math.ceil(text.length / 2));
  let size = 0;
  let high = -1;
  let highAt = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    // "0x" before a byte, at the start or after a separator.
    if (c === "0" && high < 0 && (text[i + 1] === "x" || text[i + 1] === "X") && (i === 0 || isSeparator(text[i - 1]!))) {
      i++;
      continue;
    }
    if (isSeparator(c)) {
      if (high >= 0) throw new InputError(t("第 {0} 个字符：十六进制数字要成对出现", highAt + 1), highAt);
      continue;
    }
    if (!isHex(c)) throw new InputError(t("第 {0} 个字符“{1}”不是十六进制数字", i + 1, String.fromCodePoint(text.codePointAt(i)!)), i);
    const v = parseInt(c, 16);
    if (high < 0) {
      high = v;
      highAt = i;
    } else {
      out[size++] = (high << 4) | v;
      high = -1;
    }
  }
  if (high >= 0) throw new InputError(t("第 {0} 个字符：十六进制数字要成对出现", highAt + 1), highAt);
  return out.slice(0, size);
}

function isHex(c: string): boolean {
  return /^[0-9a-fA-F]$/.test(c);
}
function isSeparator(c: string): boolean {
  return c === " " || c === "\n" || c === "\r" || c === "\t" || c === ":" || c === "-" || c === ",";
}

// ---- URL percent-encoding (RFC 3986)

/** A component escapes every reserved character; a whole URL keeps its structure (":/?#&=" …). */
export function urlEncode(text: string, whole: boolean): string {
  const lone = loneSurrogate(text);
  if (lone >= 0) throw new InputError(t("第 {0} 个字符是不成对的代理项，不能编码", lone + 1), lone);
  return whole ? encodeURI(text) : encodeURIComponent(text);
}

/** Percent escapes must be "%" and two hex digits and must form UTF-8; "+" becomes a space when asked. */
export function urlDecode(text: string, whole: boolean, plusIsSpace = false): string {
  // Checked here first so that a failure names its place; the platform then decodes.
  let i = 0;
  while (i < text.length) {
    if (text[i] !== "%") {
      i++;
      continue;
    }
    const start = i;
    const bytes: number[] = [];
    while (text[i] === "%") {
      const pair = text.slice(i + 1, i + 3);
      if (!/^[0-9a-fA-F]{2}$/.test(pair)) throw new InputError(t("第 {0} 个字符：“%”后面要跟两位十六进制数字", i + 1), i);
      bytes.push(parseInt(pair, 16));
      i += 3;
    }
    const bad = utf8ErrorOffset(Uint8Array.from(bytes));
    if (bad >= 0) throw new InputError(t("第 {0} 个字符：转义的字节不是有效的 UTF-8", start + bad * 3 + 1), start + bad * 3);
  }
  const source = plusIsSpace ? text.replace(/\+/g, " ") : text;
  return whole ? decodeURI(source) : decodeURIComponent(source);
}

// ---- HTML character references

const NAMED: Readonly<Record<string, string>> = buildNamedEntities();

function buildNamedEntities(): Record<string, string> {
  const table: Record<string, string> = { quot: '"', amp: "&", lt: "<", gt: ">", apos: "'" };
  // ISO-8859-1, U+00A0 to U+00FF in order.
  const latin1 =
    "nbsp iexcl cent pound curren yen brvbar sect uml copy ordf laquo not shy reg macr deg plusmn sup2 sup3 acute micro para middot " +
    "cedil sup1 ordm raquo frac14 frac12 frac34 iquest Agrave Aacute Acirc Atilde Auml Aring AElig Ccedil Egrave Eacute Ecirc Euml " +
    "Igrave Iacute Icirc Iuml ETH Ntilde Ograve Oacute Ocirc Otilde Ouml times Oslash Ugrave Uacute Ucirc Uuml Yacute THORN szlig " +
    "agrave aacute acirc atilde auml aring aelig ccedil egrave eacute ecirc euml igrave iacute icirc iuml eth ntilde ograve oacute " +
    "ocirc otilde ouml divide oslash ugrave uacute ucirc uuml yacute thorn yuml";
  latin1.split(" ").forEach((name, i) => (table[name] = String.fromCharCode(0xa0 + i)));
  // Greek letters.
  const greek = "Alpha Beta Gamma Delta Epsilon Zeta Eta Theta Iota Kappa Lambda Mu Nu Xi Omicron Pi Rho _ Sigma Tau Upsilon Phi Chi Psi Omega";
  greek.split(" ").forEach((name, i) => {
    if (name === "_") return;
    table[name] = String.fromCharCode(0x391 + i);
    table[name.toLowerCase()] = String.fromCharCode(0x3b1 + i);
  });
  table.sigmaf = "\u03c2";
  const more: Record<string, number> = {
    OElig: 0x152, oelig: 0x153, Scaron: 0x160, scaron: 0x161, Yuml: 0x178, fnof: 0x192, circ: 0x2c6, tilde: 0x2dc,
    thetasym: 0x3d1, upsih: 0x3d2, piv: 0x3d6, ensp: 0x2002, emsp: 0x2003, thinsp: 0x2009, zwnj: 0x200c, zwj: 0x200d,
    lrm: 0x200e, rlm: 0x200f, ndash: 0x2013, mdash: 0x2014, lsquo: 0x2018, rsquo: 0x2019, sbquo: 0x201a, ldquo: 0x201c,
    rdquo: 0x201d, bdquo: 0x201e, dagger: 0x2020, Dagger: 0x2021, bull: 0x2022, hellip: 0x2026, permil: 0x2030,
    prime: 0x2032, Prime: 0x2033, lsaquo: 0x2039, rsaquo: 0x203a, oline: 0x203e, frasl: 0x2044, euro: 0x20ac,
    image: 0x2111, weierp: 0x2118, real: 0x211c, trade: 0x2122, alefsym: 0x2135, larr: 0x2190, uarr: 0x2191,
    rarr: 0x2192, darr: 0x2193, harr: 0x2194, crarr: 0x21b5, lArr: 0x21d0, uArr: 0x21d1, rArr: 0x21d2, dArr: 0x21d3,
    hArr: 0x21d4, forall: 0x2200, part: 0x2202, exist: 0x2203, empty: 0x2205, nabla: 0x2207, isin: 0x2208,
    notin: 0x2209, ni: 0x220b, prod: 0x220f, sum: 0x2211, minus: 0x2212, lowast: 0x2217, radic: 0x221a, prop: 0x221d,
    infin: 0x221e, ang: 0x2220, and: 0x2227, or: 0x2228, cap: 0x2229, cup: 0x222a, int: 0x222b, there4: 0x2234,
    sim: 0x223c, cong: 0x2245, asymp: 0x2248, ne: 0x2260, equiv: 0x2261, le: 0x2264, ge: 0x2265, sub: 0x2282,
    sup: 0x2283, nsub: 0x2284, sube: 0x2286, supe: 0x2287, oplus: 0x2295, otimes: 0x2297, perp: 0x22a5, sdot: 0x22c5,
    lceil: 0x2308, rceil: 0x2309, lfloor: 0x230a, rfloor: 0x230b, lang: 0x2329, rang: 0x232a, loz: 0x25ca,
    spades: 0x2660, clubs: 0x2663, hearts: 0x2665, diams: 0x2666,
  };
  for (const [name, cp] of Object.entries(more)) table[name] = String.fromCharCode(cp);
  return table;
}

/** Escapes the five characters HTML gives meaning to; with `nonAscii`, every non-ASCII character too. */
export function htmlEncode(text: string, nonAscii = false): string {
  let out = "";
  for (const ch of text) {
    if (ch === "&") out += "&amp;";
    else if (ch === "<") out += "&lt;";
    else if (ch === ">") out += "&gt;";
    else if (ch === '"') out += "&quot;";
    else if (ch === "'") out += "&#39;";
    else if (nonAscii && ch.codePointAt(0)! > 0x7e) out += `&#x${ch.codePointAt(0)!.toString(16).toUpperCase()};`;
    else out += ch;
  }
  return out;
}

/**
 * Named ("&amp;"), decimal ("&#38;") and hexadecimal ("&#x26;") references ending in ";".
 * An unknown name or a number that is no character fails there; an "&" that begins no
 * reference stays as it is.
 */
export function htmlDecode(text: string): string {
  return text.replace(/&(#[xX][0-9a-fA-F]*|#[0-9]*|[A-Za-z][A-Za-z0-9]*);/g, (whole, body: string, at: number) => {
    if (body.startsWith("#")) {
      const hex = body[1] === "x" || body[1] === "X";
      const digits = body.slice(hex ? 2 : 1);
      const cp = digits ? parseInt(digits, hex ? 16 : 10) : NaN;
      if (!(cp >= 0 && cp <= 0x10ffff) || (cp >= 0xd800 && cp <= 0xdfff) || cp === 0)
        throw new InputError(t("第 {0} 个字符：“{1}”不是有效的字符引用", at + 1, whole), at);
      return String.fromCodePoint(cp);
    }
    const value = NAMED[body];
    if (value === undefined) throw new InputError(t("第 {0} 个字符：未知的实体“{1}”", at + 1, whole), at);
    return value;
  });
}

// ---- Unicode escapes

export type EscapeStyle = "u4" | "ubrace" | "htmlhex";

/** Escapes non-ASCII characters (and with `all`, every character) in the chosen style. */
export function unicodeEscape(text: string, style: EscapeStyle, all = false): string {
  const lone = loneSurrogate(text);
  if (lone >= 0) throw new InputError(t("第 {0} 个字符是不成对的代理项，不能编码", lone + 1), lone);
  let out = "";
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    if (!all && cp >= 0x20 && cp < 0x7f) {
      out += ch;
      continue;
    }
    const hex = (n: number, width: number) => n.toString(16).toUpperCase().padStart(width, "0");
    if (style === "ubrace") out += `\\u{${hex(cp, 1)}}`;
    else if (style === "htmlhex") out += `&#x${hex(cp, 1)};`;
    else if (cp > 0xffff) out += `\\u${hex(ch.charCodeAt(0), 4)}\\u${hex(ch.charCodeAt(1), 4)}`;
    else out += `\\u${hex(cp, 4)}`;
  }
  return out;
}

/**
 * Replaces "\uXXXX" (surrogate pairs joined), "\u{X…}" and "&#xX…;" with their characters;
 * other text, "\\" included, stays as it is.
 */
export function unicodeUnescape(text: string): string {
  let out = "";
  let i = 0;
  let pendingHigh = -1; // position of a "\uD8xx" waiting for its low half
  const bad = (at: number, what: string) => new InputError(t("第 {0} 个字符：{1}", at + 1, what), at);
  while (i < text.length) {
    const c = text[i]!;
    if (c === "\\" && text[i + 1] === "\\") {
      if (pendingHigh >= 0) throw bad(pendingHigh, t("高位代理项后面缺少低位代理项"));
      out += "\\\\";
      i += 2;
      continue;
    }
    let cp = -1;
    let start = i;
    if (c === "\\" && text[i + 1] === "u") {
      if (text[i + 2] === "{") {
        const end = text.indexOf("}", i + 3);
        const digits = end < 0 ? "" : text.slice(i + 3, end);
        if (!/^[0-9a-fA-F]{1,6}$/.test(digits)) throw bad(i, t("“\\u{…}”里要有 1 到 6 位十六进制数字"));
        cp = parseInt(digits, 16);
        if (cp > 0x10ffff) throw bad(i, t("码点超出 U+10FFFF"));
        i = end + 1;
      } else {
        const digits = text.slice(i + 2, i + 6);
        if (!/^[0-9a-fA-F]{4}$/.test(digits)) throw bad(i, t("“\\u”后面要跟四位十六进制数字"));
        cp = parseInt(digits, 16);
        i += 6;
      }
    } else if (c === "&" && text[i + 1] === "#" && (text[i + 2] === "x" || text[i + 2] === "X")) {
      const end = text.indexOf(";", i + 3);
      const digits = end < 0 ? "" : text.slice(i + 3, end);
      if (!/^[0-9a-fA-F]{1,6}$/.test(digits)) throw bad(i, t("“&#x…;”里要有 1 到 6 位十六进制数字"));
      cp = parseInt(digits, 16);
      if (cp > 0x10ffff) throw bad(i, t("码点超出 U+10FFFF"));
      i = end + 1;
    }
    if (cp < 0) {
      if (pendingHigh >= 0) throw bad(pendingHigh, t("高位代理项后面缺少低位代理项"));
      out += c;
      i++;
      continue;
    }
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (pendingHigh >= 0) throw bad(pendingHigh, t("高位代理项后面缺少低位代理项"));
      pendingHigh = start;
      out += String.fromCharCode(cp);
      continue;
    }
    if (cp >= 0xdc00 && cp <= 0xdfff) {
      if (pendingHigh < 0) throw bad(start, t("低位代理项前面缺少高位代理项"));
      pendingHigh = -1;
      out += String.fromCharCode(cp);
      continue;
    }
    if (pendingHigh >= 0) throw bad(pendingHigh, t("高位代理项后面缺少低位代理项"));
    out += String.fromCodePoint(cp);
  }
  if (pendingHigh >= 0) throw bad(pendingHigh, t("高位代理项后面缺少低位代理项"));
  return out;
}
