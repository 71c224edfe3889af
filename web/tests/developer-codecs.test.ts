// The toolkit's encodings against published vectors, and where bad input fails.
import { describe, expect, it } from "vitest";
import { decodeText, encodeText, InputError } from "../src/tools/developer/bytes";
import {
  base64Decode,
  base64Encode,
  hexDecode,
  hexEncode,
  htmlDecode,
  htmlEncode,
  unicodeEscape,
  unicodeUnescape,
  urlDecode,
  urlEncode,
} from "../src/tools/developer/encodings";

const ascii = (s: string) => new TextEncoder().encode(s);

// RFC 4648 section 10.
const RFC4648 = [
  ["", "", ""],
  ["f", "Zg==", "66"],
  ["fo", "Zm8=", "666F"],
  ["foo", "Zm9v", "666F6F"],
  ["foob", "Zm9vYg==", "666F6F62"],
  ["fooba", "Zm9vYmE=", "666F6F6261"],
  ["foobar", "Zm9vYmFy", "666F6F626172"],
] as const;

function failsAt(fn: () => unknown): number {
  try {
    fn();
  } catch (e) {
    if (e instanceof InputError) return e.position;
    throw e;
  }
  throw new Error("did not fail");
}

describe("Base64 and Base16", () => {
  it.each(RFC4648)("%j ↔ %s ↔ %s", (text, b64, b16) => {
    expect(base64Encode(ascii(text))).toBe(b64);
    expect(new TextDecoder().decode(base64Decode(b64))).toBe(text);
    expect(base64Decode(b64.replace(/=/g, ""))).toEqual(ascii(text));
    expect(hexEncode(ascii(text), { upper: true })).toBe(b16);
    expect(new TextDecoder().decode(hexDecode(b16))).toBe(text);
    expect(hexDecode(b16.toLowerCase())).toEqual(ascii(text));
  });

  it("spells the URL-safe alphabet with and without padding, and reads both", () => {
    const bytes = new Uint8Array([0xfb, 0xff, 0xbf, 0xfe]);
    expect(base64Encode(bytes)).toBe("+/+//g==");
    expect(base64Encode(bytes, { urlSafe: true })).toBe("-_-__g==");
    expect(base64Encode(bytes, { urlSafe: true, pad: false })).toBe("-_-__g");
    expect(base64Decode("-_-__g")).toEqual(bytes);
    expect(base64Decode("+/+/\n/g==")).toEqual(bytes);
  });

  it("round-trips CJK text through UTF-8 and the other character sets", () => {
    const text = "密钥轮换 🔑 ok";
    expect(decodeText(base64Decode(base64Encode(encodeText(text))))).toBe(text);
    for (const cs of ["utf-16le", "utf-16be"] as const) expect(decodeText(encodeText(text, cs), cs)).toBe(text);
    expect(hexEncode(encodeText("中", "utf-16be"))).toBe("4e2d");
    expect(hexEncode(encodeText("é", "latin1"))).toBe("e9");
  });

  it.each([
    ["Zm9v!mFy", 4], // not in the alphabet
    ["Zm9vY", 4], // one character too many
    ["Zg=a", 3], // text after padding
    ["Z===", 1], // padding too early
    ["Zm9=v", 4],
  ])("Base64 %j fails at %i", (text, at) => {
    expect(failsAt(() => base64Decode(text))).toBe(at);
  });

  it.each([
    ["48 65 6c 6c 6f", "Hello"],
    ["48:65:6C:6C:6F", "Hello"],
    ["0x48 0x65", "He"],
    ["48-65", "He"],
  ])("hex %j reads as %j", (hex, text) => {
    expect(new TextDecoder().decode(hexDecode(hex))).toBe(text);
  });

  it.each([
    ["48 6g", 4],
    ["486", 2],
    ["4 865", 0],
  ])("hex %j fails at %i", (text, at) => {
    expect(failsAt(() => hexDecode(text))).toBe(at);
  });

  it("separates and cases hex as asked", () => {
    expect(hexEncode(ascii("Hi!"), { separator: ":", upper: true })).toBe("48:69:21");
    expect(hexEncode(ascii("Hi!"), { separator: " " })).toBe("48 69 21");
  });

  it("names the byte where text stops being UTF-8, and characters a charset lacks", () => {
    expect(failsAt(() => decodeText(new Uint8Array([0x61, 0x62, 0xe4, 0xb8])))).toBe(2); // cut short
    expect(failsAt(() => decodeText(new Uint8Array([0x61, 0xc0, 0x80])))).toBe(1); // overlong
    expect(failsAt(() => decodeText(new Uint8Array([0xed, 0xa0, 0x80])))).toBe(0); // a surrogate
    expect(failsAt(() => encodeText("ab中", "latin1"))).toBe(2);
    expect(failsAt(() => encodeText("a\ud800b"))).toBe(1);
  });
});

