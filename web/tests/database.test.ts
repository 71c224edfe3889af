// The Database page's pure parts: which statement Ctrl+Enter runs, how cells read in the
// grid and on the clipboard, and the page's own records.
import { describe, expect, it } from "vitest";
import type { DatabaseCell } from "../src/tools/database/api";
import { COLUMN_MIN, COLUMN_START_MAX, columnWidths, detailText, formatBytes, gridText, jsonValue, numericColumns, tsvGrid, tsvRow } from "../src/tools/database/cells";
import { hiddenOf, readConnections, connectionsDocument, newConnection, setHidden, targetOf } from "../src/tools/database/model";
import { splitStatements, statementAt } from "../src/tools/database/sql-split";

const text = (value: string, extra: Partial<{ truncated: boolean; size_bytes: number }> = {}): DatabaseCell => ({
  kind: "text",
  value,
  size_bytes: new TextEncoder().encode(value).length,
  truncated: false,
  ...extra,
});
const num = (value: string): DatabaseCell => ({ kind: "number", value, size_bytes: value.length, truncated: false });
const NULL: DatabaseCell = { kind: "null" };

describe("statement splitting", () => {
  it.each([
    ["two statements", "select 1; select 2", ["select 1;", "select 2"]],
    ["semicolon in a literal", "select ';' ; select 2", ["select ';' ;", "select 2"]],
    ["doubled quote and backslash", "select 'it''s;', 'a\\';b'; x", ["select 'it''s;', 'a\\';b';", "x"]],
    ["double-quoted and back-quoted names", 'select "a;b", `c;d`; y', ['select "a;b", `c;d`;', "y"]],
    ["line comments", "select 1 -- a;b\n; # c;d\nselect 2", ["select 1 -- a;b\n;", "select 2"]],
    ["dashes without a blank are not a comment", "select 1 --x; delete from t", ["select 1 --x;", "delete from t"]],
    ["block comment", "select /* ; */ 1; select 2", ["select /* ; */ 1;", "select 2"]],
    ["only comments and semicolons", ";; -- nothing\n/* x */ ;", []],
    ["unclosed literal runs to the end", "select 'a; select 2", ["select 'a; select 2"]],
    ["blank lines around", "\n\n  select 1  \n\n", ["select 1"]],
  ])("%s", (_, sql, want) => {
    expect(splitStatements(sql).map((s) => s.text)).toEqual(want);
  });

  it("keeps offsets that point into the text", () => {
    const sql = "  select 1;\n\nupdate t set a = 'x;y' where id = 2;\n";
    for (const s of splitStatements(sql)) expect(sql.slice(s.from, s.to)).toBe(s.text);
  });

  it.each([
    ["inside the first", 3, "select 1;"],
    ["right after its semicolon", 9, "select 1;"],
    ["on the blank line after it", 10, "select 1;"],
    ["at the start of the second", 11, "select 2;"],
    ["inside the last, without a semicolon", 25, "select 3"],
    ["past the end", 99, "select 3"],
  ])("the statement at the cursor: %s", (_, pos, want) => {
    expect(statementAt("select 1;\n\nselect 2;\nselect 3", pos)?.text).toBe(want);
  });

  it("has no statement in an empty text", () => {
    expect(statementAt("  -- only a comment\n", 3)).toBeNull();
  });
});

