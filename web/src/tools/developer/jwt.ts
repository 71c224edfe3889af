// JSON Web Tokens (JWS compact form): decoding without trust, verification and signing
// with `jose`. A token whose header says "alg": "none" carries no signature and is never
// reported as valid.
import { CompactSign, compactVerify, errors, importJWK, importPKCS8, importSPKI, importX509, type CryptoKey, type JWK } from "jose";
import { t } from "../../i18n";
import { formatJson } from "../json/json-format";
import { parseJson } from "../json/json-parse";
import type { Problem } from "../json/problems";
import { problemText } from "../json/texts";
import { KIND, type Tree } from "../json/tree";
import { decodeText, InputError } from "./bytes";
import { base64Decode } from "./encodings";

export type JwtPart = "token" | "header" | "payload" | "signature";

/**
 * A token, key or signing failure. Its message is worded when it is read, so a message
 * on screen follows a change of language; `raw` keeps a library's own words.
 */
export class JwtError extends Error {
  constructor(
    readonly part: JwtPart,
    say: () => string,
    readonly raw?: string,
  ) {
    super(say());
    Object.defineProperty(this, "message", { get: say, configurable: true });
  }
}

/** An exact reading of a JSON part: numbers, key order and repeated keys as written. */
export interface ExactJson {
  text: string;
  tree: Tree;
  /** Keys that occur twice in one object. */
  duplicates: string[];
}

function problemAt(p: Problem): string {
  return t("第 {0} 行，第 {1} 列：{2}", p.line, p.col, problemText(p));
}

/** Reads `text` as JSON with the JSON tool's reader; null when it is no JSON. */
function readExact(text: string): { json: ExactJson } | { problem: Problem } {
  const r = parseJson(text);
  if (r.error) return { problem: r.error };
  if (!r.tree) return { problem: { code: "unexpected-end", args: [], from: 0, to: 0, line: 1, col: 1 } };
  return { json: { text, tree: r.tree, duplicates: r.duplicates.map((d) => d.args[0] ?? "") } };
}

/** The part as indented JSON, every number and key as written. */
export function exactText(part: ExactJson): string {
  return formatJson(part.text, part.tree, { indent: "  ", sortKeys: false }).replace(/\n$/, "");
}

export interface DecodedJwt {
  header: Record<string, unknown>;
  headerJson: ExactJson;
  /** The payload as JSON when it is JSON, else null (`payloadText` holds it). */
  payload: unknown;
  /** The payload read exactly, when it is JSON. */
  payloadJson: ExactJson | null;
  payloadText: string;
  signature: string;
  signatureBytes: number;
  alg: string;
  unsigned: boolean;
}

const PART_NAMES = (): Record<JwtPart, string> => ({ token: t("令牌"), header: t("头部"), payload: t("载荷"), signature: t("签名") });

export function partName(part: JwtPart): string {
  return PART_NAMES()[part];
}

function base64urlPart(text: string, part: JwtPart, offset: number): Uint8Array {
  if (/[+/=]/.test(text)) {
    const at = text.search(/[+/=]/);
    throw new JwtError(part, () => t("第 {0} 个字符“{1}”：JWT 各段用 Base64url，没有“+”“/”“=”", offset + at + 1, text[at]!));
  }
  try {
    return base64Decode(text);
  } catch (e) {
    if (e instanceof InputError) throw new JwtError(part, () => t("第 {0} 个字符起不是 Base64url：{1}", offset + e.position + 1, e.message));
    throw e;
  }
}

function textPart(bytes: Uint8Array, part: JwtPart): string {
  try {
    return decodeText(bytes);
  } catch (e) {
    const message = (e as Error).message;
    throw new JwtError(part, () => (e instanceof InputError ? t("第 {0} 个字节起不是有效的 UTF-8", e.position + 1) : message));
  }
}

