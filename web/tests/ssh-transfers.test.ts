import { describe, expect, it } from "vitest";
import { translate } from "../src/i18n";
import { en } from "../src/i18n/en";
import type { TaskStatus } from "../src/tools/ssh/api";
import {
  acceptDrop,
  addSample,
  bytesText,
  clockText,
  encodeDrag,
  fraction,
  isActiveStatus,
  remainingSeconds,
  speedOf,
  statusText,
  taskActions,
  taskErrorText,
  transferCommandError,
  TRANSFER_TEXTS,
  type Sample,
} from "../src/tools/ssh/transfers/model";

const MiB = 1024 * 1024;

/** The samples a series of polls leaves, fed one after another. */
const feed = (polls: [number, number][], windowMs?: number) => polls.reduce<Sample[]>((s, [at, bytes]) => addSample(s, at, bytes, windowMs), []);

describe("transfer speed and time left", () => {
  it.each([
    { what: "one poll says nothing yet", polls: [[0, 0]], speed: null },
    { what: "polls closer than 0.4 s say nothing yet", polls: [[0, 0], [300, MiB]], speed: null },
    { what: "steady 1 MiB every 0.5 s is 2 MiB/s", polls: [[0, 0], [500, MiB], [1000, 2 * MiB], [1500, 3 * MiB]], speed: 2 * MiB },
    // A stall after a fast start brings the speed down as the fast polls leave the window.
    { what: "only the last 4 s count", polls: [[0, 0], [500, 50 * MiB], [5000, 50 * MiB], [9000, 54 * MiB]], speed: MiB },
    // An overwrite starts the copy again from zero: the old series must not give a negative speed.
    { what: "a count that goes down starts a new series", polls: [[0, 0], [500, 8 * MiB], [1000, 0], [1500, MiB]], speed: 2 * MiB },
    { what: "a repeated poll changes nothing", polls: [[0, 0], [1000, MiB], [1000, MiB]], speed: MiB },
  ] as { what: string; polls: [number, number][]; speed: number | null }[])("$what", ({ polls, speed }) => {
    expect(speedOf(feed(polls))).toBe(speed);
  });

  it("keeps one sample before the window as the baseline and drops the older ones", () => {
    const s = feed([[0, 0], [1000, 1], [2000, 2], [3000, 3]], 1500);
    expect(s.map((x) => x.at)).toEqual([1000, 2000, 3000]);
  });

  it.each([
    { total: 10 * MiB, done: 4 * MiB, speed: 2 * MiB, left: 3 },
    { total: 10 * MiB, done: 9 * MiB, speed: 3 * MiB, left: 1 }, // rounds up: never "0:00" while bytes remain
    { total: 10 * MiB, done: 10 * MiB, speed: 0, left: 0 },
    { total: 10 * MiB, done: MiB, speed: 0, left: null }, // stalled
    { total: 10 * MiB, done: MiB, speed: null, left: null },
    { total: 0, done: 0, speed: MiB, left: null }, // size not reported yet
  ])("$done of $total at $speed B/s leaves $left s", ({ total, done, speed, left }) => {
    expect(remainingSeconds(total, done, speed)).toBe(left);
  });

  it("writes sizes, speeds and times compactly", () => {
    expect([bytesText(0), bytesText(1536), bytesText(300 * MiB), bytesText(5 * 1024 * MiB)]).toEqual(["0 B", "1.5 KiB", "300 MiB", "5.0 GiB"]);
    expect([clockText(7), clockText(750), clockText(3723)]).toEqual(["0:07", "12:30", "1:02:03"]);
  });

  it("shows a completed empty file or folder as done, and nothing else without a size", () => {
    expect(fraction({ status: "completed", total_bytes: 0, transferred_bytes: 0 })).toBe(1);
    expect(fraction({ status: "running", total_bytes: 0, transferred_bytes: 0 })).toBe(0);
    expect(fraction({ status: "running", total_bytes: 4, transferred_bytes: 1 })).toBe(0.25);
  });
});

