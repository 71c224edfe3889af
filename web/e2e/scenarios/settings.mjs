// The settings a user changes: language (reaching other windows through storage),
// appearance, and the update check.
import { equal, eventually, hasText, visible } from "../lib/expect.mjs";

async function openSettings(page, name = "设置") {
  await page.getByRole("navigation").getByRole("button", { name }).click();
  await visible(page.getByRole("heading", { level: 1, name }));
}

export default [
  {
    name: "a language switch reaches a second window through storage, and back to the system",
    async run(t) {
      const context = await t.newContext({ locale: "zh-CN" });
      const home = await t.openPage({ context });
      const tool = await t.openPage({ context, window: "tool-database", dataHome: home.dataHome });
      await visible(tool.page.getByRole("heading", { level: 1, name: "数据库" }));
      await eventually(() => tool.title === "数据库", { message: "Chinese window title" });

      await openSettings(home.page);
      const language = home.page.getByRole("radiogroup", { name: "界面语言" });
      equal(await language.getByRole("radio", { name: "跟随系统" }).getAttribute("aria-checked"), "true", "follows the system first");
      await language.getByRole("radio", { name: "English" }).click();
      await visible(home.page.getByRole("heading", { level: 1, name: "Settings" }));
      equal(await home.page.evaluate(() => document.documentElement.lang), "en-US", "document language");

      // The tool window follows without a reload: page text, control names, window title.
      await visible(tool.page.getByRole("heading", { level: 1, name: "Database" }));
      await visible(tool.page.getByRole("button", { name: "Close tool window" }));
      await eventually(() => tool.title === "Database", { message: `English window title (now ${tool.title})` });

      // Following the system again (Chinese here) switches both back.
      const english = home.page.getByRole("radiogroup", { name: "Interface language" });
      await english.getByRole("radio", { name: "Follow system" }).click();
      await visible(home.page.getByRole("heading", { level: 1, name: "设置" }));
      await visible(tool.page.getByRole("heading", { level: 1, name: "数据库" }));
      await eventually(() => tool.title === "数据库", { message: "Chinese window title again" });
    },
  },
  {
    name: "an English system gets English pages until Chinese is chosen",
    async run(t) {
      const { page } = await t.openPage({ contextOptions: { locale: "en-US" } });
      await visible(page.getByRole("heading", { level: 1, name: "Tool Center" }));
      await openSettings(page, "Settings");
      await page.getByRole("radiogroup", { name: "Interface language" }).getByRole("radio", { name: "简体中文" }).click();
      await visible(page.getByRole("heading", { level: 1, name: "设置" }));
      await page.reload();
      await visible(page.getByRole("heading", { level: 1, name: "工具中心" }));
    },
  },
  {
    name: "an appearance chosen in settings paints every window and tells the native side",
    async run(t) {
      const context = await t.newContext();
      const home = await t.openPage({ context });
      const tool = await t.openPage({ context, window: "tool-json", dataHome: home.dataHome });
      const scheme = (kp) => kp.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.scheme]);
      await visible(tool.page.getByRole("heading", { level: 1, name: "JSON / YAML" }));
      equal(await scheme(home), ["silver", "light"], "the default appearance");

      await openSettings(home.page);
      const picker = home.page.getByRole("region", { name: "外观" }).getByRole("radiogroup", { name: "外观" });
      await picker.getByRole("radio", { name: "石墨" }).click();
      equal(await picker.getByRole("radio", { name: "石墨" }).getAttribute("aria-checked"), "true", "the choice is shown");
      equal(await scheme(home), ["graphite", "dark"], "this window");
      await eventually(async () => JSON.stringify(await scheme(tool)) === '["graphite","dark"]', { message: "the other window" });
      for (const kp of [home, tool]) {
        await eventually(() => kp.callsOf("set_window_appearance").some((c) => c.args.theme === "graphite" && c.ok), {
          message: `${kp.window} told the native side`,
        });
      }

      // Arrow keys move the choice too.
      await picker.getByRole("radio", { name: "石墨" }).press("ArrowRight");
      equal(await scheme(home), ["vermilion", "dark"], "the next appearance");
      // And the top bar's theme dialog offers the same choice.
      await home.page.getByRole("button", { name: "选择主题" }).click();
      const dialog = home.page.getByRole("dialog", { name: "主题" });
      await dialog.getByRole("radio", { name: "霜银" }).click();
      equal(await scheme(home), ["silver", "light"], "chosen in the dialog");
      await dialog.press("Escape");
      await eventually(async () => !(await dialog.isVisible()), { message: "Escape closes the dialog" });
    },
  },
  {
    name: "the update check says when it fails",
    async run(t) {
      const home = await t.openPage();
      const { page } = home;
      await openSettings(page);
      const updates = page.getByRole("region", { name: "应用更新" });
      await updates.getByRole("button", { name: "检查更新" }).click();
      await hasText(updates, "检查更新失败，请稍后重试。");
      equal(home.callsOf("updater.check").at(-1)?.ok, false, "the native check failed");
    },
  },
];
