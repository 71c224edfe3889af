import { describe, expect, it, vi } from "vitest";
import type { FileEntry } from "../src/tools/ssh/api";
import { fileErrorText, parentOf, sizeText, sortEntries } from "../src/tools/ssh/files/model";
import { DEFAULT_FILES_LAYOUT, FILES_LAYOUT_KEY, FILES_WIDTH, loadFilesLayout, parseFilesLayout, saveFilesLayout, TERMINAL_MIN_WIDTH, widestFiles } from "../src/tools/ssh/files/layout";
import { actionOf } from "../src/tools/ssh/keys";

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

describe("file column layout", () => {
  it.each([
    ["nothing stored", null, DEFAULT_FILES_LAYOUT],
    ["not JSON", "{", DEFAULT_FILES_LAYOUT],
    ["not an object", "42", DEFAULT_FILES_LAYOUT],
    ["a stored choice", '{"width":520,"shown":false}', { width: 520, shown: false }],
    ["too narrow", '{"width":10,"shown":true}', { width: FILES_WIDTH.min, shown: true }],
    ["too wide", '{"width":1e9,"shown":true}', { width: FILES_WIDTH.max, shown: true }],
    ["wrong types", '{"width":"wide","shown":"no"}', DEFAULT_FILES_LAYOUT],
    ["half a choice", '{"shown":false}', { width: FILES_WIDTH.normal, shown: false }],
  ])("reads %s", (_what, text, layout) => {
    expect(parseFilesLayout(text)).toEqual(layout);
  });

  it("keeps a choice for the next window, and a storage that refuses changes nothing", () => {
    const store = new Map<string, string>();
    vi.stubGlobal("localStorage", { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) });
    saveFilesLayout({ width: 455.6, shown: false });
    expect(JSON.parse(store.get(FILES_LAYOUT_KEY)!)).toEqual({ width: 456, shown: false });
    expect(loadFilesLayout()).toEqual({ width: 456, shown: false });
    const refuse = () => {
      throw new Error("denied");
    };
    vi.stubGlobal("localStorage", { getItem: refuse, setItem: refuse });
    expect(() => saveFilesLayout({ width: 300, shown: true })).not.toThrow();
    expect(loadFilesLayout()).toEqual(DEFAULT_FILES_LAYOUT);
    vi.unstubAllGlobals();
  });

  it("leaves the terminal its minimum, and the column its own", () => {
    expect(widestFiles(944)).toBe(944 - TERMINAL_MIN_WIDTH);
    expect(widestFiles(400)).toBe(FILES_WIDTH.min);
    expect(widestFiles(5000)).toBe(FILES_WIDTH.max);
  });
});

describe("page keys of the file column and the shortcut list", () => {
  const key = (key: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey", boolean>> = {}) => ({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
  it.each([
    ["Ctrl+Shift+B", key("B", { ctrlKey: true, shiftKey: true }), false, "toggle-files"],
    ["Ctrl+B stays the terminal's", key("b", { ctrlKey: true }), false, null],
    ["⌘B", key("b", { metaKey: true }), true, "toggle-files"],
    ["Ctrl+Shift+/ (types ?)", key("?", { ctrlKey: true, shiftKey: true }), false, "shortcuts"],
    ["⌘/", key("/", { metaKey: true }), true, "shortcuts"],
    ["Ctrl+/ stays the terminal's", key("/", { ctrlKey: true }), false, null],
    ["F6 leaves the terminal", key("F6"), false, "next-pane"],
    ["Shift+F6 goes back", key("F6", { shiftKey: true }), false, "previous-pane"],
    ["F6 on macOS too", key("F6"), true, "next-pane"],
    ["Ctrl+F6 stays the terminal's", key("F6", { ctrlKey: true }), false, null],
  ])("%s", (_what, e, mac, action) => {
    expect(actionOf(e, mac)).toBe(action);
  });
});
