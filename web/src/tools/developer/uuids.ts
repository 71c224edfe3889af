// UUIDs: generation (versions 1, 4 and 7), the spellings people paste, and what a UUID
// tells about itself (RFC 9562).
import { v1, v4, v7 } from "uuid";
import { t } from "../../i18n";
import { InputError } from "./bytes";

export type UuidVersion = 1 | 4 | 7;
export const MAX_BATCH = 1000;

/** `count` new UUIDs, lower case with hyphens; version 7 ones ascend, also within a millisecond. */
export function generateUuids(version: UuidVersion, count: number): string[] {
  const make: () => string = version === 1 ? () => v1() : version === 4 ? () => v4() : () => v7();
  const n = Math.max(1, Math.min(MAX_BATCH, Math.floor(count)));
  return Array.from({ length: n }, () => make());
}

export interface UuidStyle {
  upper: boolean;
  hyphens: boolean;
  braces: boolean;
}

export function formatUuid(canonical: string, style: UuidStyle): string {
  let s = style.hyphens ? canonical : canonical.replace(/-/g, "");
  if (style.upper) s = s.toUpperCase();
  return style.braces ? `{${s}}` : s;
}

/**
 * The 16 bytes of a pasted UUID: with or without hyphens, in braces, or as "urn:uuid:…".
 * A wrong character or a wrong length fails with its position.
 */
export function parseUuid(text: string): Uint8Array {
  const trimmed = text.trim();
  let start = text.indexOf(trimmed);
  let s = trimmed;
  if (/^urn:uuid:/i.test(s)) {
    s = s.slice(9);
    start += 9;
  } else if (s.startsWith("{")) {
    if (!s.endsWith("}")) throw new InputError(t("缺少右花括号“}”"), start + s.length);
    s = s.slice(1, -1);
    start += 1;
  }
  const hyphenated = s.includes("-");
  const digits: number[] = [];
  for (let i = 0; i < s.length; i++) {
    const c = s[i]!;
    if (c === "-") {
      if (![8, 13, 18, 23].includes(i)) throw new InputError(t("第 {0} 个字符：连字符的位置不对", start + i + 1), start + i);
      continue;
    }
    if (!/[0-9a-fA-F]/.test(c)) throw new InputError(t("第 {0} 个字符“{1}”不是十六进制数字", start + i + 1, c), start + i);
    digits.push(parseInt(c, 16));
  }
  if (digits.length !== 32 || (hyphenated && s.length !== 36))
    throw new InputError(t("UUID 应有 32 位十六进制数字（带连字符时共 36 个字符），这里有 {0} 位", digits.length), start);
  const bytes = new Uint8Array(16);
  for (let i = 0; i < 16; i++) bytes[i] = (digits[2 * i]! << 4) | digits[2 * i + 1]!;
  return bytes;
}

export function canonicalUuid(bytes: Uint8Array): string {
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export type Variant = "ncs" | "rfc" | "microsoft" | "future";

export interface UuidInfo {
  canonical: string;
  version: number;
  variant: Variant;
  special: "nil" | "max" | null;
  /** Milliseconds since 1970 for versions 1, 6 and 7. */
  timeMs: number | null;
  /** Versions 1 and 6: the 100 ns ticks since 1582-10-15, the clock sequence and the node. */
  ticks: bigint | null;
  clockSeq: number | null;
  node: string | null;
}

// 100 ns ticks between 1582-10-15 and 1970-01-01.
const GREGORIAN_OFFSET = 0x01b21dd213814000n;

export function inspectUuid(bytes: Uint8Array): UuidInfo {
  const canonical = canonicalUuid(bytes);
  const version = bytes[6]! >> 4;
  const v = bytes[8]!;
  const variant: Variant = (v & 0x80) === 0 ? "ncs" : (v & 0xc0) === 0x80 ? "rfc" : (v & 0xe0) === 0xc0 ? "microsoft" : "future";
  const special = bytes.every((b) => b === 0) ? "nil" : bytes.every((b) => b === 0xff) ? "max" : null;
  const info: UuidInfo = { canonical, version, variant, special, timeMs: null, ticks: null, clockSeq: null, node: null };
  if (special || variant !== "rfc") return info;
  const big = (from: number, to: number) => bytes.slice(from, to).reduce((acc, b) => (acc << 8n) | BigInt(b), 0n);
  if (version === 7) {
    info.timeMs = Number(big(0, 6));
  } else if (version === 1 || version === 6) {
    const timeLow = big(0, 4);
    const timeMid = big(4, 6);
    const timeHigh = big(6, 8) & 0x0fffn;
    info.ticks = version === 1 ? (timeHigh << 48n) | (timeMid << 32n) | timeLow : (big(0, 4) << 28n) | (timeMid << 12n) | timeHigh;
    info.timeMs = Number((info.ticks - GREGORIAN_OFFSET) / 10_000n);
    info.clockSeq = ((bytes[8]! & 0x3f) << 8) | bytes[9]!;
    info.node = Array.from(bytes.slice(10), (b) => b.toString(16).padStart(2, "0")).join(":");
  }
  return info;
}
