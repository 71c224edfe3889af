// The file panes of the SSH tool against the test sshd (scripts/peers/sshd.sh): browsing
// the server's folders, hidden files, new folder, rename in place and delete through the
// remote pane, a capped folder of more than 10000 entries, and the local pane.
import { check, equal, eventually, expectAccessible, hasText, hidden, visible } from "../lib/expect.mjs";

const env = process.env;
const SSH = {
  host: env.KAVO_TEST_SSH_HOST,
  port: env.KAVO_TEST_SSH_PORT,
  user: env.KAVO_TEST_SSH_USER,
  password: env.KAVO_TEST_SSH_PASSWORD,
};

const screen = (page) => page.locator(".ssh-pane:not([hidden]) .xterm-rows");

async function typeLine(page, text) {
  const input = page.locator(".ssh-pane:not([hidden]) .xterm-helper-textarea");
  if (!(await input.evaluate((el) => el === document.activeElement))) await page.locator(".ssh-pane:not([hidden]) .xterm-screen").click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

const TEXT = {
  "zh-CN": { new: "新建连接", name: "名称", host: "主机", port: "端口", user: "用户名", password: "密码", connect: "连接", once: "仅本次信任", trust: "确认主机密钥", connected: "已连接", remote: "远程", local: "本地", path: "远程路径", items: "远程中的项目", del: "删除" },
  "en-US": { new: "New connection", name: "Name", host: "Host", port: "Port", user: "Username", password: "Password", connect: "Connect", once: "Trust once", trust: "Confirm host key", connected: "Connected", remote: "Remote", local: "Local", path: "Remote path", items: "Items in Remote", del: "Delete" },
};

// A connected session of a new profile (trusted once), with a folder of known content
// made through the terminal: ~/DIR with two folders, a file, a dot file, and "many"
// with 10005 empty files.
async function connectWithFolder(page, lang, dir, { many = false } = {}) {
  const x = TEXT[lang];
  await page.getByRole("complementary").getByRole("button", { name: x.new }).first().click();
  await page.getByLabel(x.name, { exact: true }).fill(`sftp ${dir}`);
  await page.getByLabel(x.host, { exact: true }).fill(SSH.host);
  await page.getByLabel(x.port).fill(String(SSH.port));
  await page.getByLabel(x.user, { exact: true }).fill(SSH.user);
  await page.getByLabel(x.password, { exact: true }).fill(SSH.password);
  await page.getByRole("button", { name: x.connect, exact: true }).click();
  const dialog = page.getByRole("dialog", { name: x.trust });
  await visible(dialog);
  await dialog.getByRole("button", { name: x.once, exact: true }).click();
  await hasText(page.locator(".ssh-pane:not([hidden]) [data-testid=session-state]"), x.connected, { timeout: 30000 });
  const fill = many ? ` && mkdir ~/${dir}/many && (cd ~/${dir}/many && seq -f 'n%05.0f' 1 10005 | xargs touch)` : "";
  await typeLine(page, `clear; rm -rf ~/${dir}; mkdir -p ~/${dir}/inner/deep ~/${dir}/notes && echo hello > ~/${dir}/inner/deep/a.txt && head -c 3000 /dev/zero > ~/${dir}/plain.txt && touch ~/${dir}/.dot${fill} && echo made-$((20+1))`);
  await hasText(screen(page), "made-21", { timeout: 60000 });
}

const remotePane = (page, lang) => page.getByRole("region", { name: TEXT[lang].remote, exact: true });
const option = (pane, name) => pane.getByRole("option").filter({ has: pane.page().locator(".files-name", { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) });

async function openRemote(page, lang, path) {
  const pane = remotePane(page, lang);
  const input = pane.getByLabel(TEXT[lang].path);
  await input.fill(path);
  await input.press("Enter");
  return pane;
}

const scenarios = [
  {
    name: "the remote pane browses, shows hidden files, makes, renames and deletes through the test sshd",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await connectWithFolder(page, "zh-CN", "sftp-e2e");
      const pane = remotePane(page, "zh-CN");
      await visible(pane);
      // The pane opens at "~": the first listing asks for it and shows the canonical path.
      const first = await eventually(() => kp.callsOf("ssh_list_directory").find((c) => c.ok), { message: "a first listing" });
      equal([first.args.path, first.args.cursor], ["~", null], "the first listing is of ~");
      await eventually(async () => (await pane.getByLabel("远程路径").inputValue()).startsWith("/"), { message: "the canonical home path" });

      await openRemote(page, "zh-CN", "~/sftp-e2e");
      await visible(option(pane, "plain.txt"));
      const names = async () => pane.locator(".files-name").allInnerTexts();
      equal(await names(), ["inner", "notes", "plain.txt"], "folders first, the dot file hidden");
      await hasText(option(pane, "plain.txt"), "2.9 KiB");
      await pane.getByRole("button", { name: "显示隐藏文件" }).click();
      await visible(option(pane, ".dot"));

      // Sorting by size, largest first: the folders stay above the files.
      await pane.getByRole("button", { name: "大小" }).click();
      await pane.getByRole("button", { name: "大小" }).click();
      equal((await names()).slice(-2), ["plain.txt", ".dot"], "size, descending");
      await pane.getByRole("button", { name: "名称" }).click();

      // Keyboard: into "inner" and back up.
      const list = pane.getByRole("listbox");
      await list.focus();
      await page.keyboard.press("Home");
      await hasText(pane.getByRole("option", { selected: true }), "inner");
      await page.keyboard.press("Enter");
      await visible(option(pane, "deep"));
      await page.keyboard.press("Backspace");
      await visible(option(pane, "plain.txt"));
      await hasText(pane.getByRole("option", { selected: true }), "inner");

      // New folder.
      await pane.getByRole("button", { name: "新建文件夹" }).click();
      await pane.getByLabel("新文件夹名称").fill("新目录");
      await pane.getByLabel("新文件夹名称").press("Enter");
      await visible(option(pane, "新目录"));
      equal(kp.callsOf("ssh_make_directory").map((c) => [c.args.name, c.ok]), [["新目录", true]], "make directory");
      await expectAccessible(page, "SFTP, a folder listed");
      await openRemote(page, "zh-CN", "~/sftp-e2e/新目录");
      await visible(pane.getByText("空文件夹"));
      await expectAccessible(page, "SFTP, an empty folder");
      await openRemote(page, "zh-CN", "~/sftp-e2e");
      await visible(option(pane, "新目录"));
      // The same name again: the server's refusal is shown in the pane's words.
      await pane.getByRole("button", { name: "新建文件夹" }).click();
      await pane.getByLabel("新文件夹名称").fill("notes");
      await pane.getByLabel("新文件夹名称").press("Enter");
      await hasText(pane.getByRole("alert"), "远程目标已存在");
      await pane.getByLabel("新文件夹名称").press("Escape");

      // Rename in place (F2 on the selected row).
      await option(pane, "plain.txt").click();
      await list.focus();
      await page.keyboard.press("F2");
      const rename = pane.getByLabel("新名称");
      await rename.fill("renamed.txt");
      await rename.press("Enter");
      await visible(option(pane, "renamed.txt"));
      equal(kp.callsOf("ssh_rename").map((c) => [c.args.oldName, c.args.newName, c.ok]), [["plain.txt", "renamed.txt", true]], "rename");

      // Delete a folder with content: the question names it, and it goes whole.
      await option(pane, "inner").click();
      await list.focus();
      await page.keyboard.press("Delete");
      const confirm = page.getByRole("dialog", { name: "删除文件夹？" });
      await visible(confirm);
      await hasText(confirm, "“inner”及其中的全部内容");
      await hasText(confirm, "/sftp-e2e/inner");
      await confirm.getByRole("button", { name: "删除", exact: true }).click();
      await hidden(confirm);
      await hidden(option(pane, "inner"));
      equal(kp.callsOf("ssh_remove").map((c) => [c.args.name, c.args.recursive, c.ok]), [["inner", true, true]], "recursive remove");

      // The server agrees.
      await typeLine(page, "clear; ls -A ~/sftp-e2e | tr '\\n' ' '; echo end-$((1+2))");
      await hasText(screen(page), "end-3");
      const listed = await screen(page).innerText();
      check(listed.includes("renamed.txt") && listed.includes("新目录") && !/\binner\b/.test(listed) && !listed.includes("plain.txt"), `the server agrees: ${listed}`);

      // The local pane lists this computer's home folder.
      const local = page.getByRole("region", { name: "本地", exact: true });
      await eventually(async () => (await local.getByLabel("本地路径").inputValue()).startsWith("/"), { message: "the local home path" });
      equal(kp.callsOf("ssh_list_local_directory")[0]?.ok, true, "local listing");
    },
  },
  {
    name: "a remote folder of 10005 entries scrolls page by page to the capped notice, with only the visible rows drawn",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await connectWithFolder(page, "zh-CN", "sftp-many", { many: true });
      const pane = await openRemote(page, "zh-CN", "~/sftp-many/many");
      await visible(option(pane, "n00001"));
      const list = pane.getByRole("listbox");
      await list.focus();
      await eventually(
        async () => {
          await page.keyboard.press("End");
          return (await pane.locator(".files-capped").count()) === 1;
        },
        { message: "the capped notice", timeout: 120000, interval: 200 },
      );
      const pages = kp.callsOf("ssh_list_directory").filter((c) => c.args.path.endsWith("/many"));
      equal(pages.length, 50, "fifty pages of 200");
      await hasText(pane.locator(".files-foot"), "10000");
      const drawn = await pane.getByRole("option").count();
      check(drawn > 5 && drawn < 80, `only the rows in view are drawn (${drawn})`);
      await page.keyboard.press("End");
      await hasText(pane.getByRole("option", { selected: true }), /n\d{5}/);
    },
  },
];