/** Reads a token's parts; nothing here says the token is genuine. */
export function decodeJwt(input: string): DecodedJwt {
  const token = input.trim().replace(/^Bearer\s+/i, "");
  if (!token) throw new JwtError("token", () => t("请粘贴一个 JWT"));
  const parts = token.split(".");
  if (parts.length === 5) throw new JwtError("token", () => t("这是加密的 JWE（5 段），没有密钥无法读出内容"));
  if (parts.length !== 3) throw new JwtError("token", () => t("JWT 应有 3 段（用“.”分隔），这里有 {0} 段", parts.length));
  const [h, p, s] = parts as [string, string, string];
  if (!h) throw new JwtError("header", () => t("头部为空"));
  const headerText = textPart(base64urlPart(h, "header", 0), "header");
  const headerRead = readExact(headerText);
  if ("problem" in headerRead) {
    const problem = headerRead.problem;
    throw new JwtError("header", () => t("不是 JSON：{0}", problemAt(problem)));
  }
  if (headerRead.json.tree.kind[0] !== KIND.object) throw new JwtError("header", () => t("头部应是 JSON 对象"));
  const header = JSON.parse(headerText) as Record<string, unknown>;
  const alg = header.alg;
  if (typeof alg !== "string" || !alg) throw new JwtError("header", () => t("头部缺少“alg”"));
  const payloadText = textPart(base64urlPart(p, "payload", h.length + 1), "payload");
  const payloadRead = readExact(payloadText);
  const payloadJson = "json" in payloadRead ? payloadRead.json : null;
  // Only for the time claims: what is shown is read exactly.
  const payload: unknown = payloadJson ? JSON.parse(payloadText) : null;
  const signatureBytes = base64urlPart(s, "signature", h.length + p.length + 2).length;
  const unsigned = alg.toLowerCase() === "none";
  return { header, headerJson: headerRead.json, payload, payloadJson, payloadText, signature: s, signatureBytes, alg, unsigned };
}

// ---- Time claims

export type ClaimState = "expired" | "not-yet" | "valid" | "issued-in-future" | "info";

export interface TimeClaim {
  name: "iat" | "nbf" | "exp";
  seconds: number;
  state: ClaimState;
  /** Milliseconds from now to the claim's time (negative: in the past). */
  delta: number;
}

export function timeClaims(payload: unknown, now: number): TimeClaim[] {
  if (typeof payload !== "object" || payload === null) return [];
  const record = payload as Record<string, unknown>;
  const out: TimeClaim[] = [];
  for (const name of ["iat", "nbf", "exp"] as const) {
    const v = record[name];
    if (typeof v !== "number" || !Number.isFinite(v)) continue;
    const delta = v * 1000 - now;
    const state: ClaimState =
      name === "exp" ? (delta <= 0 ? "expired" : "valid") : name === "nbf" ? (delta > 0 ? "not-yet" : "info") : delta > 60_000 ? "issued-in-future" : "info";
    out.push({ name, seconds: v, state, delta });
  }
  return out;
}

// ---- Keys

export const HS_ALGS = ["HS256", "HS384", "HS512"] as const;
const ASYMMETRIC_ALGS = ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "Ed25519"] as const;
export const SIGNING_ALGS: readonly string[] = [...HS_ALGS, ...ASYMMETRIC_ALGS];

export type SecretEncoding = "text" | "base64";

export type KeyInput =
  | { kind: "secret"; text: string; encoding: SecretEncoding }
  | { kind: "pem"; text: string }
  | { kind: "jwk"; text: string };

export type VerifyResult =
  | { kind: "valid"; alg: string }
  | { kind: "invalid-signature"; alg: string }
  | { kind: "unsigned" }
  | { kind: "wrong-alg"; alg: string; detail: string }
  | { kind: "bad-key"; detail: string; raw?: string }
  | { kind: "unsupported-alg"; alg: string }
  | { kind: "malformed"; part: JwtPart; detail: string; raw?: string };

