import { describe, expect, it } from "vitest";
import type { FileEntry } from "../src/tools/ssh/api";
import { fileErrorText, parentOf, sizeText, sortEntries } from "../src/tools/ssh/files/model";

const e = (name: string, kind: FileEntry["kind"] = "file", size: number | null = 0, modified_at: string | null = null): FileEntry => ({ name, kind, size, modified_at });

describe("file pane ordering", () => {
  const entries = [e("b.txt", "file", 30), e("A", "directory", 4096), e(".hidden", "file", 1), e("a.txt", "file", 10), e("file10", "file", 5), e("file9", "file", 50)];

  it("puts folders first, compares names without case and numbers by value, hides dot files", () => {
    expect(sortEntries(entries, { key: "name", ascending: true }, false).map((x) => x.name)).toEqual(["A", "a.txt", "b.txt", "file9", "file10"]);
    expect(sortEntries(entries, { key: "name", ascending: true }, true).map((x) => x.name)).toContain(".hidden");
  });

  it("sorts by size either way, folders still first", () => {
    expect(sortEntries(entries, { key: "size", ascending: true }, false).map((x) => x.name)).toEqual(["A", "file10", "a.txt", "b.txt", "file9"]);
    expect(sortEntries(entries, { key: "size", ascending: false }, false).map((x) => x.name)).toEqual(["A", "file9", "b.txt", "a.txt", "file10"]);
  });

  it("does not change the loaded array", () => {
    const copy = entries.slice();
    sortEntries(entries, { key: "name", ascending: false }, true);
    expect(entries).toEqual(copy);
  });
});

describe("file pane paths and sizes", () => {
  it.each([
    ["/", "/"],
    ["/home", "/"],
    ["/home/kavo", "/home"],
    ["/home/kavo/", "/home"],
  ])("parent of %s is %s", (path, parent) => expect(parentOf(path)).toBe(parent));

  it("shows sizes in binary units and nothing for folders", () => {
    expect([sizeText(e("x", "file", 512)), sizeText(e("x", "file", 1536)), sizeText(e("x", "file", 50 * 1024 * 1024)), sizeText(e("x", "directory", 4096))]).toEqual(["512 B", "1.5 KiB", "50 MiB", ""]);
  });
});

describe("file command failures", () => {
  it("tells the two sides' shared codes apart", () => {
    expect(fileErrorText("remote", { code: "stale_cursor", context: "" })).toBe("目录游标已过期");
    expect(fileErrorText("local", { code: "stale_cursor", context: "" })).toBe("本地目录已变化，请刷新");
    expect(fileErrorText("remote", { code: "invalid_path", context: "无效的远程文件名" })).toBe("无效的远程文件名");
    expect(fileErrorText("remote", { code: "invalid_path", context: "无效的远程路径" })).toBe("无效的远程路径");
  });
});
