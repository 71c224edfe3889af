// The Markdown page's pure parts: where preview images come from, which links a save
// carries along and how they are rewritten, draft titles, the preview's HTML, and the
// draft saver's timing.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DRAFT_SAVE_DELAY_MS, DraftSaver } from "../src/tools/markdown/draftSaver";
import { countWords, draftTitle, imageMarkdown, imageTargets, localImagePath, replaceLinkTargets, suggestedFileName } from "../src/tools/markdown/paths";
import { renderMarkdown } from "../src/tools/markdown/render";

describe("preview image paths", () => {
  it.each([
    ["/notes/report.md", "report.assets/chart-1.png", "/notes/report.assets/chart-1.png"],
    ["/notes/report.md", "./img/a%20b.png", "/notes/img/a b.png"],
    ["/notes/sub/report.md", "../shared/x.png?v=2#top", "/notes/shared/x.png"],
    ["/notes/report.md", "../../../../x.png", "/x.png"],
    [null, "/data/markdown-drafts/assets/image-1.png", "/data/markdown-drafts/assets/image-1.png"],
    [null, "report.assets/chart.png", null],
    ["/notes/report.md", "https://example.com/a.png", null],
    ["/notes/report.md", "data:image/png;base64,AAAA", null],
    ["/notes/report.md", "//cdn.example.com/a.png", null],
  ])("%s + %s → %s", (doc, src, want) => {
    expect(localImagePath(doc, src)).toBe(want);
  });
});

describe("image links carried by a save", () => {
  const body = [
    "# Report",
    "![chart](report.assets/chart.png) and ![again](report.assets/chart.png \"title\")",
    "![spaced](</data/markdown-drafts/assets/Screen Shot-1.png>)",
    "![web](https://example.com/a.png)",
    "`![code](report.assets/in-code.png)`",
    "```",
    "![fenced](report.assets/fenced.png)",
    "```",
    "[not an image](report.assets/chart.png)",
    "![longer](report.assets/chart.png.bak)",
  ].join("\n");

  it("finds each image destination once, outside code", () => {
    expect(imageTargets(body)).toEqual([
      "report.assets/chart.png",
      "/data/markdown-drafts/assets/Screen Shot-1.png",
      "https://example.com/a.png",
      "report.assets/chart.png.bak",
    ]);
  });

  it("rewrites whole destinations only, in image and plain links, and brackets targets with spaces", () => {
    const out = replaceLinkTargets(body, [
      { source: "report.assets/chart.png", target: "new name.assets/chart.png" },
      { source: "/data/markdown-drafts/assets/Screen Shot-1.png", target: "new name.assets/Screen Shot-1.png" },
    ]);
    expect(out).toContain("![chart](<new name.assets/chart.png>) and ![again](<new name.assets/chart.png> \"title\")");
    expect(out).toContain("![spaced](<new name.assets/Screen Shot-1.png>)");
    expect(out).toContain("[not an image](<new name.assets/chart.png>)");
    expect(out).toContain("![longer](report.assets/chart.png.bak)");
    expect(out).toContain("![web](https://example.com/a.png)");
  });

  it("writes an image link for a pasted file", () => {
    expect(imageMarkdown("Screen [1]", "doc.assets/Screen-1-17.png")).toBe("![Screen 1](doc.assets/Screen-1-17.png)");
    expect(imageMarkdown("a", "/tmp/my data/a-1.png")).toBe("![a](</tmp/my data/a-1.png>)");
  });
});

describe("draft titles and names", () => {
  it.each([
    ["# 周报\n\n内容", "周报"],
    ["\n\n  ## Plan ##\n", "Plan"],
    ["> quoted first", "quoted first"],
    ["- item", "item"],
    ["   \n\t\n", ""],
    ["x".repeat(80), "x".repeat(60)],
  ])("%j → %j", (body, title) => {
    expect(draftTitle(body)).toBe(title);
  });

  it("suggests a file name without characters file systems refuse", () => {
    expect(suggestedFileName('a/b: "c"?')).toBe("a b c.md");
    expect(suggestedFileName("")).toBe("untitled.md");
  });

  it("counts Han characters one each and other words by runs", () => {
    expect(countWords("写作 mode 2 个")).toBe(5);
    expect(countWords("")).toBe(0);
  });
});

describe("preview HTML", () => {
  it("keeps image links out of src, gives headings ids and renders tables", () => {
    const html = renderMarkdown("# 安装 步骤\n\n## Use\n\n## Use\n\n![a](x.png)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
    expect(html).toContain('<h1 id="安装-步骤">');
    expect(html).toContain('<h2 id="use-1">');
    expect(html).toContain('<img alt="a" data-src="x.png">');
    expect(html).not.toMatch(/<img[^>]* src=/);
    expect(html).toContain("<table>");
  });
});

describe("draft saver", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("saves once after the pause, restarting it on each change, and reuses the first id", async () => {
    const calls: [string | null, string][] = [];
    let release: () => void = () => {};
    const save = vi.fn((id: string | null, _title: string, body: string) => {
      calls.push([id, body]);
      return new Promise<string>((resolve) => (release = () => resolve(id ?? "a".repeat(32))));
    });
    const saved = vi.fn();
    const saver = new DraftSaver(save, null, saved);
    saver.schedule("t", "a");
    vi.advanceTimersByTime(DRAFT_SAVE_DELAY_MS - 1);
    saver.schedule("t", "ab");
    vi.advanceTimersByTime(DRAFT_SAVE_DELAY_MS - 1);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual([[null, "ab"]]);
    // A change while the first save (which makes the id) is still running waits for it.
    saver.schedule("t", "abc");
    await vi.advanceTimersByTimeAsync(DRAFT_SAVE_DELAY_MS);
    expect(save).toHaveBeenCalledTimes(1);
    release();
    await vi.waitFor(() => expect(save).toHaveBeenCalledTimes(2));
    expect(calls[1]).toEqual(["a".repeat(32), "abc"]);
    release();
    await saver.flush();
    expect(saved).toHaveBeenCalledTimes(2);
  });

  it("keeps a failed change for the next flush, and cancel drops a waiting one", async () => {
    const save = vi.fn().mockRejectedValueOnce("disk full").mockResolvedValue("b".repeat(32));
    const states: string[] = [];
    const saver = new DraftSaver(save, null, () => {}, (s) => states.push(s.kind));
    saver.schedule("t", "x");
    await saver.flush();
    expect(states.at(-1)).toBe("failed");
    await saver.flush();
    expect(save).toHaveBeenLastCalledWith(null, "t", "x");
    expect(saver.id).toBe("b".repeat(32));
    saver.schedule("t", "y");
    saver.cancel();
    vi.advanceTimersByTime(DRAFT_SAVE_DELAY_MS * 2);
    await saver.flush();
    expect(save).toHaveBeenCalledTimes(2);
  });
});
