// The transfer queue of the SSH tool against the test sshd (scripts/peers/sshd.sh): a
// folder tree goes up from the local pane and comes back down into another local
// folder, compared byte for byte with the original; the same upload again meets the
// existing files and is answered for the whole batch; a file dragged from the server's
// pane onto the local one downloads.
import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, equal, eventually, expectAccessible, hasText, hidden, visible } from "../lib/expect.mjs";

const env = process.env;
const SSH = {
  host: env.KAVO_TEST_SSH_HOST,
  port: env.KAVO_TEST_SSH_PORT,
  user: env.KAVO_TEST_SSH_USER,
  password: env.KAVO_TEST_SSH_PASSWORD,
};

const TEXT = {
  "zh-CN": {
    new: "新建连接", name: "名称", host: "主机", port: "端口", user: "用户名", password: "密码", connect: "连接", once: "仅本次信任", trust: "确认主机密钥",
    connected: "已连接", remote: "远程", local: "本地", remotePath: "远程路径", localPath: "本地路径", upload: "上传到远程文件夹", download: "下载到本地文件夹",
    queue: "传输队列", done: "已完成", conflict: "目标文件已存在", batch: "对这一批的全部文件使用同样的选择", skip: "跳过", overwrite: "覆盖", later: "稍后处理", skipped: "已跳过", fourWaiting: "4 个冲突待处理",
  },
  "en-US": {
    new: "New connection", name: "Name", host: "Host", port: "Port", user: "Username", password: "Password", connect: "Connect", once: "Trust once", trust: "Confirm host key",
    connected: "Connected", remote: "Remote", local: "Local", remotePath: "Remote path", localPath: "Local path", upload: "Upload to the remote folder", download: "Download to the local folder",
    queue: "Transfers", done: "Done", conflict: "The target file already exists", batch: "Do the same for every file of this batch", skip: "Skip", overwrite: "Overwrite", later: "Later", skipped: "Skipped", fourWaiting: "4 conflicts to resolve",
  },
};

const screen = (page) => page.locator(".ssh-pane:not([hidden]) .xterm-rows");

