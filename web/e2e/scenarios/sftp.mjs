// The file panes of the SSH tool against the test sshd (scripts/peers/sshd.sh): browsing
// the server's folders, hidden files, new folder, rename in place and delete through the
// remote pane, a capped folder of more than 10000 entries, and the local pane; the
// column's width and visibility beside the terminal, and the rows' menus.
import { writeFileSync } from "node:fs";
import path from "node:path";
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

// The terminal's size as the page shows it (what the session last told the server).
async function shownSize(page) {
  const text = await page.locator(".ssh-pane:not([hidden]) .ssh-termbar-size").innerText();
  const m = /(\d+)×(\d+)/.exec(text);
  return m && { cols: Number(m[1]), rows: Number(m[2]) };
}

// The size once the terminal has settled: shown, sent to the server, and what the
// server's pty says (stty), all the same.
async function settledSize(kp, message) {
  const { page } = kp;
  let size = null;
  await eventually(
    async () => {
      const shown = await shownSize(page);
      const sent = kp.callsOf("ssh_resize").filter((c) => c.ok).at(-1)?.args;
      if (!shown || (sent && (sent.cols !== shown.cols || sent.rows !== shown.rows))) return false;
      await typeLine(page, "clear; echo size-$(stty size | tr ' ' x)");
      const m = /size-(\d+)x(\d+)/.exec(await screen(page).innerText());
      const again = await shownSize(page);
      if (!m || Number(m[2]) !== shown.cols || Number(m[1]) !== shown.rows || again.cols !== shown.cols) return false;
      size = shown;
      return true;
    },
    { message: `${message}: the shown, sent and pty sizes agree`, interval: 400 },
  );
  return size;
}

// The items of a menu, without the keys shown beside them.
const labels = (menu) => menu.getByRole("menuitem").evaluateAll((items) => items.map((el) => el.querySelector(".menu-label").textContent));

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
    name: "F6 leads the keyboard out of the terminal into the file panes, where Tab reaches every control, and Shift+F6 back",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await connectWithFolder(page, "zh-CN", "sftp-keys");
      const terminal = page.locator(".ssh-pane:not([hidden]) .xterm-helper-textarea");
      const focused = () => page.evaluate(() => {
        const el = document.activeElement;
        return { label: el?.getAttribute("aria-label") ?? el?.textContent ?? "", pane: el?.closest("[data-pane]")?.getAttribute("aria-label") ?? el?.closest("[data-pane]")?.className ?? "" };
      });
      await terminal.focus();
      // Tab belongs to the shell (completion): it stays in the terminal.
      await page.keyboard.press("Tab");
      equal(await terminal.evaluate((el) => el === document.activeElement), true, "Tab stays in the terminal");
      await page.keyboard.press("F6");
      equal((await focused()).pane, "远程", "F6 enters the remote pane");
      // A Tab walk from there reaches the remote pane's controls, then the local pane's.
      const seen = new Set();
      for (let i = 0; i < 30; i++) {
        const f = await focused();
        seen.add(`${f.pane}: ${f.label}`);
        if (f.pane === "本地" && f.label === "本地中的项目") break;
        await page.keyboard.press("Tab");
      }
      for (const name of ["远程: 上一级", "远程: 主目录", "远程: 刷新", "远程: 新建文件夹", "远程: 远程路径", "远程: 远程中的项目", "本地: 本地路径", "本地: 本地中的项目"]) {
        check(seen.has(name), `Tab reaches ${name} (${[...seen].join(", ")})`);
      }
      await page.keyboard.press("F6");
      await page.keyboard.press("Shift+F6");
      equal((await focused()).pane, "本地", "Shift+F6 goes back a pane");
      await page.keyboard.press("Shift+F6");
      await page.keyboard.press("Shift+F6");
      equal(await terminal.evaluate((el) => el === document.activeElement), true, "and back into the terminal");
      await page.keyboard.press("Control+Shift+Slash");
      const help = page.getByRole("dialog", { name: "键盘快捷键" });
      await hasText(help, "Shift+F6");
      await page.keyboard.press("Escape");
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

