// The API page's pure rules: the URL and the query rows kept in step, variables filled
// in, the record sent to the native side, and secrets kept out of the workspace file.
import { describe, expect, it } from "vitest";
import { buildInput, headerProblem, isFramingHeader, unknownVariables } from "../src/tools/api/build";
import {
  addItem,
  addRequestNear,
  allRequests,
  duplicateNode,
  emptyWorkspace,
  moveNode,
  newRequestSetup,
  readWorkspace,
  removeNode,
  type RequestItem,
  type Row,
  type Workspace,
} from "../src/tools/api/model";
import {
  joinEnvironment,
  joinRequest,
  parseSecret,
  proxyHasCredentials,
  splitWorkspace,
  urlHasPassword,
  urlWithoutPassword,
} from "../src/tools/api/secrets";
import { displayText, formatBytes } from "../src/tools/api/response";
import { rowsFromUrl, substitute, urlFromRows, variableMap } from "../src/tools/api/url";

let rowCount = 0;
const row = (key: string, value: string, enabled = true): Row => ({ id: `row-${++rowCount}`, key, value, enabled });
const pairs = (rows: Row[]) => rows.map((r) => [r.key, r.value, r.enabled]);

describe("URL and query rows", () => {
  it("parses the URL's query into rows, decoding what the URL encodes", () => {
    const cases: [string, [string, string, boolean][]][] = [
      ["https://h/p", []],
      ["https://h/p?", []],
      ["https://h/p?a=1&b", [["a", "1", true], ["b", "", true]]],
      ["https://h/p?q=a+b%26c&x=%E4%B8%AD#frag", [["q", "a b&c", true], ["x", "中", true]]],
      ["https://h/p?bad=%zz&t={{token}}", [["bad", "%zz", true], ["t", "{{token}}", true]]],
    ];
    for (const [url, want] of cases) expect(pairs(rowsFromUrl(url, [])), url).toEqual(want);
  });

  it("keeps disabled rows and the ids of rows in place when the URL changes", () => {
    const before = [row("a", "1"), row("off", "x", false)];
    const after = rowsFromUrl("https://h/?a=2&b=3", before);
    expect(pairs(after)).toEqual([["a", "2", true], ["b", "3", true], ["off", "x", false]]);
    expect(after[0]!.id).toBe(before[0]!.id);
    expect(after[2]!.id).toBe(before[1]!.id);
  });

  it("writes enabled rows back into the URL, keeping the fragment and variables readable", () => {
    const rows = [row("q", "a b&c"), row("off", "1", false), row("t", "{{token}}"), row("", "")];
    expect(urlFromRows("https://h/p?old=1#top", rows)).toBe("https://h/p?q=a%20b%26c&t={{token}}#top");
    expect(urlFromRows("https://h/p?old=1", [row("off", "1", false)])).toBe("https://h/p");
  });

  it("survives a round trip from rows to URL to rows", () => {
    const rows = [row("k y", "=&?#+%"), row("中文", "值"), row("flag", "")];
    const url = urlFromRows("http://127.0.0.1/x", rows);
    expect(pairs(rowsFromUrl(url, []))).toEqual(pairs(rows));
  });
});

