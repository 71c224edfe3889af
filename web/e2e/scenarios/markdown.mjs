// The Markdown tool against the real native core: a draft that saves itself becomes a
// file with its pasted image, the file is renamed with its image folder and links,
// a link in the preview opens the linked document, and a change made outside shows the
// conflict state with its ways out.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { deflateSync } from "node:zlib";
import { check, equal, eventually, expectAccessible, hasText, hidden, visible } from "../lib/expect.mjs";

// A 2×2 PNG, enough for the preview to show an image.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGP8z8DwnwEJMDGgAWQBAKl4AgKF9V8rAAAAAElFTkSuQmCC",
  "base64",
);

// A larger picture for the screenshots: a soft two-colour gradient, encoded here.
function gradientPng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([60 + (140 * x) / width, 110 + (80 * y) / height, 220 - (60 * x) / width], 1 + x * 3);
    rows.push(row);
  }
  const sig = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([sig, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0))]);
}

const draftsDir = (kp) => path.join(kp.dataDir, "markdown-drafts");
const draftBodies = (kp) =>
  existsSync(draftsDir(kp)) ? readdirSync(draftsDir(kp)).filter((f) => /^[0-9a-f]{32}\.md$/.test(f)) : [];
const editor = (page) => page.getByRole("textbox", { name: /^Markdown / });
// The editor's text, line by line as CodeMirror shows it (the documents here are short
// enough to be drawn whole), without the placeholder of an empty one.
const editorText = (page) =>
  editor(page).evaluate((el) =>
    [...el.querySelectorAll(".cm-line")]
      .map((l) => [...l.childNodes].filter((n) => !n.classList?.contains("cm-placeholder")).map((n) => n.textContent).join(""))
      .join("\n"),
  );

// Pastes an image file into the editor the way the system clipboard hands one over.
async function pasteImage(page, name) {
  await editor(page).evaluate(
    (el, { name, bytes }) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(bytes)], name, { type: "image/png" }));
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    },
    { name, bytes: [...PNG] },
  );
}

// A long document of numbered sections: headings, paragraphs in both languages, lists,
// tables and code, about `megabytes` long.
function longDocument(megabytes) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < megabytes * 1024 * 1024; i++) {
    const s =
      `## Chapter ${i} 第 ${i} 部分\n\n` +
      `Paragraph ${i} has **bold** and *italic* text, a [link](other-${i % 9}.md) and \`code\`. 这一段是第 ${i} 部分的中文内容，用来填满文档。\n\n` +
      `- first point ${i}\n- second point\n\n| Key | Value |\n|---|---|\n| n | ${i} |\n\n` +
      "```\n" + `value = ${i}\n` + "```\n\n";
    parts.push(s);
    size += s.length;
  }
  return { text: parts.join("") + "The last line.\n", sections: parts.length };
}

// Lists `file` as open and as the document of the last session, so the page opens it at start.
const openAtStart = (file) => (kp) => {
  mkdirSync(draftsDir(kp), { recursive: true });
  writeFileSync(path.join(draftsDir(kp), "open-files.json"), JSON.stringify([file]));
};

async function openMarkdown(t, options = {}) {
  const kp = await t.openPage({ window: "tool-markdown", ...options });
  await visible(kp.page.getByRole("heading", { level: 1 }));
  await visible(editor(kp.page));
  return { kp, page: kp.page };
}

