// The Network page's pure rules: how a record reads in the list, the filter, the heads
// of both engines, the body views, keyboard movement in the list and the saved document.
import { describe, expect, it } from "vitest";
import type { CaptureRecord } from "../src/tools/network/api";
import {
  applyFilter,
  base64Utf8,
  captureDocument,
  decodeChunked,
  formatBytes,
  isChunked,
  formatDuration,
  markInactive,
  methodsOf,
  nextIndex,
  NO_FILTER,
  parseHead,
  prettyJson,
  splitUrl,
  type Filter,
} from "../src/tools/network/model";

let n = 0;
function record(parts: Partial<CaptureRecord>): CaptureRecord {
  return {
    id: (++n).toString(16).padStart(32, "0"),
    timestamp: "2026-12-14T08:00:00+00:00",
    kind: "http",
    method: "GET",
    url: "http://127.0.0.1:8080/",
    status: 200,
    duration_ms: 3,
    request_bytes: 0,
    response_bytes: 10,
    active: false,
    decrypted: true,
    request_headers: null,
    response_headers: null,
    request_body_preview: null,
    response_body_preview: null,
    request_body_truncated: false,
    response_body_truncated: false,
    ...parts,
  };
}

describe("list columns", () => {
  it("splits a record's URL into host and path; a tunnel has only its target", () => {
    const cases: [Partial<CaptureRecord>, { host: string; path: string }][] = [
      [{ url: "http://127.0.0.1:8080/a/b?x=1&y=2" }, { host: "127.0.0.1:8080", path: "/a/b?x=1&y=2" }],
      [{ url: "http://example.com/" }, { host: "example.com", path: "/" }],
      [{ kind: "https", url: "https://api.example.com:443/v1" }, { host: "api.example.com", path: "/v1" }],
      [{ kind: "connect", method: "CONNECT", url: "https://example.com:443" }, { host: "example.com:443", path: "" }],
      [{ kind: "https", method: "CONNECT", url: "api.example.com:443" }, { host: "api.example.com:443", path: "" }],
      [{ url: "/relative-only" }, { host: "", path: "/relative-only" }],
    ];
    for (const [parts, want] of cases) expect(splitUrl(record(parts)), parts.url).toEqual(want);
  });

  it("formats sizes and durations; decrypted exchanges are not timed", () => {
    expect([0, 1023, 1024, 10 * 1024 + 1, 1048576, 1048576 * 1.5].map(formatBytes)).toEqual([
      "0 B",
      "1023 B",
      "1.0 KB",
      "10 KB",
      "1.0 MB",
      "1.5 MB",
    ]);
    const d = (kind: CaptureRecord["kind"], ms: number) => formatDuration({ kind, duration_ms: ms });
    expect([d("http", 0), d("http", 999), d("connect", 1500), d("connect", 12_345), d("connect", 125_000), d("https", 0)]).toEqual([
      "0 ms",
      "999 ms",
      "1.50 s",
      "12.3 s",
      "2:05 min",
      null,
    ]);
  });

  it("lists the methods seen, common ones first", () => {
    const list = ["PURGE", "POST", "GET", "CONNECT", "GET", "MKCOL"].map((method) => record({ method }));
    expect(methodsOf(list)).toEqual(["GET", "POST", "CONNECT", "MKCOL", "PURGE"]);
  });
});

describe("filter", () => {
  const list = [
    record({ method: "GET", url: "http://shop.test/items?page=2", status: 200 }),
    record({ method: "POST", url: "http://shop.test/cart", status: 201 }),
    record({ method: "GET", url: "http://api.test/users/7", status: 404 }),
    record({ method: "DELETE", url: "http://api.test/users/7", status: 502 }),
    record({ kind: "https", method: "GET", url: "https://api.test/slow", status: null, active: true }),
    record({ kind: "connect", method: "CONNECT", url: "https://secure.test:443", status: 200 }),
    record({ method: "GET", url: "http://odd.test/", status: 101 }),
  ];
  const urls = (f: Partial<Filter>) => applyFilter(list, { ...NO_FILTER, ...f }).map((r) => `${r.method} ${r.url}`);

  it("matches every word against method, URL and status, in any letter case", () => {
    const cases: [string, string[]][] = [
      ["", list.map((r) => `${r.method} ${r.url}`)],
      ["SHOP", ["GET http://shop.test/items?page=2", "POST http://shop.test/cart"]],
      ["api users", ["GET http://api.test/users/7", "DELETE http://api.test/users/7"]],
      ["get 404", ["GET http://api.test/users/7"]],
      ["  cart   post ", ["POST http://shop.test/cart"]],
      ["page=2", ["GET http://shop.test/items?page=2"]],
      ["nothing-like-this", []],
    ];
    for (const [text, want] of cases) expect(urls({ text }), text).toEqual(want);
  });

  it("narrows by method and status group, together with the text", () => {
    expect(urls({ method: "GET" })).toHaveLength(4);
    expect(urls({ status: "2xx" })).toEqual(["GET http://shop.test/items?page=2", "POST http://shop.test/cart", "CONNECT https://secure.test:443"]);
    expect(urls({ status: "4xx" })).toEqual(["GET http://api.test/users/7"]);
    expect(urls({ status: "5xx" })).toEqual(["DELETE http://api.test/users/7"]);
    // No status yet: the exchange in progress; a 101 is in no group but "all".
    expect(urls({ status: "none" })).toEqual(["GET https://api.test/slow"]);
    expect(urls({ method: "GET", status: "2xx", text: "shop" })).toEqual(["GET http://shop.test/items?page=2"]);
  });

  it("answers the same list when nothing filters (no copy of 500 records per poll)", () => {
    expect(applyFilter(list, NO_FILTER)).toBe(list);
    expect(applyFilter(list, { ...NO_FILTER, text: "   " })).toBe(list);
  });
});

