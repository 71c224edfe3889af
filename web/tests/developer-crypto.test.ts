// Hashes against the FIPS/RFC vectors, JWTs against RFC 7519/7515 and keys made here.
import { exportJWK, exportPKCS8, exportSPKI, generateKeyPair } from "jose";
import { describe, expect, it } from "vitest";
import { hexDecode } from "../src/tools/developer/encodings";
import { createHasher, formatDigest, hashBytes, HASH_IDS, parseExpected, sameBytes, type HashId } from "../src/tools/developer/hashes";
import { decodeJwt, exactText, JwtError, signJwt, timeClaims, verifyJwt, type KeyInput } from "../src/tools/developer/jwt";
import { setLanguage } from "../src/i18n";

const abc = new TextEncoder().encode("abc");

// FIPS 180-4 / 202 "abc" examples, RFC 1321, RFC 7693 appendix A, the BLAKE3 reference.
const ABC: Record<HashId, string> = {
  md5: "900150983cd24fb0d6963f7d28e17f72",
  sha1: "a9993e364706816aba3e25717850c26c9cd0d89d",
  sha224: "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
  sha256: "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
  sha384: "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
  sha512: "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
  "sha3-256": "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
  "sha3-512": "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0",
  blake2b: "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923",
  blake3: "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
};

// Key generation and hashing take their time on a busy machine.
const SLOW = { timeout: 60_000 };

