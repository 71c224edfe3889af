// The JSON / YAML tool as a user works with it: a broken payload pasted, its error found
// and fixed, the document formatted, converted to YAML and back, a node picked in the
// tree and its path copied, a file opened through the dialog and the result saved, and
// the page in English with the last input back. Then the page's looks, for people.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, equal, eventually, hasText, hidden, visible } from "../lib/expect.mjs";

const CJK = /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/;

const editor = (page, name = "文档内容") => page.getByRole("textbox", { name });
// The editor's text as CodeMirror shows it (short documents are drawn whole).
const editorText = (page, name) =>
  editor(page, name).evaluate((el) =>
    [...el.querySelectorAll(".cm-line")]
      .map((l) => [...l.childNodes].filter((n) => !n.classList?.contains("cm-placeholder")).map((n) => n.textContent).join(""))
      .join("\n"),
  );

// The editor's whole document, drawn or not (CodeMirror keeps its view on the content
// element).
const wholeText = (page, name) => editor(page, name).evaluate((el) => el.cmTile.root.view.state.doc.toString());

// The texts the page's saves of the kept document sent: a big one comes in parts
// ("save_json_tool_document_part", from index 0) before the save that ends it.
function savedTexts(kp) {
  const texts = [];
  let parts = [];
  for (const c of kp.calls) {
    if (c.command === "save_json_tool_document_part") {
      if (c.args.index === 0) parts = [];
      parts.push(c.args.text);
    } else if (c.command === "save_json_tool_document") {
      texts.push(c.args.parts ? parts.join("") + c.args.text : c.args.text);
      parts = [];
    }
  }
  return texts;
}