/** Worded when read, as JwtError; `raw` keeps a library's own words. */
class KeyProblem extends Error {
  constructor(
    readonly kind: "wrong-alg" | "bad-key",
    say: () => string,
    readonly raw?: string,
  ) {
    super(say());
    Object.defineProperty(this, "message", { get: say, configurable: true });
  }
}

// WebCrypto's errors may come with a name and no message.
const rawOf = (e: unknown) => (e instanceof Error ? e.message || e.name : String(e));

export function secretBytes(text: string, encoding: SecretEncoding): Uint8Array {
  if (!text) throw new KeyProblem("bad-key", () => t("请输入密钥"));
  if (encoding === "text") return new TextEncoder().encode(text);
  try {
    return base64Decode(text);
  } catch (e) {
    const message = (e as Error).message;
    throw new KeyProblem("bad-key", () => t("密钥不是有效的 Base64：{0}", message));
  }
}

/** The PEM block's label ("PUBLIC KEY", "CERTIFICATE", …), or null when the text is no PEM. */
function pemLabel(text: string): string | null {
  return /-----BEGIN ([A-Z0-9 ]+)-----/.exec(text)?.[1] ?? null;
}

async function importPublicPem(text: string, alg: string): Promise<CryptoKey> {
  const label = pemLabel(text);
  if (label === "CERTIFICATE") return importX509(text.trim(), alg);
  if (label === "PUBLIC KEY") return importSPKI(text.trim(), alg);
  throw new Error("unsupported");
}

/** Which algorithm families a public key imports for: the text for "this key is for …". */
async function familiesOf(load: (alg: string) => Promise<unknown>): Promise<string[]> {
  const probes = ["RS256", "PS256", "ES256", "ES384", "ES512", "Ed25519"];
  const fits: string[] = [];
  for (const alg of probes) {
    try {
      await load(alg);
      fits.push(alg);
    } catch {
      // not this family
    }
  }
  return fits;
}

function familyText(fits: string[]): string {
  if (fits.includes("RS256")) return "RS256/384/512, PS256/384/512";
  return fits.map((a) => (a === "Ed25519" ? "EdDSA" : a)).join(", ");
}