describe("variables", () => {
  const vars = variableMap([
    { key: "host", value: "127.0.0.1:8080", enabled: true },
    { key: " token ", value: "s3cr3t", enabled: true },
    { key: "off", value: "x", enabled: false },
  ]);

  it("fills in known variables and leaves unknown and disabled ones as written", () => {
    expect(substitute("http://{{host}}/a?t={{ token }}&o={{off}}&u={{nope}}", vars)).toBe(
      "http://127.0.0.1:8080/a?t=s3cr3t&o={{off}}&u={{nope}}",
    );
  });

  it("builds the native record with variables filled in everywhere and only live rows", () => {
    const setup = newRequestSetup();
    setup.method = "post";
    setup.url = "http://{{host}}/items?page=1#frag";
    setup.query = [row("page", "1"), row("off", "1", false), row("", "ignored")];
    setup.headers = [{ ...row("X-Token", "{{token}}"), secret: true }, { ...row("X-Off", "1", false), secret: false }];
    setup.auth = { type: "bearer", token: "{{token}}", username: "leftover", password: "leftover" };
    setup.body = { ...setup.body, type: "raw", rawLanguage: "xml", raw: "<t>{{token}}</t>" };
    setup.proxy = { mode: "custom", url: "http://{{host}}" };
    const input = buildInput(setup, vars);
    expect(input).toEqual({
      method: "POST",
      url: "http://127.0.0.1:8080/items",
      query: [{ key: "page", value: "1", enabled: true }],
      headers: [
        { key: "X-Token", value: "s3cr3t", enabled: true },
        { key: "Content-Type", value: "application/xml", enabled: true },
      ],
      cookies: [],
      proxy_mode: "custom",
      proxy_url: "http://127.0.0.1:8080",
      auth_type: "bearer",
      auth_token: "s3cr3t",
      auth_username: "",
      auth_password: "",
      body_type: "text",
      body: "<t>s3cr3t</t>",
      form: [],
      timeout_seconds: 30,
    });
    expect(unknownVariables({ ...setup, url: "http://{{host}}/{{missing}}" }, vars)).toEqual(["missing"]);
  });

  it("sends multipart file rows with their type and leaves a Content-Type row alone", () => {
    const setup = newRequestSetup();
    setup.headers = [{ ...row("content-type", "text/plain"), secret: false }];
    setup.body = { ...setup.body, type: "multipart", multipart: [{ ...row("f", "/tmp/a.bin"), valueType: "file" }, { ...row("n", "1"), valueType: "text" }] };
    const input = buildInput(setup, new Map());
    expect(input.body_type).toBe("multipart");
    expect(input.form).toEqual([
      { key: "f", value: "/tmp/a.bin", enabled: true, value_type: "file" },
      { key: "n", value: "1", enabled: true, value_type: "text" },
    ]);
    expect(input.headers).toEqual([{ key: "content-type", value: "text/plain", enabled: true }]);
  });

  it("flags header rows the native side would refuse", () => {
    expect(headerProblem(" X-Trace ", "中文")).toBeNull();
    expect(headerProblem("", "\n")).toBeNull();
    expect(headerProblem("   ", "v")).toEqual(["无效的请求头名称：{0}", "   "]);
    expect(headerProblem("Bad Name", "v")).toEqual(["无效的请求头名称：{0}", "Bad Name"]);
    expect(headerProblem("X-A", "a\nb")).toEqual(["请求头 {0} 的值无效", "X-A"]);
    expect(headerProblem("X-A", "tab\tok")).toBeNull();
  });

  it("knows the framing rows the native side leaves out, and refuses none of them", () => {
    for (const key of ["Content-Length", " content-length ", "Transfer-Encoding", "TRANSFER-ENCODING"]) {
      expect(isFramingHeader(key), key).toBe(true);
      expect(headerProblem(key, "2\n"), key).toBeNull();
    }
    for (const key of ["Content-Type", "Content-Lengths", "X-Content-Length"]) expect(isFramingHeader(key), key).toBe(false);
  });
});

function workspaceWithSecrets(): Workspace {
  const setup = newRequestSetup();
  setup.auth = { type: "basic", token: "tok-9f2", username: "alice", password: "pw-77a" };
  setup.proxy = { mode: "custom", url: "http://u:p@127.0.0.1:3128" };
  setup.headers = [{ ...row("X-Key", "hidden"), secret: true }, { ...row("X-Plain", "shown"), secret: false }];
  const plain = newRequestSetup();
  plain.proxy = { mode: "custom", url: "http://127.0.0.1:3128" };
  let ws = emptyWorkspace();
  ws.collections.push({ id: "c1", name: "C", items: [] });
  ws = addItem(ws, "c1", { kind: "request", id: "r1", name: "secret", request: setup });
  ws = addItem(ws, "c1", { kind: "request", id: "r2", name: "plain", request: plain });
  ws.environments.push({
    id: "e1",
    name: "dev",
    variables: [{ ...row("token", "env-secret"), secret: true }, { ...row("host", "h"), secret: false }],
  });
  return ws;
}

