// Screenshots for people to look at: the home window, its settings, a tool window and
// every dialog, in the light and the dark appearance, in Chinese and in English. Each
// shot waits for what it shows, so a broken page fails here before anyone looks.
import { writeFileSync } from "node:fs";
import path from "node:path";
import { hidden, visible } from "../lib/expect.mjs";

const COMBOS = [
  { scheme: "light", theme: "silver", lang: "zh-CN" },
  { scheme: "dark", theme: "graphite", lang: "zh-CN" },
  { scheme: "light", theme: "silver", lang: "en-US" },
  { scheme: "dark", theme: "graphite", lang: "en-US" },
];

// The texts the shots wait for, per language.
const TEXT = {
  "zh-CN": { crash: "应用发生严重错误", remove: "删除报告", center: "工具中心", settings: "设置", signIn: "登录", email: "邮箱密码", theme: "选择主题", themeDialog: "主题", feedback: "反馈问题", help: "帮助与反馈", cancel: "取消", tool: "数据库", close: "关闭工具窗口" },
  "en-US": { crash: "The app ran into a serious error", remove: "Delete report", center: "Tool Center", settings: "Settings", signIn: "Sign in", email: "Email", theme: "Choose theme", themeDialog: "Theme", feedback: "Report a problem", help: "Help and feedback", cancel: "Cancel", tool: "Database", close: "Close tool window" },
};

export default COMBOS.map(({ scheme, theme, lang }) => ({
  name: `${scheme} ${lang}: home, settings, tool window and dialogs`,
  async run(t) {
    const x = TEXT[lang];
    const dir = `${scheme}-${lang}`;
    const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
    const report = { app_version: "0.4.5", at: "2026-03-02T08:14:05.123+00:00", kind: "native_panic", location: "src/ssh/session_task.cpp:212", platform: "linux", reason: "session state out of range" };
    const home = await t.openPage({
      context,
      beforeLoad: (kp) => writeFileSync(path.join(kp.dataDir, "crash-report.json"), JSON.stringify(report)),
    });
    const { page } = home;
    const shot = (name) => t.shot(home, `${dir}/${name}`);

    const crash = page.getByRole("dialog", { name: x.crash });
    await visible(crash);
    await shot("dialog-crash");
    await crash.getByRole("button", { name: x.remove }).click();
    await hidden(crash);

    await visible(page.getByRole("heading", { level: 1, name: x.center }));
    await shot("home");

    await page.getByRole("navigation").getByRole("button", { name: x.settings }).click();
    await visible(page.getByRole("heading", { level: 1, name: x.settings }));
    await shot("settings");
    await page.getByRole("region", { name: x.help }).scrollIntoViewIfNeeded();
    await shot("settings-end");

    await page.getByRole("region", { name: x.help }).getByRole("button", { name: x.feedback }).click();
    const feedback = page.getByRole("dialog", { name: x.feedback });
    await visible(feedback);
    await shot("dialog-feedback");
    await feedback.getByRole("button", { name: x.cancel }).click();
    await hidden(feedback);

    await page.getByRole("banner").getByRole("button", { name: x.theme }).click();
    const themes = page.getByRole("dialog", { name: x.themeDialog });
    await visible(themes);
    await shot("dialog-theme");
    await themes.press("Escape");
    await hidden(themes);

    await page.getByRole("banner").getByRole("button", { name: x.signIn, exact: true }).click();
    const signIn = page.getByRole("dialog", { name: x.signIn });
    await visible(signIn);
    await shot("dialog-sign-in-phone");
    await signIn.getByRole("tab", { name: new RegExp(x.email) }).click();
    await shot("dialog-sign-in-email");
    await signIn.press("Escape");
    await hidden(signIn);

    const tool = await t.openPage({ context, window: "tool-database", dataHome: home.dataHome });
    await visible(tool.page.getByRole("heading", { level: 1, name: x.tool }));
    await visible(tool.page.getByRole("button", { name: x.close }));
    await t.shot(tool, `${dir}/tool-window`);
  },
}));