async function verificationKey(key: KeyInput, header: Record<string, unknown>, alg: string): Promise<CryptoKey | Uint8Array> {
  const hs = (HS_ALGS as readonly string[]).includes(alg);
  if (key.kind === "secret") {
    if (!hs) throw new KeyProblem("wrong-alg", () => t("共享密钥只能验证 HS256/384/512；这个令牌用的是 {0}，需要公钥", alg));
    return secretBytes(key.text, key.encoding);
  }
  if (key.kind === "pem") {
    const label = pemLabel(key.text);
    if (!label) throw new KeyProblem("bad-key", () => t("不是 PEM：缺少“-----BEGIN …-----”"));
    if (label.includes("PRIVATE")) throw new KeyProblem("bad-key", () => t("这是私钥；验证签名请用公钥（-----BEGIN PUBLIC KEY-----）"));
    if (label === "RSA PUBLIC KEY") throw new KeyProblem("bad-key", () => t("不支持 PKCS#1 公钥；请转换为 SPKI：openssl rsa -RSAPublicKey_in -pubout"));
    if (label !== "PUBLIC KEY" && label !== "CERTIFICATE") throw new KeyProblem("bad-key", () => t("不支持的 PEM 类型“{0}”", label));
    if (hs) throw new KeyProblem("wrong-alg", () => t("{0} 用共享密钥签名，不能用公钥验证", alg));
    try {
      return await importPublicPem(key.text, alg);
    } catch (e) {
      const fits = await familiesOf((a) => importPublicPem(key.text, a));
      if (fits.length) throw new KeyProblem("wrong-alg", () => t("这个密钥适用于 {0}，令牌用的是 {1}", familyText(fits), alg));
      throw new KeyProblem("bad-key", () => t("无法读取公钥：它不是这个算法可用的公钥或证书"), rawOf(e));
    }
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(key.text);
  } catch (e) {
    throw new KeyProblem("bad-key", () => t("JWK 不是 JSON"), rawOf(e));
  }
  let jwk = parsed as JWK & { keys?: JWK[] };
  if (Array.isArray(jwk?.keys)) {
    const kid = header.kid;
    const found = jwk.keys.filter((k) => (kid === undefined ? true : k.kid === kid));
    if (found.length !== 1)
      throw new KeyProblem("bad-key", () => kid === undefined ? t("JWK 集合里有多个密钥，令牌没有“kid”可供选择") : t("JWK 集合里没有 kid 为“{0}”的密钥", String(kid)));
    jwk = found[0]!;
  }
  if (typeof jwk !== "object" || jwk === null || typeof jwk.kty !== "string") throw new KeyProblem("bad-key", () => t("JWK 缺少“kty”"));
  const jwkAlg = jwk.alg;
  if (typeof jwkAlg === "string" && jwkAlg !== alg) throw new KeyProblem("wrong-alg", () => t("这个 JWK 只用于 {0}，令牌用的是 {1}", jwkAlg, alg));
  if (jwk.kty === "oct" && !hs) throw new KeyProblem("wrong-alg", () => t("对称密钥（oct）只能验证 HS256/384/512；这个令牌用的是 {0}", alg));
  if (jwk.kty !== "oct" && hs) throw new KeyProblem("wrong-alg", () => t("{0} 用共享密钥签名，不能用公钥验证", alg));
  // Verification needs only the public half.
  const { d: _d, p: _p, q: _q, dp: _dp, dq: _dq, qi: _qi, oth: _oth, key_ops: _ops, ...pub } = jwk as JWK & Record<string, unknown>;
  const publicJwk = jwk.kty === "oct" ? jwk : (pub as JWK);
  try {
    return (await importJWK(publicJwk, alg)) as CryptoKey | Uint8Array;
  } catch (e) {
    const fits = jwk.kty === "oct" ? [] : await familiesOf((a) => importJWK(publicJwk, a));
    if (fits.length) throw new KeyProblem("wrong-alg", () => t("这个密钥适用于 {0}，令牌用的是 {1}", familyText(fits), alg));
    throw new KeyProblem("bad-key", () => t("无法读取 JWK：它不是这个算法可用的密钥"), rawOf(e));
  }
}

export async function verifyJwt(token: string, key: KeyInput): Promise<VerifyResult> {
  let decoded: DecodedJwt;
  try {
    decoded = decodeJwt(token);
  } catch (e) {
    if (e instanceof JwtError) return { kind: "malformed", part: e.part, detail: e.message, ...(e.raw ? { raw: e.raw } : {}) };
    throw e;
  }
  if (decoded.unsigned) return { kind: "unsigned" };
  const alg = decoded.alg;
  if (!SIGNING_ALGS.includes(alg)) return { kind: "unsupported-alg", alg };
  let k: CryptoKey | Uint8Array;
  try {
    k = await verificationKey(key, decoded.header, alg);
  } catch (e) {
    if (e instanceof KeyProblem) return e.kind === "wrong-alg" ? { kind: "wrong-alg", alg, detail: e.message } : { kind: "bad-key", detail: e.message, ...(e.raw ? { raw: e.raw } : {}) };
    throw e;
  }
  try {
    await compactVerify(token.trim().replace(/^Bearer\s+/i, ""), k, { algorithms: [alg] });
    return { kind: "valid", alg };
  } catch (e) {
    if (e instanceof errors.JWSSignatureVerificationFailed) return { kind: "invalid-signature", alg };
    if (e instanceof TypeError || e instanceof errors.JOSENotSupported) return { kind: "bad-key", detail: t("这个密钥不能用于 {0}", alg), raw: rawOf(e) };
    return { kind: "malformed", part: "token", detail: t("无法验证这个令牌"), raw: rawOf(e) };
  }
}

// ---- Signing

