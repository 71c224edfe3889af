// Signing in and out against the stand-in account server, and what the account button
// and the account message show on the way.
import { check, equal, eventually, hasText, hidden, visible } from "../lib/expect.mjs";

const EMAIL = { email: "dev@example.com", password: "right-pass", userId: 7 };
const PHONE = { phone: "13800000000", code: "246810", userId: 8 };

const banner = (page) => page.getByRole("banner");
const accountButton = (page, name) => banner(page).getByRole("button", { name, exact: true });

async function openSignIn(page, area = banner(page)) {
  await area.getByRole("button", { name: "登录", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "登录" });
  await visible(dialog);
  return dialog;
}

async function signInByEmail(page, password = EMAIL.password) {
  const dialog = await openSignIn(page);
  await dialog.getByRole("tab", { name: "邮箱密码" }).click();
  await dialog.getByLabel("邮箱", { exact: true }).fill(EMAIL.email);
  await dialog.getByLabel("密码", { exact: true }).fill(password);
  await dialog.getByLabel("密码", { exact: true }).press("Enter");
  return dialog;
}

// The network comes back: the home window refreshes the account from the server.
async function networkReturns(kp) {
  await kp.context.setOffline(true);
  await kp.context.setOffline(false);
}

export default [
  {
    name: "sign-in by e-mail: a wrong password is refused, the right one signs in and stays signed in",
    async run(t) {
      const server = await t.accountServer({ emails: [EMAIL] });
      const home = await t.openPage();
      const { page } = home;
      const dialog = await signInByEmail(page, "wrong-pass");
      await hasText(dialog.getByRole("alert"), "账号或密码错误");
      await dialog.getByLabel("密码", { exact: true }).fill(EMAIL.password);
      await dialog.getByRole("button", { name: "登录", exact: true }).click();
      await hidden(dialog);
      await visible(accountButton(page, "已登录"));
      const logins = await server.seen("POST", "/accounts/review-login");
      equal(logins.map((s) => s.body), [
        { email: EMAIL.email, password: "wrong-pass" },
        { email: EMAIL.email, password: EMAIL.password },
      ], "review-login requests");

      // The session is the core's: a new window on the same data starts signed in.
      const again = await t.openPage({ dataHome: home.dataHome });
      await visible(accountButton(again.page, "已登录"));
    },
  },
  {
    name: "sign-in by phone code: number checked, code sent with its wait, a wrong code refused",
    async run(t) {
      const server = await t.accountServer({ phones: [PHONE] });
      const { page } = await t.openPage();
      const dialog = await openSignIn(page);
      equal(await dialog.getByRole("tab", { name: "手机验证码" }).getAttribute("aria-selected"), "true", "phone first");
      const number = dialog.getByLabel("手机号", { exact: true });
      await number.fill("12345");
      await dialog.getByRole("button", { name: "获取验证码" }).click();
      await hasText(dialog.getByRole("alert"), "请输入正确的手机号");
      equal((await server.seen("POST", "/accounts/send_code")).length, 0, "no code for a wrong number");

      await number.fill(PHONE.phone);
      await dialog.getByRole("button", { name: "获取验证码" }).click();
      await visible(dialog.getByText("验证码已发送，请查收短信"));
      const resend = dialog.getByRole("button", { name: /^\d+ 秒后重发$/ });
      await visible(resend);
      check(await resend.isDisabled(), "no second code during the wait");
      equal((await server.seen("POST", "/accounts/send_code")).map((s) => s.body), [{ phone: PHONE.phone }], "send_code");

      const code = dialog.getByLabel("验证码", { exact: true });
      await code.fill("111111");
      await code.press("Enter");
      await hasText(dialog.getByRole("alert"), "验证码错误或已过期");
      await code.fill(PHONE.code);
      await code.press("Enter");
      await hidden(dialog);
      await visible(accountButton(page, "已登录"));
    },
  },
  {
    name: "account button states and sign-out, including a server that does not hear it",
    async run(t) {
      const server = await t.accountServer({ emails: [EMAIL] });
      const { page } = await t.openPage();
      const account = page.getByRole("region", { name: "账号" });
      await visible(accountButton(page, "登录"));
      await hidden(await signInByEmail(page));
      // Signed in, the button leads to the settings with the account section.
      await accountButton(page, "已登录").click();
      await visible(page.getByRole("heading", { level: 1, name: "设置" }));
      await visible(account.getByText("配置同步已开启"));
      await account.getByRole("button", { name: "退出登录" }).click();
      await visible(accountButton(page, "登录"));
      await visible(account.getByText("本地使用"));
      equal((await server.seen("POST", "/accounts/logout")).length, 1, "the server heard the sign-out");

      await hidden(await signInByEmail(page));
      await server.script("POST", "/accounts/logout", { status: 500, body: { detail: "down" } });
      await account.getByRole("button", { name: "退出登录" }).click();
      await visible(accountButton(page, "登录"));
      await visible(page.getByRole("alert").filter({ hasText: "已在本机退出登录，但未能通知账号服务。" }));
    },
  },
  {
    name: "a tool window's action area signs in and out",
    async run(t) {
      const server = await t.accountServer({ emails: [EMAIL] });
      const { page } = await t.openPage({ window: "tool-api" });
      await visible(page.getByRole("heading", { level: 1, name: "API 调试" }));
      const dialog = await openSignIn(page, page.getByRole("banner"));
      await dialog.getByRole("tab", { name: "邮箱密码" }).click();
      await dialog.getByLabel("邮箱", { exact: true }).fill(EMAIL.email);
      await dialog.getByLabel("密码", { exact: true }).fill(EMAIL.password);
      await dialog.getByRole("button", { name: "登录", exact: true }).click();
      await hidden(dialog);
      await page.getByRole("banner").getByRole("button", { name: "退出登录" }).click();
      await visible(page.getByRole("banner").getByRole("button", { name: "登录", exact: true }));
      equal((await server.seen("POST", "/accounts/logout")).length, 1, "the server heard the sign-out");
    },
  },
  {
    name: "the account message: an unreachable server with 重试, then an expired sign-in",
    async run(t) {
      const server = await t.accountServer({ emails: [EMAIL] });
      const home = await t.openPage();
      const { page } = home;
      await hidden(await signInByEmail(page));
      await visible(accountButton(page, "已登录"));

      await server.script("GET", "/accounts/me", { status: 500, body: { detail: "down" } });
      await networkReturns(home);
      const offline = page.getByRole("alert").filter({ hasText: "无法连接账号服务，配置暂存在本机。" });
      await visible(offline);
      await visible(accountButton(page, "已登录"));
      await server.clearScripts();
      await offline.getByRole("button", { name: "重试" }).click();
      await hidden(offline);

      await server.revokeTokens();
      await networkReturns(home);
      await visible(page.getByRole("alert").filter({ hasText: "登录已过期，请重新登录。" }));
      await visible(accountButton(page, "登录"));
    },
  },
];