async function typeLine(page, text) {
  const input = page.locator(".ssh-pane:not([hidden]) .xterm-helper-textarea");
  if (!(await input.evaluate((el) => el === document.activeElement))) await page.locator(".ssh-pane:not([hidden]) .xterm-screen").click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

// A connected session of a new profile (trusted once) with an empty ~/DIR on the server.
async function connect(page, lang, dir) {
  const x = TEXT[lang];
  await page.getByRole("complementary").getByRole("button", { name: x.new }).first().click();
  await page.getByLabel(x.name, { exact: true }).fill(`xfer ${dir}`);
  await page.getByLabel(x.host, { exact: true }).fill(SSH.host);
  await page.getByLabel(x.port).fill(String(SSH.port));
  await page.getByLabel(x.user, { exact: true }).fill(SSH.user);
  await page.getByLabel(x.password, { exact: true }).fill(SSH.password);
  await page.getByRole("button", { name: x.connect, exact: true }).click();
  const dialog = page.getByRole("dialog", { name: x.trust });
  await visible(dialog);
  await dialog.getByRole("button", { name: x.once, exact: true }).click();
  await hasText(page.locator(".ssh-pane:not([hidden]) [data-testid=session-state]"), x.connected, { timeout: 30000 });
  await typeLine(page, `clear; rm -rf ~/${dir} && mkdir ~/${dir} && echo made-$((40+2))`);
  await hasText(screen(page), "made-42", { timeout: 30000 });
}

const pane = (page, lang, side) => page.getByRole("region", { name: TEXT[lang][side], exact: true });
const option = (region, name) =>
  region.getByRole("option").filter({ has: region.page().locator(".files-name", { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) });

async function go(page, lang, side, folder) {
  const region = pane(page, lang, side);
  const input = region.getByLabel(TEXT[lang][side === "remote" ? "remotePath" : "localPath"]);
  await input.fill(folder);
  await input.press("Enter");
  await eventually(async () => (await input.inputValue()) !== folder || folder.startsWith("/"), { message: `${side} pane at ${folder}` });
  return region;
}

// A tree with what tends to break copies: nested and empty folders, an empty file, a
// file of several 32 KiB chunks plus a tail, names with spaces and Chinese.
function makeTree(root) {
  const files = {
    "readme.txt": Buffer.from("hello, tree\n"),
    "empty.bin": Buffer.alloc(0),
    "data/random.bin": randomBytes(5 * 32768 + 123),
    "data/big.bin": randomBytes(3 * 1024 * 1024 + 7),
    "data/deep/er/still/note 1.txt": Buffer.from("deep\n".repeat(1000)),
    "中文 目录/文件.txt": Buffer.from("你好，世界\n"),
  };
  for (const [rel, bytes] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    writeFileSync(path.join(root, rel), bytes);
  }
  mkdirSync(path.join(root, "empty folder"), { recursive: true });
  return { files: Object.keys(files).length, folders: 7 }; // tree, data, deep, er, still, 中文 目录, empty folder
}

/** Every entry under `root` as "d rel" or "f rel <hex of bytes>", sorted. */
function describeTree(root) {
  const out = [];
  const walk = (dir, rel) => {
    for (const name of readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const r = rel ? `${rel}/${name}` : name;
      if (statSync(full).isDirectory()) {
        out.push(`d ${r}`);
        walk(full, r);
      } else out.push(`f ${r} ${readFileSync(full).toString("hex")}`);
    }
  };
  walk(root, "");
  return out;
}

const ENDED = ["completed", "failed", "cancelled", "skipped"];

/** The last answered snapshot once it has `count` tasks and all of them have ended. */
async function settled(kp, count, { timeout = 60000 } = {}) {
  let seen = [];
  try {
    return await eventually(
      () => {
        const last = kp.callsOf("ssh_transfer_snapshot").filter((c) => c.ok).at(-1);
        seen = last?.value ?? [];
        return seen.length === count && seen.every((task) => ENDED.includes(task.status)) ? seen : null;
      },
      { timeout, message: `${count} tasks ended` },
    );
  } catch (e) {
    throw new Error(`${e.message}; last snapshot: ${JSON.stringify(seen.map((task) => [task.source, task.status, task.error_code]))}`);
  }
}

const scenarios = [
  {
    name: "upload a folder tree and download it back, compared byte for byte",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await page.setViewportSize({ width: 1400, height: 900 });
      const lang = "zh-CN";
      const x = TEXT[lang];
      const base = t.tempDir("kavo-xfer-");
      const { files, folders } = makeTree(path.join(base, "up", "tree"));
      mkdirSync(path.join(base, "back"));
      const jobs = files + folders;

      await connect(page, lang, "xfer-e2e");
      const remote = await go(page, lang, "remote", "~/xfer-e2e");
      const local = await go(page, lang, "local", path.join(base, "up"));
      await visible(option(local, "tree"));
      await hasText(remote.locator(".files-empty"), "空文件夹");

      // Up: the folder chosen in the local pane goes into the remote pane's folder.
      await option(local, "tree").click();
      await local.getByRole("button", { name: x.upload }).click();
      const up = await settled(kp, jobs);
      equal(up.map((task) => task.status).filter((s) => s !== "completed"), [], "every upload completed");
      const started = kp.callsOf("ssh_start_transfer");
      equal(started.length, 1, "one batch");
      check(started[0].args.remoteDirectory.endsWith("/xfer-e2e") && started[0].args.remoteNames.length === 0, `upload into the remote folder: ${JSON.stringify(started[0].args)}`);
      equal(kp.callsOf("ssh_select_local_upload")[0].args.names, ["tree"], "the local selection");
      equal(new Set(up.map((task) => task.batch_id)).size, 1, "one batch id");
      const big = up.find((task) => task.source.endsWith("big.bin"));
      equal([big.total_bytes, big.transferred_bytes], [3 * 1024 * 1024 + 7, 3 * 1024 * 1024 + 7], "byte counts of the big file");
      // The queue shows the tasks; the remote pane shows the new folder without a refresh.
      const queue = page.getByRole("region", { name: x.queue });
      await hasText(queue.getByRole("status"), `${jobs} 个任务`);
      await hasText(queue.getByRole("listitem", { name: "tree" }), x.done);
      await expectAccessible(page, "SSH, the transfer queue after an upload");
      await visible(option(remote, "tree"));
      // Polling stops once nothing is active.
      const polls = kp.callsOf("ssh_transfer_snapshot").length;
      await page.waitForTimeout(1500);
      check(kp.callsOf("ssh_transfer_snapshot").length <= polls + 1, "no polling while every task has ended");

      // Down: the folder chosen in the remote pane comes into the local pane's folder.
      await go(page, lang, "local", path.join(base, "back"));
      await hasText(local.locator(".files-empty"), "空文件夹");
      await option(remote, "tree").click();
      await remote.getByRole("button", { name: x.download }).click();
      const all = await settled(kp, 2 * jobs);
      const down = all.filter((task) => task.direction === "download");
      equal(down.length, jobs, "one download task per entry");
      equal(down.map((task) => task.status).filter((s) => s !== "completed"), [], "every download completed");
      equal(kp.callsOf("ssh_start_transfer")[1].args.remoteNames, ["tree"], "the remote names");
      await visible(option(local, "tree"));

      const original = describeTree(path.join(base, "up", "tree"));
      const copy = describeTree(path.join(base, "back", "tree"));
      equal(copy.length, original.length, "as many entries as the original");
      equal(copy, original, "the tree came back byte for byte");
      check(!readdirSync(path.join(base, "back")).some((n) => n.startsWith(".kavo-download-")), "no temporary file left");
    },
  },
  {
    name: "uploading again asks about the existing files, and one answer covers the batch",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await page.setViewportSize({ width: 1400, height: 900 });
      const lang = "zh-CN";
      const x = TEXT[lang];
      const base = t.tempDir("kavo-xfer-");
      mkdirSync(path.join(base, "up"));
      for (const n of ["a.txt", "b.txt", "c.txt"]) writeFileSync(path.join(base, "up", n), `first ${n}\n`);
      await connect(page, lang, "xfer-conflict");
      const remote = await go(page, lang, "remote", "~/xfer-conflict");
      const local = await go(page, lang, "local", path.join(base, "up"));
      await visible(option(local, "c.txt"));

      // Three files chosen with Shift: the first upload has nothing in the way.
      await option(local, "a.txt").click();
      await option(local, "c.txt").click({ modifiers: ["Shift"] });
      await local.getByRole("button", { name: x.upload }).click();
      await settled(kp, 3);
      await visible(option(remote, "c.txt"));

      // Again, with changed content: the first conflict asks; skip for the whole batch.
      for (const n of ["a.txt", "b.txt", "c.txt"]) writeFileSync(path.join(base, "up", n), `second ${n}\n`);
      await local.getByRole("button", { name: x.upload }).click();
      const question = page.getByRole("dialog", { name: x.conflict });
      await visible(question, { timeout: 30000 });
      await question.getByRole("switch", { name: x.batch }).click();
      await question.getByRole("button", { name: x.skip, exact: true }).click();
      await hidden(question);
      const skipped = (await settled(kp, 6)).slice(3);
      equal(skipped.map((task) => task.status), ["skipped", "skipped", "skipped"], "the whole batch skipped");
      const resolve = kp.callsOf("ssh_resolve_transfer_conflict");
      equal(resolve.map((c) => [c.args.overwrite, c.args.applyBatch, c.ok]), [[false, true, true]], "one answer for the batch");

      // Once more, overwriting for the whole batch: the server ends with the new content.
      await local.getByRole("button", { name: x.upload }).click();
      await visible(question, { timeout: 30000 });
      await question.getByRole("switch", { name: x.batch }).click();
      await question.getByRole("button", { name: x.overwrite, exact: true }).click();
      await hidden(question);
      const over = (await settled(kp, 9)).slice(6);
      equal(over.map((task) => task.status), ["completed", "completed", "completed"], "the whole batch overwritten");
      equal(kp.callsOf("ssh_resolve_transfer_conflict").length, 2, "no further question");

      // A file dragged from the server's pane onto the local pane downloads into its folder.
      await go(page, lang, "local", base);
      await visible(option(local, "up"));
      await option(remote, "b.txt").dragTo(local.getByRole("listbox"));
      await settled(kp, 10);
      equal(readFileSync(path.join(base, "b.txt"), "utf8"), "second b.txt\n", "the dragged file arrived with the overwritten content");
      await visible(option(local, "b.txt"));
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
  name: `${scheme} ${lang}: screenshots of the transfer queue and the conflict question`,
  async run(t) {
    const x = TEXT[lang];
    const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
    const kp = await t.openPage({ window: "tool-ssh", context });
    const { page } = kp;
    await page.setViewportSize({ width: 1280, height: 800 });
    const base = t.tempDir("kavo-xfer-");
    makeTree(path.join(base, "tree"));
    const dir = `xfer-shot-${scheme}-${lang}`;
    await connect(page, lang, dir);
    const remote = await go(page, lang, "remote", `~/${dir}`);
    const local = await go(page, lang, "local", path.join(base, "tree"));
    await visible(option(local, "readme.txt"));
    await option(local, "data").click();
    await option(local, "readme.txt").click({ modifiers: ["Control"] });
    await local.getByRole("button", { name: x.upload }).click();
    await settled(kp, 8); // data with its three folders and three files, and readme.txt
    await visible(option(remote, "data"));
    await local.getByRole("button", { name: x.upload }).click();
    const question = page.getByRole("dialog", { name: x.conflict });
    await visible(question, { timeout: 30000 });
    // The batch's four files each meet their copy; the question stays while they arrive.
    await visible(page.getByText(x.fourWaiting), { timeout: 30000 });
    await t.shot(kp, `${scheme}-${lang}/transfer-conflict`);
    // "Later" puts the whole batch aside: no conflict of it asks again, all stay waiting.
    await question.getByRole("button", { name: x.later }).click();
    await hidden(question);
    await page.waitForTimeout(1200); // two queue snapshots
    equal(await question.count(), 0, "the batch's other conflicts do not ask again");
    await visible(page.getByText(x.fourWaiting));
    await t.shot(kp, `${scheme}-${lang}/transfer-queue`);
  },
}));

const ready = SSH.host && SSH.port && SSH.user && SSH.password;
if (!ready) console.log("transfers scenarios skipped: the test sshd is not running (KAVO_TEST_SSH_* unset)");
export default ready ? [...scenarios, ...shots] : [];
