// The hash functions of the toolkit, all incremental so that a file goes through them
// piece by piece. HMAC is offered for the SHA families only.
import { blake2b } from "@noble/hashes/blake2.js";
import { blake3 } from "@noble/hashes/blake3.js";
import { hmac } from "@noble/hashes/hmac.js";
import { md5, sha1 } from "@noble/hashes/legacy.js";
import { sha224, sha256, sha384, sha512 } from "@noble/hashes/sha2.js";
import { sha3_256, sha3_512 } from "@noble/hashes/sha3.js";
import { base64Decode, base64Encode, hexDecode } from "./encodings";

export type HashId = "md5" | "sha1" | "sha224" | "sha256" | "sha384" | "sha512" | "sha3-256" | "sha3-512" | "blake2b" | "blake3";

type Factory = typeof sha256;

interface Algorithm {
  id: HashId;
  label: string;
  fn: Factory;
  /** HMAC over this hash is offered (the SHA families). */
  hmac: boolean;
}

export const HASHES: readonly Algorithm[] = [
  { id: "md5", label: "MD5", fn: md5 as Factory, hmac: false },
  { id: "sha1", label: "SHA-1", fn: sha1 as Factory, hmac: true },
  { id: "sha224", label: "SHA-224", fn: sha224 as Factory, hmac: true },
  { id: "sha256", label: "SHA-256", fn: sha256, hmac: true },
  { id: "sha384", label: "SHA-384", fn: sha384 as unknown as Factory, hmac: true },
  { id: "sha512", label: "SHA-512", fn: sha512 as unknown as Factory, hmac: true },
  { id: "sha3-256", label: "SHA3-256", fn: sha3_256 as Factory, hmac: true },
  { id: "sha3-512", label: "SHA3-512", fn: sha3_512 as Factory, hmac: true },
  { id: "blake2b", label: "BLAKE2b-512", fn: blake2b as unknown as Factory, hmac: false },
  { id: "blake3", label: "BLAKE3", fn: blake3 as unknown as Factory, hmac: false },
];

export const HASH_IDS: readonly HashId[] = HASHES.map((h) => h.id);

export function hashInfo(id: HashId): Algorithm {
  return HASHES.find((h) => h.id === id)!;
}

export interface Hasher {
  update(bytes: Uint8Array): void;
  digest(): Uint8Array;
}

/** A running hash, or HMAC with `key` (only where the algorithm offers it). */
export function createHasher(id: HashId, key?: Uint8Array): Hasher {
  const info = hashInfo(id);
  if (key && !info.hmac) throw new Error(`no HMAC for ${info.label}`);
  const h = key ? hmac.create(info.fn, key) : info.fn.create();
  return {
    update: (bytes) => void h.update(bytes),
    digest: () => h.digest(),
  };
}

export function hashBytes(id: HashId, bytes: Uint8Array, key?: Uint8Array): Uint8Array {
  const h = createHasher(id, key);
  h.update(bytes);
  return h.digest();
}

export type DigestFormat = "hex" | "HEX" | "base64";

export function formatDigest(digest: Uint8Array, format: DigestFormat): string {
  if (format === "base64") return base64Encode(digest);
  let hex = "";
  for (const b of digest) hex += b.toString(16).padStart(2, "0");
  return format === "HEX" ? hex.toUpperCase() : hex;
}

/**
 * The bytes of a hash the user pasted: hex in either case (with spaces or colons) or
 * Base64 in either alphabet; a leading "sha256:"-style label and a file name after the
 * hash (as `sha256sum` prints) are ignored. Null when it is neither.
 */
export function parseExpected(text: string): Uint8Array | null {
  const s = text.trim().replace(/^(?:sha|md|blake)[\w-]*\s*[:=]\s*/i, "");
  // The whole text as one hash (spaces and colons between bytes), else its first word.
  for (const candidate of [s.replace(/[\s:]/g, ""), s.split(/\s+/)[0] ?? ""]) {
    const bytes = hashText(candidate);
    if (bytes && bytes.length >= 16) return bytes;
  }
  return null;
}

function hashText(s: string): Uint8Array | null {
  if (/^[0-9a-fA-F]+$/.test(s) && s.length % 2 === 0) return hexDecode(s);
  if (!/^[A-Za-z0-9+/_-]+=*$/.test(s)) return null;
  try {
    return base64Decode(s);
  } catch {
    return null;
  }
}

export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i]! ^ b[i]!;
  return diff === 0;
}
