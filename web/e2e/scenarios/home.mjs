// The home window: what a user sees on start, the four views, opening tools.
import { ALL_APPEARANCES, check, equal, eventually, expectAccessible, hasText, hidden, visible } from "../lib/expect.mjs";

const TOOL_NAMES = ["Markdown", "API 调试", "数据库", "网络抓包", "JSON / YAML", "开发者工具箱", "SSH / SFTP"];

const nav = (page) => page.getByRole("navigation", { name: "主导航" });
// A tile is named by all it shows: the tool's name first, then its summary and action.
const tile = (page, name) => page.getByRole("button", { name: new RegExp(`^${name.replace(/[/\\^$.*+?()[\]{}|]/g, "\\$&")}\\s`) });

export default [
  {
    name: "the start view: tool centre with every tool, navigation and top bar",
    async run(t) {
      const { page } = await t.openPage();
      await visible(page.getByRole("heading", { level: 1, name: "工具中心" }));
      await visible(page.getByText("本地优先的开发者工作台"));
      await visible(page.getByRole("heading", { name: "常用工具" }));
      await visible(page.getByRole("heading", { name: "更多工具" }));
      await visible(page.getByText(`${TOOL_NAMES.length} 个已安装`));
      for (const name of TOOL_NAMES) {
        await visible(tile(page, name));
        check(await tile(page, name).isEnabled(), `the ${name} tile opens`);
      }
      check(await page.getByRole("button", { name: "添加工具，尚未开放" }).isDisabled(), "the add-tool tile is disabled");
      equal(await nav(page).getByRole("button", { name: "工具中心" }).getAttribute("aria-current"), "page", "current view");
      await visible(page.getByRole("button", { name: "选择主题" }));
      await visible(page.getByRole("banner").getByRole("button", { name: "登录" }));
      await expectAccessible(page, "the tool centre in every appearance", { looks: ALL_APPEARANCES.map((theme) => ({ lang: "zh-CN", theme })) });
    },
  },
  {
    name: "each view from the navigation, and back through the brand",
    async run(t) {
      const { page } = await t.openPage();
      const views = [
        { nav: "已安装", heading: "已安装工具", check: async () => equal(await page.getByRole("list", { name: "已安装工具" }).getByRole("button").count(), TOOL_NAMES.length, "installed rows") },
        { nav: "最近使用", heading: "最近使用", check: () => visible(page.getByText("还没有最近使用的工具")) },
        {
          nav: "设置",
          heading: "设置",
          check: async () => {
            for (const section of ["外观", "语言", "应用更新", "账号", "文档", "帮助与反馈"]) {
              await visible(page.getByRole("region", { name: section }));
            }
          },
        },
        { nav: "工具中心", heading: "工具中心", check: () => visible(page.getByRole("heading", { name: "常用工具" })) },
      ];
      for (const view of views) {
        const item = nav(page).getByRole("button", { name: view.nav });
        await item.click();
        await visible(page.getByRole("heading", { level: 1, name: view.heading }));
        equal(await item.getAttribute("aria-current"), "page", `${view.nav} is the current view`);
        await view.check();
        await expectAccessible(page, `the ${view.nav} view`);
      }
      await nav(page).getByRole("button", { name: "设置" }).click();
      await page.getByRole("button", { name: "KAVO VELTO 首页" }).click();
      await visible(page.getByRole("heading", { level: 1, name: "工具中心" }));
    },
  },
  {
    name: "a tile opens its tool window through the native side, and the tool becomes recent",
    async run(t) {
      const home = await t.openPage({ followToolWindows: true });
      const { page } = home;
      const release = home.hold("open_tool_window");
      const database = tile(page, "数据库");
      await database.click();
      // While the native side works, the tile says so and no other tile can start.
      await hasText(database, "打开中…");
      equal(await database.getAttribute("aria-busy"), "true", "busy tile");
      check(await tile(page, "Markdown").isDisabled(), "other tiles wait");
      release();
      await eventually(async () => !(await database.innerText()).includes("打开中…"), { message: "the tile done opening" });
      const tool = await t.waitForPage("tool-database");
      await visible(tool.page.getByRole("heading", { level: 1, name: "数据库" }));
      const opened = home.callsOf("open_tool_window");
      equal(opened.map((c) => [c.args, c.ok, c.value]), [[{ toolId: "database" }, true, null]], "open_tool_window calls");

      // A second click reaches the native side again (it raises the open window).
      await database.click();
      await eventually(() => home.callsOf("open_tool_window").length === 2 && home.callsOf("open_tool_window")[1].ok, {
        message: "a second open_tool_window answered",
      });
      equal(t.pages.filter((p) => p.window === "tool-database").length, 1, "one window per tool");

      await nav(page).getByRole("button", { name: "最近使用" }).click();
      await visible(page.getByRole("list", { name: "最近使用" }).getByRole("button", { name: "数据库" }));
    },
  },
  {
    name: "a tool that fails to open shows the notice until the next attempt",
    async run(t) {
      const home = await t.openPage();
      const { page } = home;
      // The headless core always opens its windows; the refusal of a real window
      // system is stood in for here.
      home.failNext("open_tool_window", "failed to create window");
      await tile(page, "网络抓包").click();
      const notice = page.getByText("网络抓包打开失败，请重新点击工具重试。");
      await visible(notice);
      await tile(page, "网络抓包").click();
      await hidden(notice);
      await eventually(() => home.callsOf("open_tool_window").at(-1)?.ok, { message: "the second attempt opened" });
    },
  },
  {
    name: '"?tool=" without an available tool id shows the home window',
    async run(t) {
      const context = await t.newContext();
      for (const path of ["/?tool=nope", "/?tool=", "/?tool=JSON", "/?tool=json%20"]) {
        const { page } = await t.openPage({ context, path });
        await visible(page.getByRole("heading", { level: 1, name: "工具中心" }));
      }
    },
  },
];
