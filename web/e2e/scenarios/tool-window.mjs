// The tool window frame: splash while the page's code loads, window title per language,
// the action area, closing through the shell, and a failed load with its retry.
import { equal, eventually, hasText, hidden, visible } from "../lib/expect.mjs";

const LANGUAGES = [
  { locale: "zh-CN", title: "数据库", close: "关闭工具窗口", closeTitle: "关闭数据库窗口", opening: "正在打开数据库" },
  { locale: "en-US", title: "Database", close: "Close tool window", closeTitle: "Close the Database window", opening: "Opening Database" },
];

export default [
  ...LANGUAGES.map((lang) => ({
    name: `${lang.locale}: splash, title, action area, and closing through the shell`,
    async run(t) {
      const site = await t.site();
      // The page's own code is held back so the splash can be seen.
      const release = site.interfere(/\/assets\/database-[^/]*\.js$/, "hold");
      const kp = await t.openPage({ window: "tool-database", contextOptions: { locale: lang.locale } });
      const { page } = kp;
      await hasText(page.getByRole("status"), lang.opening);
      release();
      await visible(page.getByRole("heading", { level: 1, name: lang.title }));
      await hidden(page.getByRole("status").filter({ hasText: lang.opening }));
      await eventually(() => kp.title === lang.title, { message: `window title ${lang.title} (now ${kp.title})` });
      equal(await page.title(), lang.title, "document title");

      const close = page.getByRole("button", { name: lang.close });
      equal(await close.getAttribute("title"), lang.closeTitle, "close button title");
      await close.click();
      await eventually(() => kp.closed, { message: "the window closed" });
      equal(kp.windowCalls.map((c) => c.command), ["window.set_title", "window.close"], "window calls");
    },
  })),
  {
    name: "a tool page that fails to load says so and loads on retry",
    async run(t) {
      const site = await t.site();
      const allow = site.interfere(/\/assets\/json-[^/]*\.js$/, "fail");
      const { page } = await t.openPage({ window: "tool-json" });
      const alert = page.getByRole("alert");
      await hasText(alert, /^JSON \/ YAML页面加载失败：/);
      allow();
      await page.getByRole("button", { name: "重试" }).click();
      await visible(page.getByRole("heading", { level: 1, name: "JSON / YAML" }));
      await hidden(alert);
    },
  },
];
