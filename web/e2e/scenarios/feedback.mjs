// Feedback from the settings, and the crash dialog for a report the last run left:
// both reach the stand-in account server, and both say how it went.
import { existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, equal, eventually, hasText, hidden, visible } from "../lib/expect.mjs";

const FEEDBACK_500 = "feedback failed: 500 Internal Server Error";

async function openFeedback(page) {
  await page.getByRole("navigation").getByRole("button", { name: "设置" }).click();
  await page.getByRole("region", { name: "帮助与反馈" }).getByRole("button", { name: "反馈问题" }).click();
  const dialog = page.getByRole("dialog", { name: "反馈问题" });
  await visible(dialog);
  return dialog;
}

const REPORT = {
  app_version: "0.4.5",
  at: "2026-03-02T08:14:05.123+00:00",
  kind: "native_panic",
  location: "src/ssh/session_task.cpp:212",
  platform: "linux",
  reason: "session state out of range",
};

function plant(kp, report) {
  writeFileSync(path.join(kp.dataDir, "crash-report.json"), JSON.stringify(report));
}

export default [
  {
    name: "required text, trimmed fields with diagnostics, and the thanks",
    async run(t) {
      const server = await t.accountServer();
      const { page } = await t.openPage();
      const dialog = await openFeedback(page);
      await dialog.getByRole("button", { name: "提交反馈" }).click();
      await hasText(dialog.getByRole("alert"), "请填写问题描述");
      equal(await dialog.getByRole("switch", { name: "附加诊断信息" }).getAttribute("aria-checked"), "true", "diagnostics on by default");
      await dialog.getByLabel("问题描述").fill("  导出按钮没有反应  ");
      await dialog.getByLabel("联系方式（可选）").fill(" dev@example.com ");
      await dialog.getByRole("button", { name: "提交反馈" }).click();
      await visible(dialog.getByText("反馈已收到，谢谢"));
      const [sent] = await server.seen("POST", "/feedback");
      equal([sent.body.message, sent.body.contact], ["导出按钮没有反应", "dev@example.com"], "sent fields");
      check(sent.body.diagnostics && Object.keys(sent.body.diagnostics).length > 0, "diagnostics attached");
      await dialog.getByRole("button", { name: "完成" }).click();
      await hidden(dialog);

      // Without diagnostics an empty object goes; Ctrl+Enter sends from the text.
      const again = await openFeedback(page);
      await again.getByRole("switch", { name: "附加诊断信息" }).click();
      await again.getByLabel("问题描述").fill("第二条");
      await again.getByLabel("问题描述").press("Control+Enter");
      await visible(again.getByText("反馈已收到，谢谢"));
      const second = (await server.seen("POST", "/feedback"))[1];
      equal([second.body.message, second.body.diagnostics, second.body.contact], ["第二条", {}, null], "second feedback");
    },
  },
  {
    name: "a refusing server's text is shown, and the same text can be sent again",
    async run(t) {
      const server = await t.accountServer();
      await server.script("POST", "/feedback", { status: 500, body: { detail: "down" } });
      const { page } = await t.openPage();
      const dialog = await openFeedback(page);
      await dialog.getByLabel("问题描述").fill("保存失败");
      await dialog.getByRole("button", { name: "提交反馈" }).click();
      await hasText(dialog.getByRole("alert"), FEEDBACK_500);
      equal(await dialog.getByLabel("问题描述").inputValue(), "保存失败", "the text stays");
      await server.clearScripts();
      await dialog.getByRole("button", { name: "提交反馈" }).click();
      await visible(dialog.getByText("反馈已收到，谢谢"));
    },
  },
  {
    name: "an unreachable server shows the connection failure",
    async run(t) {
      const server = await t.accountServer();
      const { page } = await t.openPage({ accountServer: server });
      await server.stop();
      const dialog = await openFeedback(page);
      await dialog.getByLabel("问题描述").fill("离线");
      await dialog.getByRole("button", { name: "提交反馈" }).click();
      const alert = dialog.getByRole("alert");
      await visible(alert);
      const text = await alert.innerText();
      check(text.trim().length > 0 && !text.includes("反馈已收到"), `a failure text (${text})`);
    },
  },
  {
    name: "crash dialog: a planted report is shown, a failed send keeps it, a sent one is gone",
    async run(t) {
      const server = await t.accountServer();
      await server.script("POST", "/feedback", { status: 500, body: {} });
      const home = await t.openPage({ beforeLoad: (kp) => plant(kp, REPORT) });
      const { page } = home;
      const dialog = page.getByRole("dialog", { name: "应用发生严重错误" });
      await visible(dialog);
      await hasText(dialog.getByLabel("将要发送的内容"), REPORT.location);
      await dialog.getByRole("button", { name: "发送崩溃报告" }).click();
      await hasText(dialog.getByRole("alert"), FEEDBACK_500);
      check(existsSync(path.join(home.dataDir, "crash-report.json")), "the report stays after a failed send");

      await server.clearScripts();
      await dialog.getByRole("button", { name: "发送崩溃报告" }).click();
      await hidden(dialog);
      const sent = (await server.seen("POST", "/feedback")).at(-1);
      equal(sent.body.message, "应用上次运行时发生了原生崩溃，已附上崩溃报告。", "crash feedback text");
      equal(sent.body.diagnostics.crash_report, REPORT, "the report as planted");
      await eventually(() => !existsSync(path.join(home.dataDir, "crash-report.json")), { message: "the report deleted" });
      await page.reload();
      await visible(page.getByRole("heading", { level: 1, name: "工具中心" }));
      await page.waitForTimeout(500);
      check(!(await dialog.isVisible()), "no dialog once the report is gone");
    },
  },
  {
    name: "crash dialog: Escape deletes the report; a report that is not actionable shows nothing",
    async run(t) {
      const server = await t.accountServer();
      const home = await t.openPage({ beforeLoad: (kp) => plant(kp, REPORT) });
      const dialog = home.page.getByRole("dialog", { name: "应用发生严重错误" });
      await visible(dialog);
      await dialog.press("Escape");
      await hidden(dialog);
      await eventually(() => !existsSync(path.join(home.dataDir, "crash-report.json")), { message: "the report deleted" });
      equal((await server.seen("POST", "/feedback")).length, 0, "nothing sent");

      const quiet = await t.openPage({ beforeLoad: (kp) => plant(kp, { ...REPORT, kind: "crash", location: "" }) });
      await visible(quiet.page.getByRole("heading", { level: 1, name: "工具中心" }));
      await eventually(() => quiet.callsOf("pending_crash_report").some((c) => "ok" in c), { message: "the report looked up" });
      equal(quiet.callsOf("pending_crash_report")[0].value, null, "not actionable");
      check(!(await quiet.page.getByRole("dialog").isVisible()), "no crash dialog");
    },
  },
];