describe("cells", () => {
  it("reads NULL, numbers, blobs and text in the grid", () => {
    expect(gridText(NULL)).toBe("NULL");
    expect(gridText(num("-12.50"))).toBe("-12.50");
    expect(gridText(text("a\nb\tc"))).toBe("a↵b⇥c");
    expect(gridText(text("x".repeat(500)))).toHaveLength(201);
    expect(gridText({ kind: "blob", value: "/w==", size_bytes: 1, truncated: false })).toBe("/w==");
  });

  it("recognises whole JSON objects and arrays only", () => {
    expect(jsonValue(text('{"b":1,"a":[1,2]}'))).toEqual({ b: 1, a: [1, 2] });
    expect(jsonValue(text("[1,2]"))).toEqual([1, 2]);
    expect(jsonValue(text("{not json}"))).toBeUndefined();
    expect(jsonValue(text("42"))).toBeUndefined();
    expect(jsonValue(text('{"a":1}', { truncated: true }))).toBeUndefined();
    expect(detailText(text('{"a":1}'))).toBe('{\n  "a": 1\n}');
  });

  it("copies TSV that a spreadsheet reads back", () => {
    const result = {
      columns: ["id", "note", 'say "hi"'],
      rows: [
        [num("1"), text("plain"), NULL],
        [num("2"), text('tab\there "q"'), text("line\nbreak")],
      ],
    };
    expect(tsvRow(result.rows[0]!)).toBe("1\tplain\t");
    expect(tsvGrid(result)).toBe('id\tnote\t"say ""hi"""\n1\tplain\t\n2\t"tab\there ""q"""\t"line\nbreak"');
  });

  it("right-aligns a column only when all its values are numbers", () => {
    const result = { columns: ["a", "b", "c", "d"], rows: [[num("1"), num("2"), NULL, text("x")], [NULL, text("3"), NULL, num("4")]] };
    expect(numericColumns(result)).toEqual([true, false, false, false]);
  });

  it("sizes columns to their widest content, within their bounds", () => {
    // 7 px per value character, 8 per header character, badges 6 per character plus 8.
    const measure = { header: (s: string) => s.length * 8, cell: (s: string) => s.length * 7, badge: (s: string) => s.length * 6 + 8 };
    const short = Array.from({ length: 450 }, (_, i) => [num(String(i % 10)), text("ab"), NULL, NULL]);
    // The widest value is far down the result: every row counts, not only the first screen.
    short[420] = [num("1"), text("x".repeat(20)), NULL, NULL];
    short[3] = [num("2"), text("ab"), text("y".repeat(1000)), { kind: "blob", value: "AP8=", size_bytes: 2, truncated: false }];
    const widths = columnWidths({ columns: ["id", "name", "body", "a_rather_long_header"], rows: short }, measure);
    expect(widths[0]).toBe(COLUMN_MIN);
    expect(widths[1]).toBe(20 * 7 + 17);
    expect(widths[2]).toBe(COLUMN_START_MAX);
    // The header (20 characters and the grip) is wider than "AP8=" with its "Base64 · 2 B" badge.
    expect(widths[3]).toBe(Math.max(20 * 8 + 6, 4 * 7 + 12 * 6 + 8 + 5) + 17);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KiB"],
    [4194304, "4 MiB"],
    [262144, "256 KiB"],
  ])("formats %i bytes as %s", (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });
});

describe("records", () => {
  it("stores colour and time-out only when set, and reads back what it stored", () => {
    const c = { ...newConnection("mysql"), name: "x", user: " root " };
    const doc = connectionsDocument([c, { ...c, id: "b", color: "green", connect_timeout_ms: 5000 }]) as { connections: Record<string, unknown>[] };
    expect("color" in doc.connections[0]!).toBe(false);
    expect("connect_timeout_ms" in doc.connections[0]!).toBe(false);
    expect(doc.connections[1]).toMatchObject({ color: "green", connect_timeout_ms: 5000 });
    expect(readConnections(JSON.parse(JSON.stringify(doc)))).toEqual([c, { ...c, id: "b", color: "green", connect_timeout_ms: 5000 }]);
  });

  it("builds the server config with the engine's port, trimmed fields and TLS only when enabled", () => {
    const c = { ...newConnection("postgres"), host: " db ", user: " u ", database: " app ", ssl: { enabled: false, reject_unauthorized: true, ca_path: "/ca", cert_path: "", key_path: "" } };
    expect(targetOf(c, "pw")).toEqual({ engine: "postgres", config: { host: "db", port: 5432, user: "u", password: "pw", database: "app", ssl: null } });
    const m = { ...newConnection("mysql"), port: 3307, connect_timeout_ms: 2000, ssl: { ...c.ssl, enabled: true } };
    expect(targetOf(m, "")).toMatchObject({ engine: "mysql", config: { port: 3307, connect_timeout_ms: 2000, ssl: { enabled: true, ca_path: "/ca" } } });
    expect(targetOf({ ...newConnection("sqlite"), path: "/tmp/a.db" }, "")).toEqual({ engine: "sqlite", path: "/tmp/a.db" });
  });

  it("keys hidden tables by connection and database, and forgets empty lists", () => {
    const c = { ...newConnection("postgres"), id: "c1", database: "app" };
    let h = setHidden({}, c, "b_table", true);
    h = setHidden(h, c, "a_table", true);
    expect(h).toEqual({ c1: { app: ["a_table", "b_table"] } });
    expect(hiddenOf(h, { ...c, database: "other" })).toEqual([]);
    h = setHidden(setHidden(h, c, "a_table", false), c, "b_table", false);
    expect(h).toEqual({});
  });
});