const COMBOS = [
  { scheme: "light", theme: "silver", lang: "zh-CN" },
  { scheme: "dark", theme: "graphite", lang: "zh-CN" },
  { scheme: "light", theme: "silver", lang: "en-US" },
  { scheme: "dark", theme: "graphite", lang: "en-US" },
];

const shots = COMBOS.map(({ scheme, theme, lang }) => ({
  name: `${scheme} ${lang}: screenshots of the file panes and the delete question`,
  async run(t) {
    const x = TEXT[lang];
    const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
    const kp = await t.openPage({ window: "tool-ssh", context });
    const { page } = kp;
    await page.setViewportSize({ width: 1280, height: 800 });
    const dir = `sftp-shot-${scheme}-${lang}`;
    await connectWithFolder(page, lang, dir);
    const pane = await openRemote(page, lang, `~/${dir}`);
    await visible(option(pane, "plain.txt"));
    await option(pane, "notes").click();
    await t.shot(kp, `${scheme}-${lang}/sftp-panes`);
    await pane.getByRole("listbox").focus();
    await page.keyboard.press("Delete");
    await visible(page.getByRole("dialog"));
    await t.shot(kp, `${scheme}-${lang}/sftp-delete`);
    await page.keyboard.press("Escape");
  },
}));

const ready = SSH.host && SSH.port && SSH.user && SSH.password;
if (!ready) console.log("sftp scenarios skipped: the test sshd is not running (KAVO_TEST_SSH_* unset)");
export default ready ? [...scenarios, ...shots] : [];