export type SigningKey = { kind: "secret"; text: string; encoding: SecretEncoding } | { kind: "pem"; text: string };

/** A JSON object as written, or a JwtError naming the part and the place. */
function exactObject(text: string, part: "header" | "payload"): ExactJson {
  const r = readExact(text);
  if ("problem" in r) {
    const problem = r.problem;
    throw new JwtError(part, () => t("不是 JSON：{0}", problemAt(problem)));
  }
  if (r.json.tree.kind[0] !== KIND.object) throw new JwtError(part, () => t("应是 JSON 对象"));
  return r.json;
}

/**
 * The header goes through the signing library as an object, so its numbers must
 * survive a double and its keys be distinct; anything else is refused rather than
 * signed as something the user did not write.
 */
function checkHeaderKeepsValues(header: ExactJson): void {
  if (header.duplicates.length) {
    const key = header.duplicates[0]!;
    throw new JwtError("header", () => t("重复的键“{0}”：签入的头部只能保留一个", key));
  }
  const { tree, text } = header;
  for (let i = 0; i < tree.count; i++) {
    if (tree.kind[i] !== KIND.number) continue;
    const written = text.slice(tree.start[i]!, tree.end[i]!);
    if (String(Number(written)) !== written) throw new JwtError("header", () => t("数字 {0} 无法原样写进头部；请把它写成字符串", written));
  }
}

/**
 * Signs `payloadText` with the header's "alg": the payload's bytes are the text as the
 * user wrote it (once it reads as a JSON object), so numbers, key order and repeated keys
 * stay. Failures are JwtError (which part) with a reason.
 */
export async function signJwt(headerText: string, payloadText: string, key: SigningKey): Promise<string> {
  const headerJson = exactObject(headerText, "header");
  exactObject(payloadText, "payload");
  checkHeaderKeepsValues(headerJson);
  const header = JSON.parse(headerText) as Record<string, unknown>;
  const alg = header.alg;
  if (typeof alg !== "string" || !alg) throw new JwtError("header", () => t("头部缺少“alg”"));
  if (alg.toLowerCase() === "none") throw new JwtError("header", () => t("“alg”: “none” 不签名；请选一个签名算法"));
  if (!SIGNING_ALGS.includes(alg)) throw new JwtError("header", () => t("不支持的算法“{0}”", alg));
  const hs = (HS_ALGS as readonly string[]).includes(alg);
  let k: CryptoKey | Uint8Array;
  if (key.kind === "secret") {
    if (!hs) throw new JwtError("signature", () => t("{0} 需要 PEM 私钥，共享密钥只用于 HS256/384/512", alg));
    try {
      k = secretBytes(key.text, key.encoding);
    } catch (e) {
      const problem = e as Error;
      throw new JwtError("signature", () => problem.message);
    }
  } else {
    if (hs) throw new JwtError("signature", () => t("{0} 需要共享密钥，不用 PEM 私钥", alg));
    const label = pemLabel(key.text);
    if (!label) throw new JwtError("signature", () => t("不是 PEM：缺少“-----BEGIN …-----”"));
    if (label === "RSA PRIVATE KEY" || label === "EC PRIVATE KEY")
      throw new JwtError("signature", () => t("请使用 PKCS#8 私钥（-----BEGIN PRIVATE KEY-----）；可用 openssl pkcs8 -topk8 -nocrypt 转换"));
    if (label !== "PRIVATE KEY") throw new JwtError("signature", () => t("需要私钥（-----BEGIN PRIVATE KEY-----），这里是“{0}”", label));
    try {
      k = await importPKCS8(key.text.trim(), alg);
    } catch (e) {
      throw new JwtError("signature", () => t("这个私钥不能用于 {0}", alg), rawOf(e));
    }
  }
  try {
    return await new CompactSign(new TextEncoder().encode(payloadText)).setProtectedHeader(header as { alg: string }).sign(k);
  } catch (e) {
    throw new JwtError("signature", () => t("签名失败"), rawOf(e));
  }
}
