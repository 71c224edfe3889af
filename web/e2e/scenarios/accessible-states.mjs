// Accessibility of states a page reaches only after use, in the four looks: a Markdown
// preview whose table and code block are wider than the pane (they scroll, so the keyboard
// must reach them), and the JSON page with a duplicate key, its entry focused in the list
// of problems and its row focused in the tree.
import { check, expectAccessible, visible } from "../lib/expect.mjs";

// Pastes text into a CodeMirror editor the way the system clipboard hands it over.
async function paste(page, text) {
  await page.locator(".cm-content").first().evaluate((el, text) => {
    const dt = new DataTransfer();
    dt.setData("text/plain", text);
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, text);
}

const WIDE = [
  "# Wide things",
  "",
  `| ${Array.from({ length: 24 }, (_, i) => `column ${i}`).join(" | ")} |`,
  `|${" --- |".repeat(24)}`,
  `| ${Array.from({ length: 24 }, (_, i) => `value-${i}-${"x".repeat(12)}`).join(" | ")} |`,
  "",
  "```",
  `const line = "${"a long line of code ".repeat(30)}";`,
  "```",
  "",
].join("\n");

export default [
  {
    name: "a Markdown preview with a wide table and a long code line: both scroll and take the focus",
    async run(t) {
      const kp = await t.openPage({ window: "tool-markdown" });
      const { page } = kp;
      await visible(page.getByRole("heading", { level: 1 }));
      await page.locator(".cm-content").first().click();
      await paste(page, WIDE);
      const table = page.locator(".md-preview table");
      const code = page.locator(".md-preview pre");
      await visible(table);
      await visible(code);
      for (const [what, el] of [["table", table], ["code block", code]]) {
        const { scrolls, focusable } = await el.evaluate((e) => ({ scrolls: e.scrollWidth > e.clientWidth, focusable: e.tabIndex >= 0 }));
        check(scrolls && focusable, `the wide ${what} scrolls (${scrolls}) and takes the focus (${focusable})`);
      }
      await table.focus();
      await page.keyboard.press("ArrowRight");
      await expectAccessible(page, "Markdown, a preview with a wide table and code block");
    },
  },
  {
    name: "the JSON page with a duplicate key: the focused problem and tree row stay readable in every look",
    async run(t) {
      const kp = await t.openPage({ window: "tool-json" });
      const { page } = kp;
      await visible(page.getByRole("heading", { level: 1 }));
      await page.locator(".cm-content").first().click();
      await paste(page, '{\n  "name": "a",\n  "name": "b",\n  "list": [1, 2]\n}\n');
      const toggle = page.locator(".jy-warn-toggle");
      await visible(toggle);
      await toggle.click();
      const problem = page.locator(".jy-problem").first();
      await visible(problem);
      await problem.focus();
      await expectAccessible(page, "JSON, the duplicate key's entry focused");
      await problem.click();
      const rows = page.locator(".jy-tree-rows");
      await rows.focus();
      await expectAccessible(page, "JSON, the duplicate key's row focused in the tree");
    },
  },
];