describe("secrets", () => {
  it("tells a URL that holds a password and takes the password out", () => {
    const cases: [string, boolean, string][] = [
      ["https://alice:pw-1@h/p?x=1", true, "https://alice@h/p?x=1"],
      [" http://a:b:c@d@h:8080/", true, " http://a@h:8080/"],
      ["https://alice@h/p", false, "https://alice@h/p"],
      ["https://alice:@h/p", false, "https://alice@h/p"],
      ["https://h/p?mail=a:b@c", false, "https://h/p?mail=a:b@c"],
      ["{{base}}/users", false, "{{base}}/users"],
    ];
    for (const [url, has, without] of cases) {
      expect(urlHasPassword(url), url).toBe(has);
      expect(urlWithoutPassword(url), url).toBe(without);
    }
    expect(proxyHasCredentials("http://u@127.0.0.1:3128")).toBe(true);
    expect(proxyHasCredentials("http://127.0.0.1:3128/?a@b")).toBe(false);
  });

  it("keeps a URL's password out of the document and puts it back", () => {
    const ws = workspaceWithSecrets();
    const r2 = (ws.collections[0]!.items[1] as RequestItem).request;
    r2.url = "https://bob:url-pw-5@api.test/v1?x=1";
    const { document, secrets } = splitWorkspace(ws);
    const text = JSON.stringify(document);
    expect(text).not.toContain("url-pw-5");
    expect(text).toContain("https://bob@api.test/v1?x=1");
    const [, back] = allRequests(readWorkspace(JSON.parse(text)));
    expect(joinRequest(back!.request, parseSecret(secrets.get("request:r2")!))).toEqual(r2);
    // A URL changed in the file since keeps its new text.
    const moved = { ...back!.request, url: "https://bob@other.test/" };
    expect(joinRequest(moved, parseSecret(secrets.get("request:r2")!)).url).toBe("https://bob@other.test/");
  });

  it("keeps every secret out of the document and puts each back from its item", () => {
    const ws = workspaceWithSecrets();
    const { document, secrets } = splitWorkspace(ws);
    const text = JSON.stringify(document);
    for (const secret of ["tok-9f2", "pw-77a", "u:p@", "hidden", "env-secret"]) expect(text).not.toContain(secret);
    expect(text).toContain("alice");
    expect(text).toContain("shown");
    expect(text).toContain("http://127.0.0.1:3128"); // a proxy without credentials stays
    expect([...secrets.keys()].sort()).toEqual(["environment:e1", "request:r1"]);

    const back = readWorkspace(JSON.parse(text));
    const [r1] = allRequests(back);
    const joined = joinRequest(r1!.request, parseSecret(secrets.get("request:r1")!));
    expect(joined).toEqual((ws.collections[0]!.items[0] as RequestItem).request);
    expect(joinEnvironment(back.environments[0]!, parseSecret(secrets.get("environment:e1")!))).toEqual(ws.environments[0]);
  });

  it("has no item for a request once nothing secret is left", () => {
    const ws = workspaceWithSecrets();
    const r1 = (ws.collections[0]!.items[0] as RequestItem).request;
    r1.auth = { ...r1.auth, token: "", password: "" };
    r1.proxy.url = "";
    r1.headers[0]!.secret = false;
    expect(splitWorkspace(ws).secrets.has("request:r1")).toBe(false);
  });

  it("gives a duplicated request its own secret item", () => {
    const [ws, copy] = duplicateNode(workspaceWithSecrets(), "r1", "secret copy");
    const { secrets } = splitWorkspace(ws);
    const mine = parseSecret<{ token: string; headers: Record<string, string> }>(secrets.get(`request:${copy!.id}`)!);
    expect(mine?.token).toBe("tok-9f2");
    expect(Object.values(mine?.headers ?? {})).toEqual(["hidden"]);
    expect(secrets.has("request:r1")).toBe(true);
  });
});