describe("transfer statuses", () => {
  // status: active, cancel, retry, resolve, reveal (for a file download)
  const table: [TaskStatus, boolean, boolean, boolean, boolean, boolean][] = [
    ["queued", true, true, false, false, false],
    ["running", true, true, false, false, false],
    ["finalizing", true, false, false, false, false],
    ["waiting_conflict", true, true, false, true, false],
    ["completed", false, false, false, false, true],
    ["failed", false, false, true, false, false],
    ["cancelled", false, false, true, false, false],
    ["skipped", false, false, false, false, false],
  ];

  it.each(table)("%s", (status, active, cancel, retry, resolve, reveal) => {
    expect(isActiveStatus(status)).toBe(active);
    expect(taskActions({ status, direction: "download", is_directory: false })).toEqual({ cancel, retry, resolve, reveal });
  });

  it("offers to show only downloaded files, not uploads or folders", () => {
    expect(taskActions({ status: "completed", direction: "upload", is_directory: false }).reveal).toBe(false);
    expect(taskActions({ status: "completed", direction: "download", is_directory: true }).reveal).toBe(false);
  });

  it("names every status differently, in both languages", () => {
    const texts = table.map(([s]) => statusText(s));
    expect(new Set(texts).size).toBe(texts.length);
    expect(texts.filter((x) => !(x in en))).toEqual([]);
  });
});

describe("transfer failures", () => {
  it("has English for every native transfer text", () => {
    expect(TRANSFER_TEXTS.filter((x) => !(x in en))).toEqual([]);
    expect(TRANSFER_TEXTS.length).toBe(24); // all 25 but the residual-file text, matched by its prefix
  });

  it("keeps the path of a temporary file that could not be removed", () => {
    const task = { error: "临时文件清理失败：/srv/a/.kavo-upload-1", error_code: "residual_temp" };
    expect(taskErrorText(task)).toBe("临时文件清理失败：/srv/a/.kavo-upload-1");
    expect(taskErrorText({ error: null, error_code: null })).toBeNull();
  });

  it("says how many entries a folder download left out, in both languages", () => {
    const key = "无效的下载文件名：{0} 个名称不是 UTF-8 的项目未下载";
    for (const n of [1, 3]) {
      const text = `无效的下载文件名：${n} 个名称不是 UTF-8 的项目未下载`;
      expect(taskErrorText({ error: text, error_code: "invalid_name" })).toBe(text);
    }
    expect(translate(en, key, [1])).toBe("Invalid file name: 1 item was left out because its name is not UTF-8");
    expect(translate(en, key, [3])).toBe("Invalid file names: 3 items were left out because their names are not UTF-8");
  });

  // "local_io" and "invalid_name" are both local-pane and transfer codes with different texts.
  it.each([
    ["local", { code: "local_io", context: "本地文件操作失败" }, "本地文件操作失败"],
    ["local", { code: "local_io", context: "无法读取本地目录" }, "无法读取本地目录"],
    ["remote", { code: "invalid_name", context: "无效的下载文件名" }, "无效的下载文件名"],
    ["local", { code: "invalid_name", context: "无效的本地文件名" }, "无效的本地文件名"],
    ["remote", { code: "sftp_not_ready", context: "SFTP 会话尚未就绪" }, "SFTP 会话尚未就绪"],
    ["remote", { code: "conflict", context: "目标文件已存在" }, "目标文件已存在"],
  ] as const)("%s %o reads %s", (side, e, text) => {
    expect(transferCommandError(side, e)).toBe(text);
  });
});

describe("dragging entries between the panes", () => {
  const from = { group: "tab-1", side: "remote" as const, directory: "/srv", names: ["a", "b"] };

  it.each([
    ["the other side of the same session", encodeDrag(from), "tab-1", "local", from],
    ["the same side", encodeDrag(from), "tab-1", "remote", null],
    ["another session's pane", encodeDrag(from), "tab-2", "local", null],
    ["no names", encodeDrag({ ...from, names: [] }), "tab-1", "local", null],
    ["101 names", encodeDrag({ ...from, names: Array.from({ length: 101 }, (_, i) => `n${i}`) }), "tab-1", "local", null],
    ["a name that is not text", JSON.stringify({ ...from, names: ["a", 1] }), "tab-1", "local", null],
    ["text that is not JSON", "/etc/passwd", "tab-1", "local", null],
  ] as const)("from %s", (_what, data, group, side, want) => {
    expect(acceptDrop(data, group, side)).toEqual(want);
  });
});
