import { describe, expect, it } from "vitest";
import { ENGINE_SUMMARY, engineProblem, fileCallSummary } from "../src/components/engine-errors";
import { en } from "../src/i18n/en";

describe("engine error summaries", () => {
  it.each([
    ["请求失败：Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", "unreachable"],
    ["请求失败：Could not resolve host: nowhere.invalid", "unknown_host"],
    ["请求失败：Operation timed out after 3001 milliseconds with 0 bytes received", "timeout"],
    ["请求失败：SSL certificate problem: self-signed certificate", "certificate"],
    ["请求失败：Empty reply from server", "closed"],
    ['无法连接 PostgreSQL：connection to server at "127.0.0.1", port 1 failed: Connection refused\n\tIs the server running on that host?', "refused"],
    ['无法连接 PostgreSQL：connection to server at "127.0.0.1", port 5432 failed: FATAL:  password authentication failed for user "kavo"', "authentication"],
    ['无法连接 PostgreSQL：could not translate host name "db.invalid" to address: Name or service not known', "unknown_host"],
    ["无法连接 MySQL：Access denied for user 'kavo'@'localhost' (using password: YES)", "authentication"],
    ["无法连接 MySQL：Can't connect to server on '127.0.0.1' (111)", "refused"],
    ["无法连接 MySQL：Unknown server host 'db.invalid' (-2)", "unknown_host"],
    ["连接超时（5 秒），请检查主机与端口：timeout expired", "timeout"],
    // The page's own sentences and other engine errors keep their text.
    ["先为这个标签页选择一个连接", null],
    ['查询失败：ERROR:  relation "nope" does not exist', null],
  ])("%s", (text, problem) => {
    expect(engineProblem(text)).toBe(problem);
  });

  it("has an English summary for each problem", () => {
    for (const zh of Object.values(ENGINE_SUMMARY)) expect(en[zh], zh).toBeTypeOf("string");
  });

  it.each([
    ["failed to read /tmp/x.json: stream did not contain valid UTF-8", "文件不是 UTF-8 文本"],
    ["forbidden path: /etc/shadow", "这个文件不在允许访问的范围内，请通过对话框选择"],
    ["file is larger than 32 MiB: /tmp/big", "文件超过 32 MiB"],
    ["open /tmp/nope: No such file or directory", "文件不存在"],
    ["something else entirely", "文件操作失败"],
  ])("a file call's failure %s is summarised, in both languages", (text, summary) => {
    expect(fileCallSummary(text)).toBe(summary);
    expect(en[summary], summary).toBeTypeOf("string");
  });
});
