// The Markdown page's pure parts: where preview images come from, which links a save
// carries along and how they are rewritten, draft titles, the preview's HTML, and the
// draft saver's timing.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DRAFT_SAVE_DELAY_MS, DraftSaver } from "../src/tools/markdown/draft-saver";
import { countWords, draftTitle, imageMarkdown, imageTargets, linkDestination, localImagePath, replaceLinkTargets, suggestedFileName } from "../src/tools/markdown/paths";
import { BlockHeights } from "../src/tools/markdown/block-heights";
import { sameBlocks } from "../src/tools/markdown/preview-window";
import { blockAtLine, blockHtml, DocumentRenderer, documentHtml, lineInBlock, renderBlocks, renderMarkdown, type RenderedDoc } from "../src/tools/markdown/render";
import { applyPatch, editsOf, packDoc, RenderSession, ReplyParts, replyMessages, unpackDoc, type RenderReply } from "../src/tools/markdown/render-session";
import { holdsAt, stringOfText, TextChunks, textOfChunks, utf8LengthOf } from "../src/tools/markdown/text-chunks";
import { encodeArguments, TextInPieces } from "../src/bridge";
import { utf8Length } from "../src/bridge/utf8";
import { PreviewRenderer, type RenderResult } from "../src/tools/markdown/render-jobs";
import { ChangeSet, Text } from "@codemirror/state";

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

  // The file the preview shows for a link this page writes (or a move rewrites), read the
  // way the preview reads it: markdown-it's destination, then localImagePath.
  const shownFile = (doc: string | null, markdown: string) => {
    const m = /data-src="([^"]*)"/.exec(renderMarkdown(markdown));
    if (!m) return null;
    const src = m[1]!.replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
    return localImagePath(doc, src);
  };

  it.each([
    ["q#1"],
    ["what?"],
    ["100%"],
    ["a%20b"],
    ["my doc"],
    ["line\nbreak"],
    ["tab\there"],
    ["(paren"],
    ["a&amp;b"],
    ["x<y>z"],
    ["back\\slash"],
    ["报告 #2"],
    ["c:d"],
  ])("names with %j resolve to the file, before and after a move", (stem) => {
    const folder = `${stem}.assets`;
    const doc = `/notes/${stem}.md`;
    const link = imageMarkdown("shot", `${folder}/shot-1.png`);
    expect(shownFile(doc, link)).toBe(`/notes/${folder}/shot-1.png`);
    // A draft's image, linked by its absolute path.
    expect(shownFile(null, imageMarkdown("d", `/data/${folder}/d-1.png`))).toBe(`/data/${folder}/d-1.png`);
  });

  it.each([
    // Escapes, references and percent-encoding all name the same folder.
    ["![i](doc\\.assets/x.png)", "/notes/doc.assets/x.png"],
    ["![i](&#100;oc.assets/x.png)", "/notes/doc.assets/x.png"],
    ["![i](doc&period;assets&sol;x.png)", "/notes/doc.assets/x.png"],
    ["![i](%64oc.assets/x.png)", "/notes/doc.assets/x.png"],
    ["![i](<doc.assets/x.png>)", "/notes/doc.assets/x.png"],
    ["![i](doc.assets/x.png#frag)", "/notes/doc.assets/x.png"],
    ["![i](a%2Fb/x.png)", null],
    ["![i](bad%E6.png)", null],
  ])("%s shows %s", (markdown, want) => {
    expect(shownFile("/notes/doc.md", markdown)).toBe(want);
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
    expect(out).toContain("![chart](<new%20name.assets/chart.png>) and ![again](<new%20name.assets/chart.png> \"title\")");
    expect(out).toContain("![spaced](<new%20name.assets/Screen%20Shot-1.png>)");
    expect(out).toContain("[not an image](<new%20name.assets/chart.png>)");
    expect(out).toContain("![longer](report.assets/chart.png.bak)");
    expect(out).toContain("![web](https://example.com/a.png)");
  });

  it("writes an image link for a pasted file", () => {
    expect(imageMarkdown("Screen [1]", "doc.assets/Screen-1-17.png")).toBe("![Screen 1](doc.assets/Screen-1-17.png)");
    expect(imageMarkdown("a", "/tmp/my data/a-1.png")).toBe("![a](</tmp/my%20data/a-1.png>)");
    expect(linkDestination("q#1.assets/shot-1.png")).toBe("<q%231.assets/shot-1.png>");
    expect(linkDestination("报告.assets/a.png")).toBe("报告.assets/a.png");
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

  it.each([
    ["写作 mode 2 个", 5],
    ["", 0],
    ["mode写作", 3],
    ["don't stop-here", 4],
    ["Ärger über Öl", 3],
    ["𝒳𝒴 and 𠀀", 3],
    ["### 1.2.3", 3],
  ])("counts Han characters one each and other words by runs: %j → %i", (text, n) => {
    expect(countWords(text)).toBe(n);
  });

  it("takes a title from the start of a long document without reading all of it", () => {
    expect(draftTitle("\n\n" + "长".repeat(5000) + "\n" + "x\n".repeat(100000))).toBe("长".repeat(60));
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

describe("preview blocks", () => {
  const SOURCE = [
    "[ref]: https://example.com", // 0
    "", // 1
    "# Title", // 2
    "", // 3
    "Para [one][ref]", // 4
    "still one", // 5
    "", // 6
    "<details><summary>More</summary>", // 7
    "", // 8
    "Hidden *text*", // 9
    "", // 10
    "- a", // 11
    "- b", // 12
    "", // 13
    "</details>", // 14
    "", // 15
    "## Title", // 16
    "", // 17
    "```", // 18
    "code", // 19
    "```", // 20
  ].join("\n");

  it("splits the document into top-level blocks whose HTML is the whole document's", () => {
    const doc = renderBlocks(SOURCE);
    expect(documentHtml(doc)).toBe(renderMarkdown(SOURCE));
    expect(doc.htmlLength).toBe(documentHtml(doc).length);
    const blocks = doc.blocks.map((_, i) => blockHtml(doc, i));
    // The raw <details> takes the blocks up to its end, so they nest as in the whole page.
    expect(blocks.length).toBe(5);
    expect(blocks[0]).toBe('<h1 id="title">Title</h1>\n');
    expect(blocks[1]).toContain('<a href="https://example.com">one</a>');
    expect(blocks[2]).toMatch(/^<details>[\s\S]*<li>b<\/li>[\s\S]*<\/details>\n$/);
    expect(blocks[3]).toBe('<h2 id="title-1">Title</h2>\n');
    expect(Array.from(doc.starts)).toEqual([2, 4, 7, 16, 18]);
    expect(Array.from(doc.stops)).toEqual([3, 6, 15, 17, 21]);
    expect(doc.anchors).toEqual(["title", "title-1"]);
    expect(Array.from(doc.anchorBlocks)).toEqual([0, 3]);
    expect(doc.lineCount).toBe(21);
    expect(doc.words).toBe(countWords(SOURCE));
  });

  it("maps source lines to blocks and back", () => {
    const doc = renderBlocks(SOURCE);
    expect(blockAtLine(doc, 0)).toEqual({ block: 0, fraction: 0 });
    expect(blockAtLine(doc, 5)).toEqual({ block: 1, fraction: 0.5 });
    // A blank line after a block is the block's end.
    expect(blockAtLine(doc, 6)).toEqual({ block: 1, fraction: 1 });
    expect(blockAtLine(doc, 99)).toEqual({ block: 4, fraction: 1 });
    expect(lineInBlock(doc, 2, 0.5)).toBe(11);
    expect(blockAtLine(renderBlocks(""), 3).block).toBe(-1);
  });

  it("stops an element that is never closed from taking the rest of a long document", () => {
    const para = "word ".repeat(200) + "\n\n";
    const doc = renderBlocks("<div>\n\n" + para.repeat(1000));
    expect(doc.blocks.length).toBeGreaterThan(100);
    expect(doc.blocks[0]!.length).toBeLessThan(300 * 1024);
  });

  it("tells the unchanged blocks at both ends of two renderings", () => {
    const a = renderBlocks("# A\n\none\n\ntwo\n\nthree\n");
    expect(sameBlocks(a, renderBlocks("# A\n\none\n\ntwo!\n\nthree\n"))).toEqual({ prefix: 2, suffix: 1 });
    expect(sameBlocks(a, renderBlocks("# A\n\none\n\na new one\n\ntwo\n\nthree\n"))).toEqual({ prefix: 2, suffix: 2 });
    expect(sameBlocks(a, a)).toEqual({ prefix: 4, suffix: 0 });
  });
});

describe("preview block heights", () => {
  it("places blocks by measured heights and estimates; a measurement moves only the blocks after it", () => {
    const h = new BlockHeights(Float64Array.from([10, 10, 10, 10]));
    expect(h.total()).toBe(40);
    expect(h.indexAt(25)).toBe(2);
    expect(h.indexAt(-5)).toBe(0);
    expect(h.indexAt(1000)).toBe(3);
    expect(h.measure(2, 30)).toBe(20);
    expect([h.top(1), h.top(2), h.top(3), h.total()]).toEqual([10, 20, 50, 60]);
    expect(h.indexAt(45)).toBe(2);
    expect(h.measure(0, 20)).toBe(10);
    expect(h.top(3)).toBe(60);
    expect(h.measure(0, 20)).toBe(0);
    expect(h.isMeasured(1)).toBe(false);
    // The measured blocks came out 50/20 of their estimates.
    expect(h.ratio()).toBe(2.5);
  });

  it("keeps the heights of the blocks around a replaced run, measured or not", () => {
    const h = new BlockHeights(Float64Array.from([10, 10, 10, 10, 10]));
    h.measure(0, 20);
    h.measure(2, 40);
    h.measure(4, 5);
    // Blocks 1..2 become three blocks of 7.
    const s = h.spliced(1, 2, Float64Array.from([7, 7, 7]));
    expect(Array.from({ length: s.count }, (_, i) => s.height(i))).toEqual([20, 7, 7, 7, 10, 5]);
    expect(Array.from({ length: s.count }, (_, i) => s.isMeasured(i))).toEqual([true, false, false, false, false, true]);
    expect([s.top(1), s.top(4), s.total()]).toEqual([20, 41, 56]);
    // The replaced measurement no longer counts: 25 measured for 20 estimated.
    expect(s.ratio()).toBe(1.25);
    // The one before is unchanged.
    expect(h.total()).toBe(85);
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

describe("rendering an edited document again", () => {
  const BASE = [
    "[ref]: https://example.com/ref",
    "",
    "# Title",
    "",
    "Intro with [a link][ref] and `code`.",
    "",
    "## Use",
    "",
    "- one",
    "- two",
    "",
    "  still two",
    "",
    "<details><summary>More</summary>",
    "",
    "Inside *details*.",
    "",
    "</details>",
    "",
    "| a | b |",
    "|---|---|",
    "| 1 | 2 |",
    "",
    "```js",
    "let x = 1;",
    "```",
    "",
    "> quoted",
    "continued lazily",
    "",
    "## Use",
    "",
    "Last paragraph",
    "===",
    "",
    "end",
  ].join("\n");

  const plain = (doc: RenderedDoc) => ({
    html: documentHtml(doc),
    blocks: doc.blocks,
    htmlLength: doc.htmlLength,
    starts: Array.from(doc.starts),
    stops: Array.from(doc.stops),
    anchors: doc.anchors,
    anchorBlocks: Array.from(doc.anchorBlocks),
    lineCount: doc.lineCount,
    words: doc.words,
  });

  // Edits that change how the text around them is read: a fence or a comment opened and
  // never closed, a blank line removed between blocks, a heading that repeats a slug, a
  // link reference defined, raw HTML left open, a setext underline.
  const EDITS: [string, (s: string) => string][] = [
    ["text typed in a paragraph", (s) => s.replace("Intro with", "Intro typed with")],
    ["a fence opened", (s) => s.replace("## Use\n\n- one", "```\n## Use\n\n- one")],
    ["a comment opened", (s) => s.replace("Inside", "<!-- Inside")],
    ["a blank line removed", (s) => s.replace("`code`.\n\n## Use", "`code`.\n## Use")],
    ["a paragraph joined to a list", (s) => s.replace("- two\n\n  still", "- two\n  still")],
    ["a heading repeating a slug", (s) => s.replace("# Title\n", "# Title\n\n## Use\n")],
    ["a reference defined", (s) => s.replace("end", "end\n\n[ref2]: /x\n") + "\n[more][ref2]"],
    ["raw HTML left open", (s) => s.replace("| a | b |", "<div>\n\n| a | b |")],
    ["a setext underline", (s) => s.replace("> quoted", "Heading\n---\n> quoted")],
    ["the end removed", (s) => s.slice(0, s.length - 10)],
    ["everything removed", () => ""],
  ];

  it.each(EDITS)("%s: the same blocks as rendering the new text whole", (_, change) => {
    const renderer = new DocumentRenderer();
    renderer.render(BASE);
    const next = change(BASE);
    expect(plain(renderer.render(next))).toEqual(plain(renderBlocks(next)));
    // And back.
    expect(plain(renderer.render(BASE))).toEqual(plain(renderBlocks(BASE)));
  });

  it("stays the same as a whole rendering through a run of random edits", () => {
    const pieces = ["\n", "\n\n", "#", "## h", "`", "```", "- ", "* ", "> ", "<div>", "</div>", "|", "---", "x", "word ", "1. ", "    ", "[ref]", "<!--", "-->"];
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    // Without the link reference, which makes every part holding one parsed whole.
    const long = Array.from({ length: 40 }, (_, i) => BASE.slice(BASE.indexOf("\n") + 1).replace(/Title/g, `Title ${i}`)).join("\n\n");
    const renderer = new DocumentRenderer();
    let text = long;
    renderer.render(text);
    for (let round = 0; round < 300; round++) {
      const at = random(text.length + 1);
      const cut = random(4) === 0 ? random(20) : 0;
      text = text.slice(0, at) + (cut ? "" : pieces[random(pieces.length)]!) + text.slice(at + cut);
      const got = plain(renderer.render(text));
      const want = plain(renderBlocks(text));
      if (JSON.stringify(got) !== JSON.stringify(want)) expect({ round, at, got }).toEqual({ round, at, got: want });
    }
    // Six hundred whole renderings: seconds on a busy machine, and no time is asserted here.
  }, 120_000);

  it("gives the page the whole rendering through editor changes sent as edits and answered as changed blocks", () => {
    const pieces = ["\n", "\n\n", "#", "## h", "`", "```", "- ", "> ", "<div>", "</div>", "|", "---", "x", "word ", "    ", "<!--", "-->", "# Title 3\n"];
    let seed = 11;
    const random = (n: number) => {
      seed = (seed * 48271) % 2147483647;
      return seed % n;
    };
    const long = Array.from({ length: 30 }, (_, i) => BASE.slice(BASE.indexOf("\n") + 1).replace(/Title/g, `Title ${i}`)).join("\n\n");
    const results: RenderResult[] = [];
    const renderer = new PreviewRenderer((r) => results.push(r), (message) => expect.fail(message));
    let doc = Text.of(long.split("\n"));
    renderer.open(1, long, true);
    for (let round = 0; round < 200; round++) {
      // One to three changes at once (several cursors, a replaced selection), in order.
      const specs: { from: number; to: number; insert: string }[] = [];
      let at = 0;
      for (let k = 1 + random(3); k > 0 && at <= doc.length; k--) {
        const from = at + random(Math.min(400, doc.length - at + 1));
        const to = Math.min(doc.length, from + (random(4) === 0 ? random(20) : 0));
        specs.push({ from, to, insert: to > from && random(2) ? "" : pieces[random(pieces.length)]! });
        at = to + 1;
      }
      const changes = ChangeSet.of(specs, doc.length);
      doc = changes.apply(doc);
      renderer.edit(1, doc, changes);
      // The page sends what gathered at a pause in the typing; now and then the preview is hidden.
      if (random(3) !== 0) continue;
      const render = random(8) !== 0;
      const before = results.at(-1)?.doc ?? null;
      renderer.flush(render);
      const last = results.at(-1)!;
      const text = doc.toString();
      expect(last.version).toBe(renderer.latest);
      if (!render) {
        expect(last.words).toBe(countWords(text));
        continue;
      }
      const got = plain(last.doc!);
      const want = plain(renderBlocks(text));
      if (JSON.stringify(got) !== JSON.stringify(want)) expect({ round, got }).toEqual({ round, got: want });
      // The blocks outside the change are those of the rendering before.
      const change = last.change;
      if (change && before) {
        const now = last.doc!.blocks;
        expect(now.length - change.added).toBe(before.blocks.length - change.removed);
        for (let i = 0; i < change.from; i++) expect(now[i]).toBe(before.blocks[i]);
        for (let i = change.from + change.added; i < now.length; i++) expect(now[i]).toBe(before.blocks[i - change.added + change.removed]);
      }
    }
    expect(results.filter((r) => r.change).length).toBeGreaterThan(10);
  }, 120_000);

  it("asks for the whole text when edits do not follow its copy, and answers a whole rendering to a page that lacks the one before", () => {
    const session = new RenderSession();
    const ask = (req: Parameters<RenderSession["handle"]>[0]): RenderReply => session.handle(req);
    expect(unpackDoc(ask({ id: 1, version: 1, render: true, have: null, text: "# A\n\none\n" }).doc!).blocks).toEqual(['<h1 id="a">A</h1>\n', "<p>one</p>\n"]);
    // An edit against a version it does not hold: lost or out of order.
    expect(ask({ id: 2, version: 3, render: true, have: 1, base: 2, edits: [[0, 0, "x"]] })).toEqual({ id: 2, resend: true });
    // In order: only the changed block comes back.
    const patch = ask({ id: 3, version: 2, render: true, have: 1, base: 1, edits: [[5, 5, "two and "]] }).patch!;
    expect(patch).toMatchObject({ base: 1, from: 1, removed: 1, blocks: ["<p>two and one</p>\n"], anchors: null });
    // Edits outside the text are refused, and the session starts afresh.
    expect(ask({ id: 4, version: 3, render: true, have: 2, base: 2, edits: [[0, 99, ""]] }).crash).toBeDefined();
    expect(ask({ id: 5, version: 4, render: true, have: 2, base: 3, edits: [] }).resend).toBe(true);
    // The page holds a rendering the session did not answer last: a whole one comes.
    const whole = ask({ id: 6, version: 5, render: true, have: 7, text: "# A\n\ntwo and one\n" });
    expect(unpackDoc(whole.doc!).blocks).toHaveLength(2);
    const next = ask({ id: 7, version: 6, render: true, have: 5, base: 5, edits: [[0, 3, "# B"]] });
    expect(applyPatch(unpackDoc(whole.doc!), next.patch!)).toMatchObject({ blocks: ['<h1 id="b">B</h1>\n', "<p>two and one</p>\n"], anchors: ["b"] });
    expect(editsOf(ChangeSet.of([{ from: 1, to: 2, insert: "y" }, { from: 4, insert: "z\nw" }], 6))).toEqual([[1, 2, "y"], [4, 4, "z\nw"]]);
  });
});

describe("a long document in pieces", () => {
  it.each([
    ["lines", "# A\n\none\ntwo\n"],
    ["Windows line ends", "a\r\nb\r\n\r\nc"],
    ["old Mac line ends and a lone one at the end", "a\rb\r\rc\r"],
    ["no line end", "本版本修复了若干问题"],
  ])("builds the editor's document from pieces cut anywhere (%s)", (_, text) => {
    const whole = Text.of(text.split(/\r\n?|\n/));
    for (let a = 0; a <= text.length; a++) {
      for (let b = a; b <= text.length; b++) {
        const pieces = new TextChunks();
        for (const piece of [text.slice(0, a), text.slice(a, b), text.slice(b)]) pieces.add(piece);
        const built = pieces.finish();
        expect(built.eq(whole), `cut at ${a} and ${b}`).toBe(true);
        expect(built.lines).toBe(whole.lines);
      }
    }
  });

  it("makes the editor's text one string in parts that keep surrogate pairs whole, and back", async () => {
    // A pair across each place a part would end, and a line longer than a part.
    const line = "x".repeat(262139) + "😀" + "本".repeat(300000);
    const source = ["# A", line, "", line + "\r", "end 𝄞"].join("\n");
    const doc = Text.of(source.split("\n"));
    const { text, parts } = await stringOfText(doc);
    expect(text).toBe(doc.toString());
    expect(parts.join("")).toBe(text);
    expect(parts.length).toBeGreaterThan(3);
    for (const part of parts) expect((part.charCodeAt(part.length - 1) & 0xfc00) === 0xd800).toBe(false);
    expect(await utf8LengthOf(parts)).toBe(new TextEncoder().encode(text).length);
    expect((await textOfChunks(parts)).eq(Text.of(text.split(/\r\n?|\n/)))).toBe(true);
  });

  it.each([
    ["the first part", 0, "ab"],
    ["across parts", 2, "cdef"],
    ["across an empty part", 3, "def"],
    ["the end", 5, "f"],
    ["nothing at the end", 6, ""],
    ["past the end", 5, "fg"],
    ["a difference in a later part", 2, "cdeX"],
  ])("finds a read piece in the parts a text was joined from (%s)", (_, at, piece) => {
    const parts = ["abc", "d", "", "ef"];
    expect(holdsAt(parts, at, piece)).toBe(parts.join("").startsWith(piece, at));
  });

  it("encodes a call's long texts piece by piece to the message JSON makes of them", async () => {
    const tricky = 'quotes " and \\ backslash, \n\t\u0001 controls, \u2028 and 😀 ';
    // The second part has a pair where a piece would end.
    const long = "y".repeat(7) + "a".repeat(262143) + "😀" + tricky.repeat(20000);
    const args = { path: "/tmp/a.md", expected: null, body: TextInPieces.of(long.slice(0, 7), long.slice(7)), overwrite: false, skipped: undefined };
    const pieces = (args.body as TextInPieces).pieces;
    expect(pieces.length).toBeGreaterThan(2);
    expect(pieces.join("")).toBe(long);
    for (const piece of pieces) expect((piece.charCodeAt(piece.length - 1) & 0xfc00) === 0xd800).toBe(false);
    const encoded = await encodeArguments(args);
    expect(encoded).toBe(JSON.stringify({ path: "/tmp/a.md", expected: null, body: long, overwrite: false }).slice(1, -1));
  });

  it("counts UTF-8 bytes as the encoder makes them", () => {
    for (const text of ["", "ascii", "é and ß", "本版本 ok", "emoji 😀 and 𝄞", "lone \ud800 high", "lone \udc00 low", "\ud83d"]) {
      expect(utf8Length(text), JSON.stringify(text)).toBe(new TextEncoder().encode(text).length);
    }
  });

  it("sends a whole rendering in parts that the page puts back together", () => {
    const source = Array.from({ length: 60 }, (_, i) => `## Part ${i} 第${i}部分\n\nText of part ${i}, with **bold** and \`code\`.\n`).join("\n");
    const doc = renderBlocks(source);
    const reply: RenderReply = { id: 7, version: 3, words: doc.words, doc: packDoc(doc, 200) };
    const messages = replyMessages(reply);
    // Several parts of HTML, then the reply.
    expect(messages.length).toBeGreaterThan(5);
    const parts = new ReplyParts();
    // A part of an older request that was not finished is dropped.
    expect(parts.take({ id: 6, html: "<p>stale</p>" })).toBeNull();
    let got: RenderReply | null = null;
    for (const { message } of messages) got = parts.take(structuredClone(message));
    expect(unpackDoc(got!.doc!)).toEqual(doc);
  });
});