// Pastes text into the editor the way the system clipboard hands it over.
async function paste(page, text, name) {
  await editor(page, name).evaluate((el, text) => {
    const dt = new DataTransfer();
    dt.setData("text/plain", text);
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, text);
}

async function openJson(t, options = {}) {
  const kp = await t.openPage({ window: "tool-json", ...options });
  await visible(kp.page.getByRole("heading", { level: 1 }));
  // The editor comes once the core has read the kept document.
  await visible(editor(kp.page, options.editorName), { timeout: 60_000 });
  return { kp, page: kp.page };
}

const BROKEN = `{
  "service": "orders",
  "id": 9007199254740993,
  "price": 1.10,
  "tags": ["a", "b",],
  "owner": {"name": "Ann", "mail box": "ann@example.test"}
}`;

const scenarios = [
  {
    name: "a broken payload is found, fixed, formatted, converted both ways and browsed in the tree",
    async run(t) {
      const { kp, page } = await openJson(t);
      await kp.context.grantPermissions(["clipboard-read", "clipboard-write"]);
      await editor(page).click();
      await paste(page, BROKEN);

      // The error with its line and column, and the place marked in the editor.
      const status = page.locator(".jy-status");
      await hasText(status, "第 5 行，第 21 列：多余的逗号");
      await visible(editor(page).locator(".cm-problem-error"));
      await visible(page.getByText("显示的是上一次有效的内容").or(page.getByText("有效的文档会在这里显示结构")));

      // Clicking the message puts the cursor on the bracket after the comma: one
      // Backspace fixes it.
      await status.getByRole("button", { name: /第 5 行/ }).click();
      await page.keyboard.press("Backspace");
      await hasText(status, "有效的 JSON");
      await hasText(status, "2 个对象 · 1 个数组 · 7 个键 · 深度 2");

      // Format with four spaces: one step, undone by one Ctrl+Z; the numbers kept.
      await page.getByRole("radiogroup", { name: "缩进" }).getByRole("radio", { name: "4 空格" }).click();
      const before = await editorText(page);
      await page.getByRole("button", { name: "格式化", exact: true }).click();
      await eventually(async () => (await editorText(page)).includes('    "id": 9007199254740993,\n    "price": 1.10,'), { message: "the formatted text" });
      await editor(page).click();
      await page.keyboard.press("Control+z");
      await eventually(async () => (await editorText(page)) === before, { message: "one undo brings the text back" });
      await page.keyboard.press("Shift+Alt+F");
      await eventually(async () => (await editorText(page)).startsWith('{\n    "service": "orders",'), { message: "formatted by the shortcut" });
      const formatted = await editorText(page);

      // The tree: a node selected selects its text; its paths and value are copied.
      const tree = page.getByRole("tree", { name: "文档结构" });
      const mailBox = tree.getByRole("treeitem").filter({ hasText: "mail box" });
      await mailBox.click();
      await hasText(page.locator(".jy-path"), '$.owner["mail box"]');
      // Enter takes the node's text to the editor, selected.
      await page.keyboard.press("Enter");
      const selection = () => editor(page).evaluate((el) => el.getRootNode().getSelection().toString());
      await eventually(async () => (await selection()) === '"mail box": "ann@example.test"', { message: "the node's text selected" });
      await mailBox.click();
      const actions = page.getByRole("toolbar", { name: "节点操作" });
      await actions.getByRole("button", { name: "JSONPath" }).click();
      await eventually(async () => (await page.evaluate(() => navigator.clipboard.readText())) === '$.owner["mail box"]', { message: "the JSONPath copied" });
      await actions.getByRole("button", { name: "JS 路径" }).click();
      await eventually(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'data.owner["mail box"]', { message: "the JS path copied" });
      await actions.getByRole("button", { name: "值", exact: true }).click();
      await eventually(async () => (await page.evaluate(() => navigator.clipboard.readText())) === "ann@example.test", { message: "the value copied" });

      // The keyboard walks the tree, and the editor's cursor picks the node under it.
      await tree.focus();
      await page.keyboard.press("ArrowUp");
      await hasText(page.locator(".jy-path"), "$.owner.name");
      await editor(page).click();
      await page.keyboard.press("Control+Home");
      for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
      await hasText(page.locator(".jy-path"), "$.price");

      // The filter lists matching paths; picking one selects it.
      await page.keyboard.press("Control+Shift+F");
      await page.keyboard.type("ann");
      const matches = page.getByRole("listbox", { name: "匹配的路径" });
      await visible(matches.getByRole("option").filter({ hasText: '$.owner["mail box"]' }));
      await visible(matches.getByRole("option").filter({ hasText: "$.owner.name" }));
      await page.keyboard.press("Escape");
      await visible(tree);

      // To YAML and back: same data, number texts as written.
      await page.getByRole("button", { name: "转为 YAML" }).click();
      await eventually(async () => (await editorText(page)).startsWith("service: orders\nid: 9007199254740993\nprice: 1.10\n"), { message: "the YAML text" });
      await hasText(status, "有效的 YAML");
      await visible(page.getByRole("radio", { name: "自动（YAML）" }));
      await page.keyboard.press("Shift+Alt+C");
      await eventually(async () => (await editorText(page)) === formatted, { message: "back to the same JSON" });

      // A file through the dialog, and the result saved through the dialog.
      const dir = t.tempDir("kavo-json-");
      const input = path.join(dir, "config.yaml");
      writeFileSync(input, "# settings\nbase: &b {retries: 3}\nprod:\n  <<: *b\n  host: db.example.test\nlimit: 12345678901234567890\n");
      kp.answerDialog([input]);
      await page.keyboard.press("Control+o");
      await eventually(async () => (await editorText(page)).startsWith("# settings"), { message: "the opened file" });
      await hasText(status, "有效的 YAML");
      equal(kp.callsOf("dialog.open_files")[0]?.args?.filters, [{ name: "JSON", extensions: ["json"] }, { name: "YAML", extensions: ["yaml", "yml"] }], "open filters");
      await page.getByRole("button", { name: "转为 JSON" }).click();
      await visible(page.getByRole("region", { name: "提示" }).getByText("合并键 << 已展开为成员", { exact: false }));
      const output = path.join(dir, "config.json");
      kp.answerDialog([output]);
      await page.keyboard.press("Control+s");
      await eventually(() => {
        try {
          return readFileSync(output, "utf8");
        } catch {
          return false;
        }
      }, { message: "the saved file" });
      const saved = readFileSync(output, "utf8");
      equal(saved, '{\n    "base": {\n        "retries": 3\n    },\n    "prod": {\n        "retries": 3,\n        "host": "db.example.test"\n    },\n    "limit": 12345678901234567890\n}\n', "saved JSON");
      equal(kp.callsOf("dialog.save_file")[0]?.args?.suggested_name, "config.json", "suggested name");

      // English after a reload: the input comes back (kept in the tool's file once typing
      // paused), and no Chinese is left on the page.
      const keptFile = path.join(kp.dataDir, "json-tool", "document.json");
      await eventually(() => {
        try {
          return JSON.parse(readFileSync(keptFile, "utf8")).text === saved;
        } catch {
          return false;
        }
      }, { message: "the input kept" });
      await page.evaluate(() => localStorage.setItem("kavo.language", "en-US"));
      await page.reload();
      await visible(editor(page, "Document"));
      await eventually(async () => (await editorText(page, "Document")) === saved, { message: "the last input back" });
      await hasText(page.locator(".jy-status"), "Valid JSON");
      await page.getByRole("tree", { name: "Document structure" }).getByRole("treeitem").filter({ hasText: "limit" }).click();
      const leftover = await page.evaluate((source) => {
        const cjk = new RegExp(source);
        const found = [];
        if (cjk.test(document.body.innerText)) found.push("text: " + document.body.innerText.match(new RegExp(`.{0,20}${source}.{0,20}`))?.[0]);
        for (const el of document.querySelectorAll("[title], [aria-label], [placeholder]")) {
          for (const a of ["title", "aria-label", "placeholder"]) if (cjk.test(el.getAttribute(a) ?? "")) found.push(`${a}: ${el.getAttribute(a)}`);
        }
        return found;
      }, CJK.source);
      equal(leftover, [], "Chinese left in English");
    },
  },
  {
    name: "automatic mode: a conversion keeps to its document, and heavy jobs leave the page's thread",
    async run(t) {
      const { kp, page } = await openJson(t);
      const status = page.locator(".jy-status");
      const notes = page.getByRole("region", { name: "提示" });
      await editor(page).click();

      // A commented YAML document to JSON: its comments are remembered, with a note.
      await paste(page, "# secret plan: delete prod on friday\nbase: &b {x: 1}\nuse: *b\n");
      await hasText(status, "有效的 YAML");
      await visible(page.getByRole("radio", { name: "自动（YAML）" }));
      await page.getByRole("button", { name: "转为 JSON" }).click();
      await visible(notes.getByText("JSON 不能保存注释", { exact: false }));

      // An unrelated JSON document pasted over it: the notes and the comments go.
      await editor(page).click();
      await page.keyboard.press("Control+a");
      await paste(page, '{"n":9007199254740993,"d":1.10}');
      await hasText(status, "有效的 JSON");
      await hidden(notes);
      await hidden(page.getByRole("button", { name: /条转换说明/ }));

      // To YAML: the key n is quoted (a YAML 1.1 boolean), and the result reads as
      // valid YAML, not as JSON with content after its value.
      await page.getByRole("button", { name: "转为 YAML" }).click();
      await eventually(async () => (await editorText(page)) === '"n": 9007199254740993\nd: 1.10\n', { message: "the YAML text, without the old comment" });
      await hasText(status, "有效的 YAML");
      await hasText(status, "自动识别");
      await visible(page.getByRole("radio", { name: "自动（YAML）" }));
      check(!(await status.getAttribute("class")).includes("is-error"), "the converted YAML is not called broken");
      check(!(await editorText(page)).includes("secret plan"), "no comment of the old document");

      // A few hundred bytes of aliases: refused with the reason, in the worker, and the
      // message follows a change of language while it is shown.
      const level = (name, of) => `${name}: &${name} [${Array(9).fill(of).join(",")}]\n`;
      let bomb = level("a", '"lol"');
      for (const [n, prev] of [["b", "a"], ["c", "b"], ["d", "c"], ["e", "d"], ["f", "e"], ["g", "f"]]) bomb += level(n, "*" + prev);
      await editor(page).click();
      await page.keyboard.press("Control+a");
      await paste(page, bomb);
      await hasText(status, "有效的 YAML");
      const workerJobs = () => page.evaluate(() => performance.getEntriesByName("kavo-json:worker").length);
      const before = await workerJobs();
      await page.getByRole("button", { name: "转为 JSON" }).click();
      const refusal = page.locator(".toast").filter({ hasText: "别名展开后过大" });
      await visible(refusal, { timeout: 60_000 });
      check((await workerJobs()) > before, "the conversion ran in the worker");
      await page.evaluate(() => {
        localStorage.setItem("kavo.language", "en-US");
        window.dispatchEvent(new StorageEvent("storage", { key: "kavo.language" }));
      });
      await visible(page.locator(".toast").filter({ hasText: "Aliases expand to too much" }));
      await page.evaluate(() => {
        localStorage.setItem("kavo.language", "zh-CN");
        window.dispatchEvent(new StorageEvent("storage", { key: "kavo.language" }));
      });

      // A small document nested 3,000 deep is formatted in the worker too.
      await editor(page).click();
      await page.keyboard.press("Control+a");
      await paste(page, "[".repeat(3000) + "]".repeat(3000));
      await hasText(status, "有效的 JSON");
      const beforeDeep = await workerJobs();
      await page.getByRole("button", { name: "格式化", exact: true }).click();
      await eventually(async () => (await workerJobs()) > beforeDeep, { message: "the deep document formatted in the worker", timeout: 60_000 });

      // A document over a megabyte: each result is checked as it goes into the editor
      // (in the checker's worker), in the language it was converted to, with its values
      // exact; and the edit after it is checked again.
      const rows = Array.from({ length: 26000 }, (_, i) => `{"id":${9007199254740993n + BigInt(i)},"name":"row ${i}","price":1.10}`);
      await editor(page).click();
      await page.keyboard.press("Control+a");
      await paste(page, `{"rows":[${rows.join(",")}]}`);
      await hasText(status, "有效的 JSON", { timeout: 60_000 });
      const checks = () => page.evaluate(() => performance.getEntriesByName("kavo-json:check").length);
      let checked = await checks();
      await page.getByRole("button", { name: "转为 YAML" }).click();
      await hasText(status, "有效的 YAML", { timeout: 60_000 });
      await hasText(status, "自动识别");
      check((await checks()) === checked + 1, "the YAML was checked once");
      const yamlText = await wholeText(page);
      check(yamlText.startsWith("rows:\n  - id: 9007199254740993\n    name: row 0\n    price: 1.10\n"), `the YAML text: ${yamlText.slice(0, 80)}`);
      checked = await checks();
      await page.getByRole("button", { name: "转为 JSON" }).click();
      await hasText(status, "有效的 JSON", { timeout: 60_000 });
      check((await checks()) === checked + 1, "the JSON was checked once");
      check((await wholeText(page)).includes('"id": 9007199254740994,'), "the numbers stay exact");
      await editor(page).press("Control+End");
      await page.keyboard.type("]");
      await eventually(async () => (await status.getAttribute("class")).includes("is-error"), { message: "the edit after the conversion is checked", timeout: 60_000 });

      // A file of megabytes through the dialog: checked once, as it goes into the editor,
      // and kept as the editor holds it; one written with "\r\n" as well.
      const dir = t.tempDir("kavo-json-big-");
      for (const [name, eol] of [["rows.json", "\n"], ["rows-crlf.json", "\r\n"]]) {
        const text = `{"rows": [${eol}${rows.join(`,${eol}`)}${eol}]}${eol}`;
        const shown = text.replaceAll("\r\n", "\n");
        const file = path.join(dir, name);
        writeFileSync(file, text);
        checked = await checks();
        kp.answerDialog([file]);
        await page.keyboard.press("Control+o");
        await eventually(async () => (await wholeText(page)) === shown, { message: `the opened ${name}`, timeout: 60_000 });
        await eventually(async () => (await checks()) > checked, { message: `${name} checked`, timeout: 60_000 });
        await hasText(status, "有效的 JSON");
        await hasText(status, "深度 3");
        await eventually(() => savedTexts(kp).includes(shown), { message: `${name} kept`, timeout: 60_000 });
        check((await checks()) === checked + 1, `${name} was checked once`);
      }
    },
  },
  {
    name: "a document of megabytes is kept through every close, and a failed keep warns before closing",
    async run(t) {
      // An input the tool kept in local storage before it had a file moves into the file.
      const legacy = '{"from": "local storage"}';
      const first = await openJson(t, { context: await t.newContext({ storage: { "kavo.json.input": legacy, "kavo.json.mode": "json" } }) });
      await eventually(async () => (await editorText(first.page)) === legacy, { message: "the input from local storage" });
      await visible(first.page.getByRole("radio", { name: "JSON", checked: true }));
      const file = path.join(first.kp.dataDir, "json-tool", "document.json");
      const kept = () => {
        try {
          return JSON.parse(readFileSync(file, "utf8"));
        } catch {
          return null;
        }
      };
      equal(kept(), { mode: "json", text: legacy }, "moved into the file");
      equal(await first.page.evaluate(() => [localStorage.getItem("kavo.json.input"), localStorage.getItem("kavo.json.mode")]), [null, null], "gone from local storage");

      // 2 MB pasted and the close button pressed before the save is through (the core
      // sees no save until released): the window waits for it.
      const rows = (n, tag) => JSON.stringify({ tag, rows: Array.from({ length: n }, (_, i) => ({ id: i, name: `行 ${i}` })) }, null, 1);
      const big = rows(60_000, "pasted");
      check(Buffer.byteLength(big) > 2_000_000, "over 2 MB");
      let release = first.kp.hold("save_json_tool_document");
      await editor(first.page).click();
      await first.page.keyboard.press("Control+a");
      await paste(first.page, big);
      await eventually(async () => (await wholeText(first.page)) === big, { message: "the paste landed", timeout: 60_000 });
      await first.page.getByRole("button", { name: "关闭工具窗口" }).click();
      await eventually(() => savedTexts(first.kp).includes(big), { message: "the save sent" });
      check(first.kp.callsOf("save_json_tool_document_part").length > 0, "a big text sent in parts");
      equal(first.kp.callsOf("window.close").length, 0, "the window waits for the save");
      release();
      await eventually(() => first.kp.closed, { message: "the window closed", timeout: 60_000 });
      equal(kept(), { mode: "json", text: big }, "the pasted document in the file");
      const saves = first.kp.calls.map((c) => c.command).filter((c) => c === "save_json_tool_document" || c === "window.close");
      equal(saves.at(-1), "window.close", "closed after the save");

      // Reopened in a fresh browser profile: the file brings it back, not local storage.
      const second = await openJson(t, { dataHome: first.kp.dataHome });
      const status = second.page.locator(".jy-status");
      await hasText(status, "有效的 JSON", { timeout: 60_000 });
      await hasText(status, "60001 个对象");
      equal((await wholeText(second.page)) === big, true, "the same text back");
      await visible(second.page.getByRole("radio", { name: "JSON", checked: true }));

      // Another 2 MB document, and the window manager's close at once: the page keeps it,
      // then closes.
      const other = rows(60_001, "replaced");
      await editor(second.page).click();
      await second.page.keyboard.press("Control+a");
      release = second.kp.hold("save_json_tool_document");
      await paste(second.page, other);
      await eventually(async () => (await wholeText(second.page)) === other, { message: "the paste landed", timeout: 60_000 });
      // Asked once the page is idle (checked, tree drawn), the save still held.
      await hasText(status, "60002 个对象", { timeout: 60_000 });
      second.kp.requestClose();
      await eventually(() => second.kp.callsOf("window.keep_open").length === 1, { message: "the page holds its window while it keeps" });
      equal(second.kp.callsOf("window.close").length, 0, "the window waits for the save");
      release();
      await eventually(() => second.kp.closed, { message: "the window closed", timeout: 60_000 });
      equal(kept()?.text === other, true, "the replacing document in the file");

      // The file cannot be replaced (a folder stands at its name): the page says so, and
      // both closes ask instead of losing the text.
      const third = await openJson(t, { dataHome: first.kp.dataHome });
      await hasText(third.page.locator(".jy-status"), "60002 个对象", { timeout: 60_000 });
      rmSync(file);
      mkdirSync(path.join(file, "blocked"), { recursive: true });
      await editor(third.page).click();
      await third.page.keyboard.press("Control+a");
      await paste(third.page, '{"typed": "after the file went"}');
      await visible(third.page.getByText("文档未能保留，关闭窗口会丢失改动"));
      const ask = third.page.getByRole("dialog", { name: "关闭前保存文档？" });
      await third.page.getByRole("button", { name: "关闭工具窗口" }).click();
      await visible(ask);
      await visible(ask.getByText("文档未能保留，关闭窗口会丢失改动。"));
      await t.shot(third.kp, "light-zh-CN/json-close-unkept");
      await ask.getByRole("button", { name: "取消" }).click();
      await hidden(ask);
      third.kp.requestClose();
      await visible(ask);
      await eventually(() => third.kp.callsOf("window.keep_open").length === 1, { message: "the page holds its window" });
      equal(third.kp.callsOf("window.close").length, 0, "the window stays while it asks");

      // Once the file can be written again, the close keeps the text and goes.
      rmSync(file, { recursive: true });
      await ask.getByRole("button", { name: "取消" }).click();
      await third.page.getByRole("button", { name: "关闭工具窗口" }).click();
      await eventually(() => third.kp.closed, { message: "the window closed" });
      equal(kept(), { mode: "json", text: '{"typed": "after the file went"}' }, "kept after all");
    },
  },
];

// Screenshots in both appearances and both languages: empty, an error, a valid document
// with its tree, and the converted YAML with its notes.
const COMBOS = [
  { scheme: "light", theme: "silver", lang: "zh-CN" },
  { scheme: "dark", theme: "graphite", lang: "zh-CN" },
  { scheme: "light", theme: "silver", lang: "en-US" },
  { scheme: "dark", theme: "graphite", lang: "en-US" },
];
const SHOT_TEXT = {
  "zh-CN": { editor: "文档内容", valid: "有效的 JSON", yaml: "有效的 YAML", error: "第 3 行", convert: "转为 YAML", back: "转为 JSON", indent: "缩进", four: "4 空格", refused: "重排会改变 $.t 的值" },
  "en-US": { editor: "Document", valid: "Valid JSON", yaml: "Valid YAML", error: "Line 3", convert: "To YAML", back: "To JSON", indent: "Indent", four: "4 spaces", refused: "Reformatting would change the value at $.t" },
};
const SAMPLE = `{"orders": [{"id": 9007199254740993, "total": 1.10, "items": [{"sku": "A-1", "qty": 2}, {"sku": "B-7", "qty": 1}], "paid": true},
{"id": 2, "total": 20.5, "items": [], "paid": false, "note": null}], "customer": {"name": "Ann", "mail box": "ann@example.test", "vip": true}}`;
const MULTI = "# shop settings\nbase: &base\n  currency: EUR\n  retries: 3\n---\nprod:\n  <<: *base\n  host: db.example.test\n  since: !!timestamp 2024-01-01\n";

for (const { scheme, theme, lang } of COMBOS) {
  scenarios.push({
    name: `${scheme} ${lang}: screenshots`,
    async run(t) {
      const x = SHOT_TEXT[lang];
      const dir = `${scheme}-${lang}`;
      const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
      const { kp, page } = await openJson(t, { context, editorName: x.editor });
      const status = page.locator(".jy-status");
      await t.shot(kp, `${dir}/json-empty`);

      await editor(page, x.editor).click();
      await paste(page, '{\n  "name": "Ann",\n  "age" 42\n}', x.editor);
      await hasText(status, x.error);
      await t.shot(kp, `${dir}/json-error`);

      await page.keyboard.press("Control+a");
      await paste(page, SAMPLE, x.editor);
      await hasText(status, x.valid);
      await page.keyboard.press("Shift+Alt+F");
      await eventually(async () => (await editorText(page, x.editor)).startsWith("{\n"), { message: "formatted" });
      await page.locator(".jy-row").filter({ hasText: "mail box" }).click();
      await t.shot(kp, `${dir}/json-tree`);

      await editor(page, x.editor).click();
      await page.keyboard.press("Control+a");
      await paste(page, MULTI, x.editor);
      await hasText(status, x.yaml);
      await page.getByRole("button", { name: x.back }).click();
      await hasText(status, x.valid);
      await t.shot(kp, `${dir}/json-converted`);
      check(!CJK.test(lang === "en-US" ? await page.locator(".jy-problems").innerText() : ""), "notes in English");

      // Converted to YAML in automatic mode: detected as such, not called broken JSON.
      await editor(page, x.editor).click();
      await page.keyboard.press("Control+a");
      await paste(page, '{"n":9007199254740993,"d":1.10}', x.editor);
      await hasText(status, x.valid);
      await page.getByRole("button", { name: x.convert }).click();
      await hasText(status, x.yaml);
      await t.shot(kp, `${dir}/json-auto-yaml`);

      // Formatting that would change a value is refused, in the page's language.
      await page.getByRole("radiogroup", { name: x.indent }).getByRole("radio", { name: x.four }).click();
      await editor(page, x.editor).click();
      await page.keyboard.press("Control+a");
      await paste(page, "t: |2\n    two extra\n  base\n", x.editor);
      await hasText(status, x.yaml);
      await page.keyboard.press("Shift+Alt+F");
      await visible(page.locator(".toast").filter({ hasText: x.refused }));
      await t.shot(kp, `${dir}/json-format-refused`);
    },
  });
}

export default scenarios;