describe("URL, HTML and Unicode escapes", () => {
  it("encodes a component fully and a whole URL keeping its structure", () => {
    const url = "https://例子.cn/a b?q=1&r=中";
    expect(urlEncode(url, false)).toBe("https%3A%2F%2F%E4%BE%8B%E5%AD%90.cn%2Fa%20b%3Fq%3D1%26r%3D%E4%B8%AD");
    expect(urlEncode(url, true)).toBe("https://%E4%BE%8B%E5%AD%90.cn/a%20b?q=1&r=%E4%B8%AD");
    expect(urlDecode(urlEncode(url, false), false)).toBe(url);
    expect(urlDecode("a%2Fb", true)).toBe("a%2Fb");
    expect(urlDecode("a+b", false, true)).toBe("a b");
  });

  it.each([
    ["abc%2", 3],
    ["ab%zz", 2],
    ["x%E4%B8", 1], // a cut UTF-8 sequence
    ["%C3%28", 0],
  ])("URL %j fails at %i", (text, at) => {
    expect(failsAt(() => urlDecode(text, false))).toBe(at);
  });

  it("escapes and reads HTML references", () => {
    expect(htmlEncode(`<a href="x">Tom & 'Jerry'</a>`)).toBe("&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
    expect(htmlEncode("中é", true)).toBe("&#x4E2D;&#xE9;");
    expect(htmlDecode("&lt;p&gt; &copy; &#169; &#xA9; &euro; &amp;amp; & alone")).toBe("<p> © © © € &amp; & alone");
    expect(failsAt(() => htmlDecode("ok &bogus; no"))).toBe(3);
    expect(failsAt(() => htmlDecode("&#x110000;"))).toBe(0);
  });

  it("writes and reads the three Unicode escape styles", () => {
    const text = "A中😀";
    expect(unicodeEscape(text, "u4")).toBe("A\\u4E2D\\uD83D\\uDE00");
    expect(unicodeEscape(text, "ubrace")).toBe("A\\u{4E2D}\\u{1F600}");
    expect(unicodeEscape(text, "htmlhex")).toBe("A&#x4E2D;&#x1F600;");
    expect(unicodeEscape("A", "u4", true)).toBe("\\u0041");
    for (const s of ["u4", "ubrace", "htmlhex"] as const) expect(unicodeUnescape(unicodeEscape(text, s))).toBe(text);
    expect(unicodeUnescape("\\\\u0041 \\u0041")).toBe("\\\\u0041 A");
  });

  it.each([
    ["ab\\u12G4", 2],
    ["\\u{}", 0],
    ["x\\u{110000}", 1],
    ["\\uD83D x", 0], // high half alone
    ["a\\uDE00", 1], // low half alone
    ["&#x;", 0],
  ])("Unicode escapes %j fail at %i", (text, at) => {
    expect(failsAt(() => unicodeUnescape(text))).toBe(at);
  });
});