describe("hashes", SLOW, () => {
  it.each(HASH_IDS.map((id) => [id, ABC[id]]))("%s of \"abc\"", (id, hex) => {
    expect(formatDigest(hashBytes(id as HashId, abc), "hex")).toBe(hex);
  });

  it("gives the same digest fed in pieces of any size as in one piece", () => {
    const data = new Uint8Array(70_001).map((_, i) => (i * 31) & 0xff);
    for (const id of HASH_IDS) {
      const h = createHasher(id);
      for (let at = 0; at < data.length; at += 16_411) h.update(data.subarray(at, at + 16_411));
      expect(formatDigest(h.digest(), "hex"), id).toBe(formatDigest(hashBytes(id, data), "hex"));
    }
  });

  // RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
  it.each([
    ["0b".repeat(20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"],
    ["4a656665", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"],
    ["aa".repeat(131), "Test Using Larger Than Block-Size Key - Hash Key First", "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"],
  ])("HMAC-SHA-256 key %s", (key, data, mac) => {
    expect(formatDigest(hashBytes("sha256", new TextEncoder().encode(data), hexDecode(key)), "hex")).toBe(mac);
  });

  it("spells digests in both hex cases and Base64, and reads pasted hashes in any of them", () => {
    const d = hashBytes("sha256", abc);
    expect(formatDigest(d, "HEX")).toBe(ABC.sha256.toUpperCase());
    expect(formatDigest(d, "base64")).toBe("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    for (const pasted of [ABC.sha256, ABC.sha256.toUpperCase(), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", `${ABC.sha256}  file.bin`, `sha256:${ABC.sha256}`]) {
      expect(sameBytes(parseExpected(pasted)!, d), pasted).toBe(true);
    }
    expect(sameBytes(parseExpected(ABC.sha256.replace("ba", "bb"))!, d)).toBe(false);
    expect(parseExpected("not a hash!")).toBeNull();
  });
});

// RFC 7519 section 3.1; RFC 7515 appendix A.1 signs the same token with this key.
const RFC_TOKEN =
  "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const RFC_KEY = '{"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"}';
const RFC_KEY_B64 = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";

describe("JWT", SLOW, () => {
  it("decodes the RFC 7519 example and reads its expiry", () => {
    const jwt = decodeJwt(RFC_TOKEN);
    expect(jwt.header).toEqual({ typ: "JWT", alg: "HS256" });
    expect(jwt.payload).toEqual({ iss: "joe", exp: 1300819380, "http://example.com/is_root": true });
    expect(jwt.signatureBytes).toBe(32);
    expect(timeClaims(jwt.payload, Date.UTC(2026, 0, 1))).toEqual([expect.objectContaining({ name: "exp", state: "expired" })]);
    expect(timeClaims({ exp: 1000 + 7500, nbf: 1000 + 60 }, 1000_000)[0]).toMatchObject({ name: "nbf", state: "not-yet" });
  });

  it("verifies the RFC 7515 A.1 signature as a JWK and as a Base64 secret, and refuses a changed one", async () => {
    expect(await verifyJwt(RFC_TOKEN, { kind: "jwk", text: RFC_KEY })).toEqual({ kind: "valid", alg: "HS256" });
    expect(await verifyJwt(RFC_TOKEN, { kind: "secret", text: RFC_KEY_B64, encoding: "base64" })).toEqual({ kind: "valid", alg: "HS256" });
    const tampered = RFC_TOKEN.slice(0, -10) + "A" + RFC_TOKEN.slice(-9);
    expect((await verifyJwt(tampered, { kind: "jwk", text: RFC_KEY })).kind).toBe("invalid-signature");
    expect((await verifyJwt(RFC_TOKEN, { kind: "secret", text: "wrong", encoding: "text" })).kind).toBe("invalid-signature");
    expect((await verifyJwt(RFC_TOKEN, { kind: "secret", text: "a*b", encoding: "base64" })).kind).toBe("bad-key");
  });

  it.each([
    ["ES256", { kind: "EC", alg: "ES256" }],
    ["RS256", { kind: "RSA", alg: "RS256" }],
    ["EdDSA", { kind: "OKP", alg: "EdDSA" }],
  ] as const)("%s: signs with a PEM private key, verifies with PEM and JWK, and names a key of another kind", async (alg) => {
    const pair = await generateKeyPair(alg === "EdDSA" ? "Ed25519" : alg, { extractable: true });
    const other = await generateKeyPair(alg === "ES256" ? "RS256" : "ES256", { extractable: true });
    const pkcs8 = await exportPKCS8(pair.privateKey);
    const token = await signJwt(JSON.stringify({ alg, typ: "JWT" }), '{"sub":"42","exp":4102444800}', { kind: "pem", text: pkcs8 });
    const pem: KeyInput = { kind: "pem", text: await exportSPKI(pair.publicKey) };
    const jwk: KeyInput = { kind: "jwk", text: JSON.stringify(await exportJWK(pair.publicKey)) };
    expect(await verifyJwt(token, pem)).toEqual({ kind: "valid", alg });
    expect(await verifyJwt(token, jwk)).toEqual({ kind: "valid", alg });
    // The private JWK works too: only its public half is used.
    expect(await verifyJwt(token, { kind: "jwk", text: JSON.stringify(await exportJWK(pair.privateKey)) })).toEqual({ kind: "valid", alg });
    expect((await verifyJwt(token, { kind: "pem", text: await exportSPKI(other.publicKey) })).kind).toBe("wrong-alg");
    expect((await verifyJwt(token, { kind: "secret", text: "s3cret", encoding: "text" })).kind).toBe("wrong-alg");
    expect((await verifyJwt(token, { kind: "pem", text: pkcs8 })).kind).toBe("bad-key");
    expect((await verifyJwt(token, { kind: "pem", text: "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----" })).kind).toBe("bad-key");
    expect((await verifyJwt(token, { kind: "jwk", text: "{kty:" })).kind).toBe("bad-key");
    // The signature of another key of the same kind fails as a signature.
    const same = await generateKeyPair(alg === "EdDSA" ? "Ed25519" : alg, { extractable: true });
    expect((await verifyJwt(token, { kind: "pem", text: await exportSPKI(same.publicKey) })).kind).toBe("invalid-signature");
  });

  it("never calls an unsigned token valid, and refuses an HMAC token against a public key", async () => {
    const none = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhZG1pbiJ9.";
    expect(decodeJwt(none).unsigned).toBe(true);
    expect(await verifyJwt(none, { kind: "secret", text: "x", encoding: "text" })).toEqual({ kind: "unsigned" });
    const pair = await generateKeyPair("RS256", { extractable: true });
    expect((await verifyJwt(RFC_TOKEN, { kind: "pem", text: await exportSPKI(pair.publicKey) })).kind).toBe("wrong-alg");
    await expect(signJwt('{"alg":"none"}', "{}", { kind: "secret", text: "k", encoding: "text" })).rejects.toBeInstanceOf(JwtError);
  });

  it.each([
    ["a.b", "token"],
    ["a.b.c.d.e", "token"],
    ["eyJhbGciOiJIUzI1NiJ9x.e30.", "header"], // a character too many
    ["e30.e30.", "header"], // no alg
    ["bm90IGpzb24.e30.", "header"], // "not json"
    ["eyJhbGciOiJIUzI1NiJ9.e3+.", "payload"],
    ["eyJhbGciOiJIUzI1NiJ9.e30.ab$c", "signature"],
  ])("%s fails in its %s", (token, part) => {
    try {
      decodeJwt(token);
      expect.unreachable();
    } catch (e) {
      expect(e).toBeInstanceOf(JwtError);
      expect((e as JwtError).part).toBe(part);
    }
  });

  it("names the position of a bad character", () => {
    expect(() => decodeJwt("eyJhbGciOiJIUzI1NiJ9.e3+.")).toThrow(/第 24 个字符/);
  });

  describe("numbers and keys as written", () => {
    const b64url = (text: string) => btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
    const secret: KeyInput & { kind: "secret" } = { kind: "secret", text: "s3cret", encoding: "text" };

    it.each([
      ['{"id":12345678901234567890,"price":1.0}'],
      ['{"sub":12345678901234567890,"n":-0.0,"e":1E400}'],
      ['{"a":1,"a":2}'],
      ['{\n  "z": 0.10,\n  "a": 9007199254740993\n}'],
    ])("signs %s byte for byte, and shows it back as written", async (payload) => {
      const token = await signJwt('{"alg":"HS256","typ":"JWT"}', payload, secret);
      expect(token.split(".")[1]).toBe(b64url(payload));
      expect(await verifyJwt(token, secret)).toEqual({ kind: "valid", alg: "HS256" });
      const shown = decodeJwt(token);
      for (const number of payload.match(/-?\d[\d.eE+-]*/g) ?? []) expect(exactText(shown.payloadJson!)).toContain(number);
    });

    it("shows a repeated key in a token's payload twice, and names it", () => {
      const jwt = decodeJwt(`${b64url('{"alg":"HS256"}')}.${b64url('{"role":"user","role":"admin"}')}.`);
      expect(exactText(jwt.payloadJson!)).toBe('{\n  "role": "user",\n  "role": "admin"\n}');
      expect(jwt.payloadJson!.duplicates).toEqual(["role"]);
    });

    it.each([
      ['{"alg":"HS256","kid":12345678901234567890}', /12345678901234567890/],
      ['{"alg":"HS256","alg":"HS384"}', /alg/],
      ['{"alg":"HS256",}', /第 1 行，第 16 列/],
    ])("refuses the header %s rather than sign another one", async (header, why) => {
      await expect(signJwt(header, "{}", secret)).rejects.toThrow(why);
    });
  });

  it("words a signing error in the language shown now, the library's words kept apart", async () => {
    let error: JwtError | null = null;
    try {
      await signJwt('{"alg":"RS256"}', "{}", { kind: "pem", text: "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----" });
    } catch (e) {
      error = e as JwtError;
    }
    expect(error).toBeInstanceOf(JwtError);
    expect(error!.message).toBe("这个私钥不能用于 RS256");
    expect(error!.raw).toBeTruthy();
    try {
      setLanguage("en-US");
      expect(error!.message).toBe("This private key cannot sign RS256");
    } finally {
      setLanguage(null);
    }
  });
});