describe("tree", () => {
  it("moves within its siblings, stops at the ends, and removes a folder with its requests", () => {
    let ws = workspaceWithSecrets();
    ws = addItem(ws, "c1", { kind: "folder", id: "f1", name: "F", items: [] });
    ws = addItem(ws, "f1", { kind: "request", id: "r3", name: "inner", request: newRequestSetup() });
    const names = (w: Workspace) => w.collections[0]!.items.map((i) => i.name);
    expect(names(moveNode(ws, "f1", -1))).toEqual(["secret", "F", "plain"]);
    expect(moveNode(ws, "r1", -1)).toBe(ws);
    expect(allRequests(removeNode(ws, "f1")).map((r) => r.id)).toEqual(["r1", "r2"]);
  });

  it("puts a request made without a place beside the open one, else in the first collection, else in a new one", () => {
    const made = (id: string): RequestItem => ({ kind: "request", id, name: id, request: newRequestSetup() });
    const first = addRequestNear(emptyWorkspace(), null, made("n1"), "Default");
    expect(first.collections.map((c) => [c.name, c.items.map((i) => i.id)])).toEqual([["Default", ["n1"]]]);

    let ws = addItem(workspaceWithSecrets(), "c1", { kind: "folder", id: "f1", name: "F", items: [made("inner")] });
    ws = { ...ws, collections: [...ws.collections, { id: "c2", name: "Other", items: [] }] };
    const beside = addRequestNear(ws, "inner", made("n2"), "Default");
    expect(allRequests(beside).map((r) => r.id)).toEqual(["r1", "r2", "inner", "n2"]);
    expect((beside.collections[0]!.items[2] as { items: RequestItem[] }).items.map((r) => r.id)).toEqual(["inner", "n2"]);
    // No open request (or one that is gone): the first collection; no new collection.
    for (const near of [null, "gone"]) {
      const placed = addRequestNear(ws, near, made("n3"), "Default");
      expect(placed.collections.map((c) => c.items.at(-1)?.id)).toEqual(["n3", undefined]);
    }
    expect(ws.collections[0]!.items).toHaveLength(3);
  });

  it("reads a damaged or foreign document as far as it can", () => {
    const ws = readWorkspace({
      collections: [{ id: "c", name: "C", items: [{ kind: "bogus" }, { kind: "request", name: "r", request: { method: 5, timeoutSeconds: 900 } }] }],
      environments: "nope",
      activeEnvironmentId: "gone",
    });
    expect(ws.environments).toEqual([]);
    expect(ws.activeEnvironmentId).toBeNull();
    const [r] = allRequests(ws);
    expect(r!.request.method).toBe("GET");
    expect(r!.request.timeoutSeconds).toBe(120);
    expect(readWorkspace(null)).toEqual(emptyWorkspace());
  });
});

describe("response display", () => {
  it("writes sizes in binary units, as the limits are", () => {
    expect([0, 1023, 1024, 10 * 1024, 1536 * 1024, 5 * 1024 * 1024].map(formatBytes)).toEqual([
      "0 B",
      "1023 B",
      "1.00 KiB",
      "10.0 KiB",
      "1.50 MiB",
      "5.00 MiB",
    ]);
  });

  it("cuts only over-long lines, so the shown text joins back to the body", () => {
    const body = `short\n${"x".repeat(10)}\nend`;
    expect(displayText(body, 5)).toEqual({ text: "short\nxxxxx\nxxxxx\nend", split: true });
    expect(displayText("ab\ncd", 4)).toEqual({ text: "ab\ncd", split: false });
  });
});