// Document names a link would cut or read otherwise ("#", "?", "%", blanks, a newline,
// "&" and parentheses): a pasted image shows in the preview, and still shows once the
// document and its image folder are moved to another such name.
const awkwardNames = [
  ["q#1.md", "what?.md"],
  ["100% done.md", "line\nbreak.md"],
  ["a&amp;b (1).md", "报告 #2.md"],
];
const awkwardNameScenarios = awkwardNames.map(([from, to]) => ({
  name: `an image pasted into ${JSON.stringify(from)} shows in the preview, and after a move to ${JSON.stringify(to)}`,
  async run(t) {
    const dir = t.tempDir("kavo-md-");
    const doc = path.join(dir, from);
    const moved = path.join(dir, to);
    writeFileSync(doc, "# Shots\n\n");
    const { kp, page } = await openMarkdown(t);
    kp.answerDialog([doc]);
    await editor(page).click();
    await page.keyboard.press("Control+o");
    await eventually(async () => (await editorText(page)).startsWith("# Shots"), { message: "the document open" });
    await editor(page).click();
    await page.keyboard.press("Control+End");
    await pasteImage(page, "Screen Shot.png");
    const folder = path.join(dir, from.replace(/\.md$/, ".assets"));
    await eventually(() => existsSync(folder) && readdirSync(folder).length === 1, { message: "the pasted image file" });
    const stored = readdirSync(folder)[0];
    const previewImage = page.locator(".md-preview img");
    const shown = async (what) => {
      await eventually(async () => ((await previewImage.getAttribute("src")) ?? "").startsWith("blob:"), { message: `the image in the preview ${what}` });
      equal(await previewImage.evaluate((img) => img.naturalWidth), 2, `preview image width ${what}`);
    };
    await shown("before the move");
    await page.keyboard.press("Control+s");
    await eventually(() => readFileSync(doc, "utf8").includes(stored), { message: "the link saved" });
    // As the page and the native side write a link: blanks, control characters and what
    // a destination reads specially percent-encoded, in angle brackets.
    const encoded = (name) =>
      name.replace(/\.md$/, ".assets").replace(/[\u0000-\u0020\u007f#?%<>\\&()`:]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
    const before = readFileSync(doc, "utf8");
    check(before.includes(`](<${encoded(from)}/${stored}>)`), `the link is written encoded: ${before}`);

    kp.answerDialog([moved]);
    await page.getByRole("button", { name: "移动或重命名" }).click();
    const movedFolder = path.join(dir, to.replace(/\.md$/, ".assets"));
    await eventually(() => existsSync(moved) && !existsSync(doc) && existsSync(path.join(movedFolder, stored)), { message: "the moved document and folder" });
    const link = `](<${encoded(to)}/${stored}>)`;
    await eventually(() => readFileSync(moved, "utf8").includes(link), { message: `the link rewritten to ${link}` });
    await eventually(async () => (await editorText(page)).includes(link), { message: "the editor shows the moved link" });
    await shown("after the move");
  },
}));

const scenarios = [
  ...awkwardNameScenarios,
  {
    name: "a draft becomes a file with its image, is renamed with its image folder, follows a link and meets an outside change",
    async run(t) {
      const notes = path.join(t.tempDir("kavo-md-"), "notes");
      mkdirSync(notes);
      writeFileSync(path.join(notes, "other.md"), "# Other\n\nThe linked document.\n");
      const { kp, page } = await openMarkdown(t);
      await expectAccessible(page, "Markdown, empty");

      // Typing makes a draft on disk a moment after the last key, listed with its title.
      await editor(page).click();
      await page.keyboard.type("# 周报\n\n本周完成了 [其他](other.md) 文档。\n\n");
      await eventually(() => draftBodies(kp).length === 1 && readFileSync(path.join(draftsDir(kp), draftBodies(kp)[0]), "utf8").includes("本周完成了"), {
        message: "the draft file",
      });
      const drafts = page.getByRole("region", { name: "草稿" });
      await visible(drafts.getByRole("button", { name: /周报/ }));
      await expectAccessible(page, "Markdown, a draft with its preview");

      // A pasted image lands in the drafts' image folder, linked by its absolute path,
      // and the preview shows it.
      await pasteImage(page, "Screen Shot.png");
      const assets = path.join(draftsDir(kp), "assets");
      await eventually(() => existsSync(assets) && readdirSync(assets).length === 1, { message: "the pasted image file" });
      const stored = readdirSync(assets)[0];
      check(/^Screen-Shot-\d+\.png$/.test(stored), `stored image name ${stored}`);
      await eventually(async () => (await editorText(page)).includes(`![Screen Shot](${assets}/${stored})`), { message: "the image link" });
      const previewImage = page.locator(".md-preview img");
      await eventually(async () => ((await previewImage.getAttribute("src")) ?? "").startsWith("blob:"), { message: "the image in the preview" });
      equal(await previewImage.evaluate((img) => img.naturalWidth), 2, "preview image width");

      // Ctrl+S on a draft asks where to save; the image moves next to the file, the link
      // becomes relative, and the draft is gone.
      const weekly = path.join(notes, "weekly.md");
      kp.answerDialog([weekly]);
      await page.keyboard.press("Control+s");
      await eventually(() => existsSync(weekly), { message: "the saved file" });
      const saved = readFileSync(weekly, "utf8");
      check(saved.includes(`![Screen Shot](weekly.assets/${stored})`), `saved text links the image relatively: ${saved}`);
      check(existsSync(path.join(notes, "weekly.assets", stored)), "image copied beside the file");
      await eventually(() => draftBodies(kp).length === 0, { message: "the draft removed" });
      const saveCall = kp.callsOf("dialog.save_file")[0];
      equal(saveCall?.args?.suggested_name, "周报.md", "suggested file name");
      const openList = page.getByRole("region", { name: "打开的文件" });
      await visible(openList.getByRole("button", { name: "weekly.md", exact: true }));
      const folder = page.getByRole("region", { name: "同一文件夹" });
      await visible(folder.getByRole("button", { name: "other.md", exact: true }));
      await eventually(async () => ((await previewImage.getAttribute("src")) ?? "").startsWith("blob:"), { message: "the image after saving" });

      // Rename: the file, its image folder and the links move together.
      const renamed = path.join(notes, "renamed.md");
      kp.answerDialog([renamed]);
      await page.getByRole("button", { name: "移动或重命名" }).click();
      await eventually(() => existsSync(renamed) && !existsSync(weekly), { message: "the renamed file" });
      // The move renames first and then writes the rewritten links.
      await eventually(() => readFileSync(renamed, "utf8").includes(`](renamed.assets/${stored})`), { message: "links follow the folder" });
      check(existsSync(path.join(notes, "renamed.assets", stored)), "image folder renamed");
      check(!existsSync(path.join(notes, "weekly.assets")), "old image folder gone");
      await eventually(async () => (await editorText(page)).includes(`](renamed.assets/${stored})`), { message: "the editor shows the moved links" });
      await visible(openList.getByRole("button", { name: "renamed.md", exact: true }));
      await hidden(openList.getByRole("button", { name: "weekly.md", exact: true }));

      // A link in the preview opens the linked document in the tool.
      await page.locator(".md-preview").getByRole("link", { name: "其他" }).click();
      await eventually(async () => (await editorText(page)).startsWith("# Other"), { message: "the linked document open" });
      await visible(openList.getByRole("button", { name: "other.md", exact: true }));
      await openList.getByRole("button", { name: "renamed.md", exact: true }).click();
      await eventually(async () => (await editorText(page)).startsWith("# 周报"), { message: "back to the renamed document" });

      // An outside change while there are edits here: the conflict state, Ctrl+S refuses,
      // reload takes the disk's text.
      await editor(page).click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("本地的修改");
      writeFileSync(renamed, "# 周报\n\n外部程序写入的内容\n");
      const conflict = page.locator(".md-conflict");
      await hasText(conflict, "已被其他程序修改", { timeout: 10000 });
      await page.keyboard.press("Control+s");
      equal(readFileSync(renamed, "utf8"), "# 周报\n\n外部程序写入的内容\n", "a conflicting save leaves the file alone");
      await conflict.getByRole("button", { name: "重新载入" }).click();
      await hidden(conflict);
      equal(await editorText(page), "# 周报\n\n外部程序写入的内容\n", "reloaded text");

      // Another outside change, then overwrite: the editor's text wins.
      await editor(page).click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("我的版本");
      writeFileSync(renamed, "changed again\n");
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await hasText(conflict, "已被其他程序修改", { timeout: 3000 });
      await conflict.getByRole("button", { name: "覆盖" }).click();
      await hidden(conflict);
      equal(readFileSync(renamed, "utf8"), "# 周报\n\n外部程序写入的内容\n我的版本", "overwritten file");

      // Saving under another name from here carries the images to the new file's folder.
      const copy = path.join(notes, "copy.md");
      writeFileSync(renamed, `![img](renamed.assets/${stored})\n`);
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await hasText(conflict, "已被其他程序修改", { timeout: 3000 });
      await conflict.getByRole("button", { name: "重新载入" }).click();
      kp.answerDialog([copy]);
      await page.getByRole("button", { name: "另存为", exact: true }).click();
      await eventually(() => existsSync(copy), { message: "the copy" });
      equal(readFileSync(copy, "utf8"), `![img](copy.assets/${stored})\n`, "copy's links");
      check(existsSync(path.join(notes, "copy.assets", stored)), "image copied for the copy");
    },
  },
  {
    name: "files listed earlier come back at start; a missing one is marked unavailable; the preferences shape the editor",
    async run(t) {
      const dir = t.tempDir("kavo-md-");
      const present = path.join(dir, "present.md");
      const gone = path.join(dir, "gone.md");
      writeFileSync(present, "# Present\n\nFirst paragraph.\n\nSecond paragraph.\n");
      const { kp, page } = await openMarkdown(t, {
        beforeLoad: (kp) => {
          mkdirSync(draftsDir(kp), { recursive: true });
          writeFileSync(path.join(draftsDir(kp), "open-files.json"), JSON.stringify([present, gone]));
        },
      });
      const openList = page.getByRole("region", { name: "打开的文件" });
      await visible(openList.getByRole("button", { name: "gone.md（不可用）" }));
      await openList.getByRole("button", { name: "present.md", exact: true }).click();
      await eventually(async () => (await editorText(page)).startsWith("# Present"), { message: "the listed file open" });
      // Ctrl+N starts a new draft; Ctrl+O opens a file through the dialog.
      await editor(page).click();
      await page.keyboard.press("Control+n");
      await eventually(async () => (await editorText(page)).trim() === "", { message: "a new draft" });
      kp.answerDialog([present]);
      await page.keyboard.press("Control+o");
      await eventually(async () => (await editorText(page)).startsWith("# Present"), { message: "the file opened with Ctrl+O" });
      equal(kp.callsOf("dialog.open_files").at(-1)?.args?.filters?.[0]?.extensions, ["md", "markdown", "mdown"], "dialog filter");
      // Leaving a file with edits saves them.
      await editor(page).click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("Edited here.");
      await page.keyboard.press("Control+n");
      await eventually(() => readFileSync(present, "utf8").endsWith("Second paragraph.\nEdited here."), { message: "edits saved on leaving" });
      await openList.getByRole("button", { name: "present.md", exact: true }).click();
      await eventually(async () => (await editorText(page)).startsWith("# Present"), { message: "the file again" });
      // No close button in this tool's window.
      equal(await page.getByRole("button", { name: "关闭工具窗口" }).count(), 0, "close buttons");

      // Focus mode is an account preference; the editor dims the other paragraphs.
      await page.getByRole("button", { name: "专注模式" }).click();
      await eventually(() => kp.callsOf("set_preference").some((c) => c.ok && c.args.key === "markdown_focus_mode" && c.args.value === true), {
        message: "the preference set",
      });
      await eventually(async () => (await page.locator(".cm-dimmed").count()) > 0, { message: "dimmed lines" });
      await hidden(openList);
      await page.getByRole("button", { name: "专注模式" }).click();
      await visible(openList);
      await page.getByRole("button", { name: "打字机模式" }).click();
      await visible(page.locator(".cm-editor.is-typewriter"));

      // The view choice: preview alone, and back with Ctrl+Shift+P.
      await page.getByRole("radio", { name: "预览" }).click();
      await hidden(editor(page));
      // Says what the pane held if the heading never comes.
      await hasText(page.locator(".md-pane-preview"), "Present");
      await visible(page.locator(".md-preview h1"));
      await page.getByRole("radio", { name: "编辑" }).click();
      await hidden(page.locator(".md-preview"));
      await page.keyboard.press("Control+Shift+P");
      await visible(page.locator(".md-preview"));
    },
  },
  {
    name: "a 10 MB document: the preview appears and follows the editor to the end, typed keys reach the editor, the preview and the file, a link to a far heading lands on it",
    async run(t) {
      const dir = t.tempDir("kavo-md-");
      const file = path.join(dir, "long.md");
      const { text, sections } = longDocument(10);
      writeFileSync(file, text);
      const context = await t.newContext({ storage: { "kavo.markdown.current": JSON.stringify({ path: file }) } });
      const { page } = await openMarkdown(t, { context, beforeLoad: openAtStart(file) });
      const preview = page.locator(".md-preview");
      await eventually(async () => (await editorText(page)).startsWith("## Chapter 0 第 0 部分"), { message: "the document in the editor", timeout: 60_000 });
      await hasText(preview.locator("h2").first(), "Chapter 0 第 0 部分", { timeout: 180_000 });
      // Only what is near the screen is in the page.
      const drawn = await preview.locator(".md-block").count();
      check(drawn > 0 && drawn < 1000, `blocks drawn for ${sections * 5} in the document: ${drawn}`);
      await eventually(async () => /\d/.test((await page.locator(".md-doc-words").textContent()) ?? ""), { message: "the word count" });

      // To the end in the editor: the preview follows.
      await editor(page).focus();
      await page.keyboard.press("Control+End");
      await hasText(preview, `Chapter ${sections - 1} 第 ${sections - 1} 部分`, { timeout: 30_000 });
      await hasText(preview, "The last line.");

      // Typing at the end: every key is in the editor at once; the preview and the file follow.
      await page.keyboard.type("\n## 结尾 The end\n\nTyped after the end.");
      await eventually(async () => (await editorText(page)).endsWith("The last line.\n\n## 结尾 The end\n\nTyped after the end."), {
        message: "the typed text in the editor",
      });
      await hasText(preview.locator("h2").last(), "结尾 The end", { timeout: 180_000 });
      await page.keyboard.press("Control+s");
      await eventually(() => readFileSync(file, "utf8") === text + "\n## 结尾 The end\n\nTyped after the end.", { message: "the saved file", timeout: 60_000 });
      await hidden(page.locator(".md-doc-name .dirty-dot"));

      // Back to the start. (A click would aim at the middle of the editor's text, millions
      // of pixels down: the focus is enough.)
      await editor(page).focus();
      await page.keyboard.press("Control+Home");
      await hasText(preview.locator(".md-block").first(), "Chapter 0 第 0 部分", { timeout: 30_000 });

      // A link at the start to a heading near the end (with enough after it to fill the
      // pane): the preview lands on that heading, millions of pixels down, with only
      // estimates for most blocks before it, and the editor follows.
      const target = sections - 10;
      await page.keyboard.type(`[到第 ${target} 部分](#chapter-${target}-第-${target}-部分)\n\n`);
      const link = preview.getByRole("link", { name: `到第 ${target} 部分` });
      await visible(link, { timeout: 60_000 });
      await link.click();
      const heading = preview.locator(`[id="chapter-${target}-第-${target}-部分"]`);
      await visible(heading, { timeout: 30_000 });
      await eventually(
        async () => {
          const [h, pane] = await Promise.all([heading.boundingBox(), page.locator(".md-preview-scroll").boundingBox()]);
          return h !== null && pane !== null && Math.abs(h.y - pane.y) < 4;
        },
        { message: "the linked heading at the top of the preview" },
      );
      await hasText(heading, `Chapter ${target} 第 ${target} 部分`);
      await eventually(async () => (await editor(page).textContent()).includes(`## Chapter ${target} 第 ${target} 部分`), {
        message: "the editor at the linked heading",
      });
    },
  },
];

// Screenshots of the page, in light and dark, Chinese and English.
const COMBOS = [
  { scheme: "light", theme: "silver", lang: "zh-CN" },
  { scheme: "dark", theme: "graphite", lang: "zh-CN" },
  { scheme: "light", theme: "silver", lang: "en-US" },
  { scheme: "dark", theme: "graphite", lang: "en-US" },
];

const SAMPLE = `# Release notes 发布说明

The **Markdown** tool renders a *live* preview with \`inline code\`, [links](other.md) and tables.

![Chart](sample.assets/chart.png)

## What changed

- Drafts save themselves 600 ms after typing stops
- Files are written only when they still hold what was read
  - nested item with ~~old text~~
1. Numbered
2. List

> A quote: 写作时，预览紧随其后。

| Feature | State |
|---|---|
| Images | ✓ |
| Links | ✓ |

\`\`\`ts
export function greet(name: string): string {
  return \`Hello, \${name}\`;
}
\`\`\`

---

Last line.
`;

const shots = COMBOS.map(({ scheme, theme, lang }) => ({
  name: `${scheme} ${lang}: screenshots of the editor, the preview and the conflict state`,
  async run(t) {
    const dir = t.tempDir("kavo-md-");
    const doc = path.join(dir, "sample.md");
    writeFileSync(doc, SAMPLE);
    writeFileSync(path.join(dir, "other.md"), "# Other\n");
    mkdirSync(path.join(dir, "sample.assets"));
    writeFileSync(path.join(dir, "sample.assets", "chart.png"), gradientPng(360, 120));
    const context = await t.newContext({
      colorScheme: scheme,
      locale: lang,
      storage: { "kavo.theme": theme, "kavo.language": lang, "kavo.markdown.current": JSON.stringify({ path: doc }) },
    });
    const { kp, page } = await openMarkdown(t, {
      context,
      beforeLoad: (kp) => {
        mkdirSync(draftsDir(kp), { recursive: true });
        writeFileSync(path.join(draftsDir(kp), "open-files.json"), JSON.stringify([doc, path.join(dir, "missing.md")]));
        writeFileSync(path.join(draftsDir(kp), "0123456789abcdef0123456789abcdef.md"), "# 会议记录\n");
        writeFileSync(path.join(draftsDir(kp), "0123456789abcdef0123456789abcdef.title"), "会议记录");
      },
    });
    const shot = (name, options) => t.shot(kp, `${scheme}-${lang}/markdown-${name}`, options);
    await eventually(async () => (await editorText(page)).startsWith("# Release notes"), { message: "the sample open" });
    await eventually(async () => ((await page.locator(".md-preview img").getAttribute("src")) ?? "").startsWith("blob:"), { message: "the image" });
    await page.locator(".md-side-item.is-missing").waitFor();
    await shot("split");
    await page.getByRole("radio", { name: lang === "zh-CN" ? "预览" : "Preview" }).click();
    await shot("preview");
    await page.getByRole("radio", { name: lang === "zh-CN" ? "分栏" : "Side by side" }).click();
    writeFileSync(doc, SAMPLE + "\nChanged outside.\n");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await visible(page.locator(".md-conflict"));
    await shot("conflict");
    await page.locator(".md-conflict").getByRole("button").first().click();
    await hidden(page.locator(".md-conflict"));
    await page.getByRole("button", { name: lang === "zh-CN" ? "专注模式" : "Focus mode" }).click();
    await editor(page).click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await eventually(async () => (await page.locator(".cm-dimmed").count()) > 0, { message: "dimmed lines" });
    // Focus mode dims the paragraphs the cursor is not in, on purpose and at the user's
    // choice: the dimmed syntax colours fall under 4.5:1, so this one state is not checked.
    await shot("focus", { accessible: false });
    await page.getByRole("button", { name: lang === "zh-CN" ? "专注模式" : "Focus mode" }).click();

    // A long document: the preview says it is being rendered (the worker is held back
    // here), then says while it lags behind the typing.
    const long = path.join(dir, "long.md");
    writeFileSync(long, longDocument(3).text);
    const release = (await t.site()).interfere(/\/assets\/worker-[^/]*\.js$/, "hold");
    kp.answerDialog([long]);
    await page.keyboard.press("Control+o");
    await eventually(async () => (await editorText(page)).startsWith("## Chapter 0"), { message: "the long document" });
    await visible(page.locator(".md-preview-wait"));
    await shot("long-rendering");
    release();
    await visible(page.locator(".md-preview h2").first(), { timeout: 60_000 });
    await editor(page).click();
    await page.keyboard.press("Control+End");
    // The notice lasts while the typing goes on, and a quick machine catches up within a
    // second of the pause: keep typing while it is looked for and photographed.
    const typing = page.keyboard.type(" and more".repeat(6), { delay: 80 });
    await visible(page.locator(".md-preview-lag"));
    await shot("long-typing");
    await typing;
  },
}));

export default [...scenarios, ...shots];