describe("heads", () => {
  it("reads the plain engine's heads with their start line, as they travelled", () => {
    const req = parseHead("POST /submit?a=1 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nAuthorization: Basic dTpw\r\nX-Empty:\r\nConnection: close");
    expect(req.startLine).toBe("POST /submit?a=1 HTTP/1.1");
    expect(req.headers).toEqual([
      { name: "Host", value: "127.0.0.1:9000" },
      { name: "Authorization", value: "Basic dTpw" },
      { name: "X-Empty", value: "" },
      { name: "Connection", value: "close" },
    ]);
    const res = parseHead("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Time: 12:30:00");
    expect(res.startLine).toBe("HTTP/1.1 404 Not Found");
    expect(res.headers[1]).toEqual({ name: "X-Time", value: "12:30:00" });
  });

  it("reads the decrypting engine's masked lines, which have no start line", () => {
    const head = parseHead("host: api.test\ncookie: [已遮罩]\nauthorization: [已遮罩]\nx-raw: <二进制>\naccept: */*");
    expect(head.startLine).toBeNull();
    expect(head.headers.map((h) => `${h.name}=${h.value}`)).toEqual([
      "host=api.test",
      "cookie=[已遮罩]",
      "authorization=[已遮罩]",
      "x-raw=<二进制>",
      "accept=*/*",
    ]);
    expect(parseHead(null)).toEqual({ startLine: null, headers: [] });
  });
});

describe("bodies", () => {
  it("pretty-prints only whole JSON objects and arrays", () => {
    const cases: [string | null, boolean, string | null][] = [
      ['{"a":1,"b":[true,null]}', false, '{\n  "a": 1,\n  "b": [\n    true,\n    null\n  ]\n}'],
      ["  [1,2]", false, "[\n  1,\n  2\n]"],
      ['{"a":1', false, null],
      ['{"a":1}', true, null],
      ["42", false, null],
      ["", false, null],
      [null, false, null],
    ];
    for (const [text, cut, want] of cases) expect(prettyJson(text, cut), String(text)).toBe(want);
  });

  it("encodes the preview text as UTF-8 in Base64, also beyond one call's argument limit", () => {
    expect(base64Utf8("hi")).toBe("aGk=");
    expect(base64Utf8("抓包 €")).toBe(Buffer.from("抓包 €", "utf8").toString("base64"));
    const big = "é".repeat(70_000);
    expect(base64Utf8(big)).toBe(Buffer.from(big, "utf8").toString("base64"));
  });
});

describe("list keys", () => {
  it("moves within the list and stops at its ends", () => {
    const cases: [string, number, number][] = [
      ["ArrowDown", -1, 0],
      ["ArrowDown", 3, 4],
      ["ArrowDown", 9, 9],
      ["ArrowUp", -1, 9],
      ["ArrowUp", 0, 0],
      ["Home", 5, 0],
      ["End", 2, 9],
      ["PageDown", 2, 6],
      ["PageDown", 8, 9],
      ["PageUp", 5, 1],
      ["PageUp", 2, 0],
      ["ArrowDown", 40, 9],
    ];
    for (const [key, from, want] of cases) expect(nextIndex(key, from, 10, 4), `${key} from ${from}`).toBe(want);
    expect(nextIndex("a", 1, 10, 4)).toBeNull();
    expect(nextIndex("ArrowDown", -1, 0, 4)).toBeNull();
  });
});

describe("saved document", () => {
  it("is version 1 with the export time and the records as held, indented by two spaces", () => {
    const list = markInactive([record({ active: true, status: null }), record({ kind: "connect", active: true })]);
    expect(list.every((r) => !r.active)).toBe(true);
    const text = captureDocument(list, new Date(Date.UTC(2026, 11, 14, 8, 30, 5, 120)));
    expect(text.startsWith('{\n  "version": 1,\n  "exported_at": "2026-12-14T08:30:05.120Z",\n  "events": [\n    {\n      "id": ')).toBe(true);
    expect(JSON.parse(text)).toEqual({ version: 1, exported_at: "2026-12-14T08:30:05.120Z", events: list });
  });
});

describe("chunked bodies", () => {
  const json = '{"ok":true,"name":"中文"}';
  const utf8 = new TextEncoder().encode(json).length;
  it.each([
    ["one chunk", `${utf8.toString(16)}\r\n${json}\r\n0\r\n\r\n`, false, json],
    ["sizes count UTF-8 bytes, extensions ignored", `5;x=1\r\n{"ok"\r\n${(utf8 - 5).toString(16)}\r\n${json.slice(5)}\r\n0\r\n\r\n`, false, json],
    ["trailers after the last chunk", "2\r\nhi\r\n0\r\nX-Sum: 1\r\n\r\n", false, "hi"],
    ["a cut preview keeps what arrived", "2\r\nhi\r\n8\r\nthere", true, "hithere"],
    ["not chunked at all", json, false, null],
    ["a size that is no number", "zz\r\nhi\r\n0\r\n\r\n", false, null],
    ["a chunk longer than the body, uncut", "9\r\nhi\r\n", false, null],
  ])("%s", (_name, body, truncated, want) => {
    expect(decodeChunked(body, truncated)).toBe(want);
  });

  it("reads the framing from either engine's head", () => {
    expect(isChunked(parseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"))).toBe(true);
    expect(isChunked(parseHead("transfer-encoding: gzip, chunked\n"))).toBe(true);
    expect(isChunked(parseHead("content-length: 5\n"))).toBe(false);
  });
});