const layout = [
  {
    name: "the file column resizes by pointer and keyboard, hides for a terminal of 100+ columns at the default size, and is remembered",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      equal(page.viewportSize(), { width: 1200, height: 800 }, "the default tool window size");
      await connectWithFolder(page, "zh-CN", "sftp-layout");
      const bar = page.getByRole("separator", { name: "调整文件面板宽度" });
      await visible(bar);
      const column = page.locator(".files-column:not([hidden])");
      const value = async () => Number(await bar.getAttribute("aria-valuenow"));
      const columnWidth = async () => Math.round((await column.boundingBox()).width);
      // The bar says the width, and the column has it.
      const widthIs = (want, message) =>
        eventually(async () => (await value()) === want && (await columnWidth()) === want, { message: `${message}: ${want} px` });
      const room = await page.locator(".ssh-panes").evaluate((el) => el.clientWidth);
      equal(
        [await value(), await bar.getAttribute("aria-valuemin"), await bar.getAttribute("aria-valuemax"), await bar.getAttribute("aria-orientation")],
        [380, "300", String(room - 320), "vertical"],
        "the bar's value and limits",
      );
      await widthIs(380, "the column at first");
      const start = await settledSize(kp, "with the column at 380 px");

      // Dragged 120 px to the left: a wider column, a narrower terminal, the server told.
      const box = await bar.boundingBox();
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + box.width / 2, y);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 - 60, y, { steps: 4 });
      await page.mouse.move(box.x + box.width / 2 - 120, y, { steps: 4 });
      await page.mouse.up();
      await widthIs(500, "dragged");
      const dragged = await settledSize(kp, "with the column at 500 px");
      check(dragged.cols < start.cols, `the terminal narrowed (${start.cols} → ${dragged.cols})`);

      // The keyboard: arrows by 24 px (Page Up and Down: 96), Home and End to the limits.
      await bar.focus();
      await page.keyboard.press("ArrowRight");
      await widthIs(476, "ArrowRight narrows the column");
      await page.keyboard.press("PageDown");
      await widthIs(380, "PageDown, four steps");
      await page.keyboard.press("ArrowLeft");
      await widthIs(404, "ArrowLeft widens it");
      await page.keyboard.press("End");
      await widthIs(room - 320, "End: the widest the terminal allows");
      await page.keyboard.press("Home");
      await widthIs(300, "Home: the narrowest");
      const narrow = await settledSize(kp, "with the column at 300 px");
      check(narrow.cols > start.cols, `the terminal widened (${start.cols} → ${narrow.cols})`);
      await bar.focus();
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("ArrowLeft");
      await widthIs(348, "the width kept for later");

      // Hidden with its button: the terminal takes the room, 100 columns or more.
      const toggle = page.getByRole("button", { name: "文件面板" });
      equal(await toggle.getAttribute("aria-pressed"), "true", "the toggle says shown");
      await toggle.click();
      await hidden(bar);
      equal(await toggle.getAttribute("aria-pressed"), "false", "the toggle says hidden");
      const wide = await settledSize(kp, "with the column hidden");
      check(wide.cols >= 100, `100 columns or more at the default size with the column hidden (${wide.cols})`);

      // The shortcut, from the terminal: shown again at its width, and hidden again.
      await page.locator(".ssh-pane:not([hidden]) .xterm-screen").click();
      await page.keyboard.press("Control+Shift+B");
      await visible(bar);
      await widthIs(348, "shown again at its width");
      await page.keyboard.press("Control+Shift+B");
      await hidden(bar);

      // The page's shortcut list names it.
      await page.keyboard.press("Control+Shift+Slash");
      const help = page.getByRole("dialog", { name: "键盘快捷键" });
      await visible(help);
      await hasText(help, "显示或隐藏文件面板");
      await hasText(help, "Ctrl+Shift+B");
      await hasText(help, "Shift+F10");
      await expectAccessible(page, "SSH, the keyboard shortcuts");
      await page.keyboard.press("Escape");
      await hidden(help);

      // Another window later: the column stays hidden, and the terminal starts wide.
      const { context, dataHome } = kp;
      await kp.closeWindow();
      const again = await t.openPage({ window: "tool-ssh", context, dataHome });
      const p2 = again.page;
      await p2.getByRole("list", { name: "已保存的连接" }).getByRole("button", { name: /sftp sftp-layout/ }).dblclick();
      const question = p2.getByRole("dialog", { name: "确认主机密钥" });
      await visible(question);
      await question.getByRole("button", { name: "仅本次信任", exact: true }).click();
      await hasText(p2.locator(".ssh-pane:not([hidden]) [data-testid=session-state]"), "已连接", { timeout: 30000 });
      equal(await p2.getByRole("button", { name: "文件面板" }).getAttribute("aria-pressed"), "false", "still hidden");
      equal(await p2.getByRole("separator").count(), 0, "no column beside the terminal");
      const first = await eventually(() => again.callsOf("ssh_resize").find((c) => c.ok), { message: "the first fit" });
      check(first.args.cols >= 100, `the terminal starts at 100 columns or more (${first.args.cols})`);
      await settledSize(again, "in the reopened window");
      await p2.keyboard.press("Control+Shift+B");
      const bar2 = p2.getByRole("separator", { name: "调整文件面板宽度" });
      await visible(bar2);
      equal(await bar2.getAttribute("aria-valuenow"), "348", "the width from before");
    },
  },
  {
    name: "a row's actions are in its menu, by pointer and by keyboard, and never cover the dates",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await connectWithFolder(page, "zh-CN", "sftp-menu");
      const pane = await openRemote(page, "zh-CN", "~/sftp-menu");
      await visible(option(pane, "plain.txt"));
      const list = pane.getByRole("listbox");

      // The row's "more" mark has its own column, clear of the date beside it.
      const row = option(pane, "plain.txt");
      await row.hover();
      const more = row.locator(".files-row-more");
      await visible(more);
      const [date, mark] = [await row.locator(".files-col-modified").boundingBox(), await more.boundingBox()];
      check(date.width > 0 && date.x + date.width <= mark.x, `the mark (${mark.x}) is right of the date (${date.x}–${date.x + date.width})`);
      await more.click();
      const menu = page.getByRole("menu", { name: "plain.txt 的操作" });
      await visible(menu);
      equal(await labels(menu), ["下载到本地文件夹", "下载到…", "重命名", "删除"], "a file's menu");
      await expectAccessible(page, "SFTP, a row's menu open");
      await menu.getByRole("menuitem", { name: "重命名" }).click();
      await hidden(menu);
      const rename = pane.getByLabel("新名称");
      equal(await rename.inputValue(), "plain.txt", "the name to edit");
      await rename.fill("p2.txt");
      await rename.press("Enter");
      await visible(option(pane, "p2.txt"));

      // The right button on a folder: open comes first; delete asks, and cancelling gives the list the keyboard back.
      await option(pane, "notes").click({ button: "right" });
      const folderMenu = page.getByRole("menu", { name: "notes 的操作" });
      await visible(folderMenu);
      equal((await labels(folderMenu))[0], "打开", "a folder's first action");
      await folderMenu.getByRole("menuitem", { name: "删除" }).click();
      const ask = page.getByRole("dialog", { name: "删除文件夹？" });
      await visible(ask);
      await hasText(ask, "“notes”及其中的全部内容");
      await ask.getByRole("button", { name: "取消" }).click();
      await hidden(ask);
      await eventually(() => list.evaluate((el) => el === document.activeElement), { message: "the list has the keyboard again" });
      equal(kp.callsOf("ssh_remove").length, 0, "nothing removed");

      // The keyboard: Shift+F10 and the menu key open the focused row's menu; arrows, Escape, Enter.
      await page.keyboard.press("Home");
      await hasText(pane.getByRole("option", { selected: true }), "inner");
      await page.keyboard.press("Shift+F10");
      const innerMenu = page.getByRole("menu", { name: "inner 的操作" });
      await visible(innerMenu);
      await eventually(() => innerMenu.getByRole("menuitem", { name: "打开" }).evaluate((el) => el === document.activeElement), { message: "the first item has the focus" });
      await page.keyboard.press("End");
      await eventually(() => innerMenu.getByRole("menuitem", { name: "删除" }).evaluate((el) => el === document.activeElement), { message: "End: the last item" });
      await page.keyboard.press("Escape");
      await hidden(innerMenu);
      await eventually(() => list.evaluate((el) => el === document.activeElement), { message: "Escape gives the list the keyboard back" });
      await page.keyboard.press("ContextMenu");
      await visible(innerMenu);
      equal(await innerMenu.count(), 1, "one menu");
      await page.keyboard.press("Enter");
      await hidden(innerMenu);
      await visible(option(pane, "deep"));
      await page.keyboard.press("Backspace");
      await visible(option(pane, "p2.txt"));

      // F2 and Delete without the menu.
      await option(pane, "p2.txt").click();
      await list.focus();
      await page.keyboard.press("F2");
      await visible(pane.getByLabel("新名称"));
      // Escape cancels once the name field has the keyboard (before that it is the list's).
      await eventually(() => pane.getByLabel("新名称").evaluate((el) => el === document.activeElement), { message: "the name field takes the keyboard" });
      await page.keyboard.press("Escape");
      await hidden(pane.getByLabel("新名称"));
      await page.keyboard.press("Delete");
      const askFile = page.getByRole("dialog", { name: "删除文件？" });
      await visible(askFile);
      await askFile.getByRole("button", { name: "删除", exact: true }).click();
      await hidden(option(pane, "p2.txt"));
      equal(kp.callsOf("ssh_remove").map((c) => [c.args.name, c.ok]), [["p2.txt", true]], "the file removed");

      // The local pane's rows have a menu too: its transfer.
      const here = t.tempDir("kavo-local-");
      writeFileSync(path.join(here, "local.txt"), "here\n");
      const local = page.getByRole("region", { name: "本地", exact: true });
      await local.getByLabel("本地路径").fill(here);
      await local.getByLabel("本地路径").press("Enter");
      await visible(option(local, "local.txt"));
      await option(local, "local.txt").click({ button: "right" });
      const localMenu = page.getByRole("menu");
      await visible(localMenu);
      await visible(localMenu.getByRole("menuitem", { name: "上传到远程文件夹" }));
      equal(await localMenu.getByRole("menuitem", { name: "删除" }).count(), 0, "nothing is deleted on this computer");
      await page.keyboard.press("Escape");
      await hidden(localMenu);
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
    await hidden(page.getByRole("dialog"));
    await option(pane, "plain.txt").click({ button: "right" });
    await visible(page.getByRole("menu"));
    await t.shot(kp, `${scheme}-${lang}/sftp-row-menu`);
    await page.keyboard.press("Escape");
    await hidden(page.getByRole("menu"));
    // The terminal at the default size with the column hidden, its size in the bar.
    await page.locator(".ssh-pane:not([hidden]) .xterm-screen").click();
    await page.keyboard.press("Control+Shift+B");
    await hidden(page.getByRole("separator"));
    await typeLine(page, "clear; echo size-$(stty size | tr ' ' x)");
    await hasText(screen(page), /size-\d+x\d+/);
    await t.shot(kp, `${scheme}-${lang}/sftp-files-hidden`);
    await page.keyboard.press("Control+Shift+Slash");
    await visible(page.getByRole("dialog"));
    await t.shot(kp, `${scheme}-${lang}/ssh-shortcuts`);
    await page.keyboard.press("Escape");
  },
}));

const ready = SSH.host && SSH.port && SSH.user && SSH.password;
if (!ready) console.log("sftp scenarios skipped: the test sshd is not running (KAVO_TEST_SSH_* unset)");
export default ready ? [...scenarios, ...layout, ...shots] : [];
