// The SSH tool against the test sshd (scripts/peers/sshd.sh): profiles, host-key
// questions, typing and reading the terminal, paste and bulk output with their
// acknowledgements, resize, disconnect and reconnect, and the failures a user meets.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { check, equal, eventually, expectAccessible, hasText, hidden, visible } from "../lib/expect.mjs";

const env = process.env;
const SSH = {
  host: env.KAVO_TEST_SSH_HOST,
  port: env.KAVO_TEST_SSH_PORT,
  user: env.KAVO_TEST_SSH_USER,
  password: env.KAVO_TEST_SSH_PASSWORD,
};

// The bulk output test's file: 8 MB by default, so that the page tests stay within their
// time on a busy machine (each chunk crosses the harness's relay twice); set
// KAVO_E2E_SSH_BULK_BYTES=20000000 for the full 20 MB.
const BULK_BYTES = Number(env.KAVO_E2E_SSH_BULK_BYTES || 8 * 1000 * 1000);

// xterm.js's browser build, for measuring the emulator alone.
const XTERM_UMD = fileURLToPath(new URL("../../node_modules/@xterm/xterm/lib/xterm.js", import.meta.url));

// The visible rows of the shown terminal.
const screen = (page) => page.locator(".ssh-pane:not([hidden]) .xterm-rows");
const state = (page) => page.locator(".ssh-pane:not([hidden]) [data-testid=session-state]");

async function fillProfile(page, { name, host = SSH.host, port = SSH.port, user = SSH.user, password = SSH.password, remember = true }) {
  const form = page.getByRole("form", { name: "连接设置" });
  await visible(form);
  await form.getByLabel("名称").fill(name);
  await form.getByLabel("主机", { exact: true }).fill(host);
  await form.getByLabel("端口").fill(String(port));
  await form.getByLabel("用户名").fill(user);
  if (password !== null) await form.getByLabel("密码", { exact: true }).fill(password);
  const rememberSwitch = form.getByRole("switch", { name: "在系统钥匙串中记住密码" });
  if ((await rememberSwitch.getAttribute("aria-checked")) !== String(remember)) await rememberSwitch.click();
  return form;
}

async function newProfile(page, profile) {
  await page.getByRole("complementary").getByRole("button", { name: "新建连接" }).first().click();
  const form = await fillProfile(page, profile);
  await form.getByRole("button", { name: "连接", exact: true }).click();
}

async function answerHostKey(page, decision) {
  const dialog = page.getByRole("dialog", { name: "确认主机密钥" });
  await visible(dialog);
  await hasText(dialog, `${SSH.host}:${SSH.port}`);
  await hasText(dialog, /SHA256:[A-Za-z0-9+/]{43}/);
  await dialog.getByRole("button", { name: decision, exact: true }).click();
  await hidden(dialog);
}

async function typeLine(page, text) {
  const input = page.locator(".ssh-pane:not([hidden]) .xterm-helper-textarea");
  // As a user does: a click into the terminal gives it the keyboard.
  if (!(await input.evaluate((el) => el === document.activeElement))) await page.locator(".ssh-pane:not([hidden]) .xterm-screen").click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

async function connected(page) {
  await hasText(state(page), "已连接", { timeout: 30000 });
}

// A port on loopback that nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// Counts the output chunks the core sent to the page, by session.
function watchOutput(kp) {
  const seen = { chunks: 0, bytes: 0, sequences: new Set() };
  kp.runner.subscribe((m) => {
    if (m.kind === "channel" && m.message?.kind === "output") {
      seen.chunks++;
      seen.bytes += Buffer.from(m.message.bytes, "base64").length;  // Base64 text
      seen.sequences.add(`${m.message.session_id}/${m.message.sequence}`);
    }
  });
  return seen;
}

const scenarios = [
  {
    name: "a new profile connects, the host key is saved, and the terminal types, reads, resizes, disconnects and reconnects",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await visible(page.getByText("还没有保存的连接"));
      await expectAccessible(page, "SSH, no connections");
      await newProfile(page, { name: "测试服务器" });
      const start = await eventually(() => kp.callsOf("ssh_connect")[0], { message: "ssh_connect" });
      const order = kp.calls.map((c) => c.command).filter((c) => c === "ssh_save_connection" || c === "ssh_connect");
      equal(order, ["ssh_save_connection", "ssh_connect"], "the profile is saved before it connects");
      equal([start.args.cols, start.args.rows, start.args.saveCredential, start.args.temporarySecret === SSH.password], [100, 30, true, true], "connect arguments");
      check(typeof start.args.eventChannel?.$channel === "string", "connect gets a channel");
      await answerHostKey(page, "信任并保存");
      await connected(page);

      await typeLine(page, "echo kavo-$((6*7))");
      await hasText(screen(page), "kavo-42");
      // 24-bit colours too: xterm draws them with styles of its own, which must pass the policy.
      await typeLine(page, "printf '\\033[38;2;255;120;0m%s\\033[0m\\n' truecolour");
      await hasText(screen(page), "truecolour");
      // xterm's own rules reach the document (the rows' font size is only in them), and
      // follow a new font size.
      const rowsFont = () =>
        page.evaluate(() => getComputedStyle(document.querySelector(".ssh-pane:not([hidden]) .xterm-rows")).fontSize);
      const fontBefore = await rowsFont();
      equal(fontBefore, `${await page.locator(".ssh-font-size").innerText()}px`, "the rows take xterm's font size");
      await page.getByRole("button", { name: "放大字号" }).click();
      await eventually(async () => parseFloat(await rowsFont()) > parseFloat(fontBefore), { message: "the rows follow a larger font" });
      await page.getByRole("button", { name: "缩小字号" }).click();
      await eventually(async () => (await rowsFont()) === fontBefore, { message: "and the font size they had" });
      // In the page's own look: xterm redraws for another appearance in its own time (the
      // screenshot scenarios check a terminal in each look).
      await expectAccessible(page, "SSH, a connected terminal", { looks: null });
      await visible(page.getByRole("textbox", { name: "终端输入" }));

      // Fitted to the pane: the server learns each new size.
      await page.setViewportSize({ width: 980, height: 620 });
      const resized = await eventually(() => kp.callsOf("ssh_resize").filter((c) => c.ok).at(-1), { message: "a resize" });
      await eventually(async () => {
        const last = kp.callsOf("ssh_resize").filter((c) => c.ok).at(-1);
        await typeLine(page, "clear; stty size");
        const text = await screen(page).innerText();
        return text.includes(`${last.args.rows} ${last.args.cols}`);
      }, { message: `stty size shows ${resized.args.rows} ${resized.args.cols}`, interval: 500 });
      check(resized.args.cols !== 100 || resized.args.rows !== 30, "the size changed from 100×30");

      // Disconnect shows its state and ends "closed"; reconnect goes straight in (key saved).
      await page.getByRole("button", { name: "断开" }).click();
      await hasText(state(page), "已断开");
      equal(kp.callsOf("ssh_disconnect").map((c) => c.ok), [true], "disconnect");
      await page.getByRole("button", { name: "重新连接" }).first().click();
      await connected(page);
      await typeLine(page, "echo again-$((40+2))");
      await hasText(screen(page), "again-42");

      // A second session of the saved profile: no question, the stored password.
      const item = page.getByRole("list", { name: "已保存的连接" }).getByRole("button", { name: /测试服务器/ });
      await item.dblclick();
      await eventually(async () => (await page.getByRole("tab").count()) === 2, { message: "two tabs" });
      await connected(page);
      equal(await page.getByRole("dialog", { name: "确认主机密钥" }).count(), 0, "no host-key question");
      const second = kp.callsOf("ssh_connect").at(-1);
      equal([second.args.temporarySecret, second.ok], [null, true], "the second start uses the stored password");

      // Keyboard: previous/next tab, close tab, new connection.
      const selected = () => page.getByRole("tab", { selected: true }).getAttribute("id");
      const before = await selected();
      await page.keyboard.press("Control+Tab");
      await eventually(async () => (await selected()) !== before, { message: "Ctrl+Tab moves to the other tab" });
      await page.keyboard.press("Control+Shift+Tab");
      await eventually(async () => (await selected()) === before, { message: "Ctrl+Shift+Tab moves back" });
      await page.keyboard.press("Control+Shift+W");
      await eventually(async () => (await page.getByRole("tab").count()) === 1, { message: "Ctrl+Shift+W closes the tab" });
      await page.keyboard.press("Control+Shift+N");
      await visible(page.getByRole("heading", { name: "新建连接" }));

      // The stored password: its status from the keychain, and clearing it.
      await item.click();
      const status = page.getByRole("status").filter({ hasText: "密码已保存在系统钥匙串" });
      await visible(status);
      await status.getByRole("button", { name: "清除" }).click();
      await hidden(status);
      equal(kp.callsOf("ssh_clear_credential").map((c) => c.ok), [true], "the credential was cleared");
      const refused = kp.consoleErrors.filter((m) => m.includes("Content Security Policy"));
      equal(refused, [], "what the style policy refused");
      equal(kp.callsOf("ssh_credential_status").at(-1).args.auth, "password", "status asked for the profile's kind");
    },
  },
  {
    name: "200 KB pasted into the terminal reaches the server whole and in order",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await newProfile(page, { name: "paste" });
      await answerHostKey(page, "仅本次信任");
      await connected(page);
      // Pasted once cat reads: bash has turned bracketed paste off by then.
      await typeLine(page, "stty -echo; echo cat-$((1+1))-reads; cat > ~/paste.txt; stty echo; sha256sum ~/paste.txt");
      await hasText(screen(page), "cat-2-reads");
      const lines = [];
      for (let i = 0; lines.join("\n").length < 200 * 1024; i++) lines.push(`${String(i).padStart(5, "0")} 汉字 ${"abcdefghijklmnopqrstuvwxyz".repeat(3).slice(i % 26, (i % 26) + 60)}`);
      const text = lines.join("\n") + "\n";
      await page.evaluate((data) => {
        const area = document.querySelector(".ssh-pane:not([hidden]) .xterm-helper-textarea");
        const clip = new DataTransfer();
        clip.setData("text/plain", data);
        area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: clip, bubbles: true, cancelable: true }));
      }, text);
      await page.keyboard.press("Control+D");
      const sum = createHash("sha256").update(text, "utf8").digest("hex");
      await hasText(screen(page), sum, { timeout: 60000 });
      const writes = kp.callsOf("ssh_write");
      check(writes.every((c) => c.ok && c.args.bytes.length <= 61440), "every write is a piece of at most 61440 bytes and succeeded");
      check(writes.some((c) => c.args.bytes.length === 61440), "the paste went out in full pieces");
    },
  },
  {
    name: "a bulk cat is drawn whole and every chunk is acknowledged with its own number",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      const seen = watchOutput(kp);
      await newProfile(page, { name: "bulk" });
      await answerHostKey(page, "仅本次信任");
      await connected(page);
      await typeLine(page, `head -c ${BULK_BYTES} /dev/zero | tr '\\0' 'k' | fold -w 99 > ~/big.txt; wc -c < ~/big.txt`);
      await hasText(screen(page), String(BULK_BYTES + Math.floor((BULK_BYTES - 1) / 99)), { timeout: 120000 });
      const before = { chunks: seen.chunks, bytes: seen.bytes };
      const started = Date.now();
      await typeLine(page, "cat ~/big.txt; echo CAT-$((1+1))-DONE");
      await hasText(screen(page), "CAT-2-DONE", { timeout: 600000 });
      const seconds = (Date.now() - started) / 1000;
      const bytes = seen.bytes - before.bytes;
      check(bytes >= BULK_BYTES, `all of the file arrived (${bytes} bytes)`);
      await eventually(() => {
        const acked = new Set(kp.callsOf("ssh_ack_output").filter((c) => c.ok).map((c) => `${c.args.sessionId}/${c.args.sequence}`));
        return [...seen.sequences].every((s) => acked.has(s));
      }, { message: "every output chunk acknowledged with its own number" });
      const refused = kp.callsOf("ssh_ack_output").filter((c) => c.ok === false);
      equal(refused.length, 0, "no acknowledgement refused");
      console.log(`     bulk output through the page: ${(bytes / 1048576).toFixed(1)} MiB in ${seconds.toFixed(1)} s = ${(bytes / 1024 / seconds).toFixed(0)} KiB/s, ${seen.chunks - before.chunks} chunks`);

      // The emulator's own ceiling beside it: the same bytes (the file's lines as the pty
      // sends them) written to a fresh xterm.js terminal of the page's settings in one
      // go, timed to write's callback.
      // Evaluated through the driver: the page's policy allows no inline script.
      await page.evaluate(readFileSync(XTERM_UMD, "utf8"));
      const alone = await page.evaluate(async (total) => {
        const line = new Uint8Array(101).fill(0x6b);
        line.set([13, 10], 99);
        const data = new Uint8Array(total);
        for (let at = 0; at < total; at += line.length) data.set(line.subarray(0, Math.min(line.length, total - at)), at);
        const host = document.createElement("div");
        host.style.cssText = "position:fixed;left:0;top:0;width:800px;height:600px;visibility:hidden";
        document.body.append(host);
        const term = new window.Terminal({ cols: 100, rows: 30, scrollback: 10000 });
        term.open(host);
        const started = performance.now();
        await new Promise((resolve) => term.write(data, resolve));
        const ms = performance.now() - started;
        term.dispose();
        host.remove();
        return ms / 1000;
      }, bytes);
      console.log(`     xterm.js alone, the same bytes in one write: ${(bytes / 1048576 / alone).toFixed(1)} MiB/s (whole path: ${(bytes / 1048576 / seconds).toFixed(2)} MiB/s)`);
    },
  },
  {
    name: "a wrong password, a refused port and a changed host key show what went wrong",
    async run(t) {
      const other = t.tempDir("kavo-hostkey-");
      execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", path.join(other, "k")]);
      const forged = readFileSync(path.join(other, "k.pub"), "utf8").split(" ")[1];
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;

      await newProfile(page, { name: "wrong password", password: "not-the-password", remember: false });
      await answerHostKey(page, "仅本次信任");
      await hasText(state(page), "连接失败", { timeout: 30000 });
      await visible(page.getByRole("alert").filter({ hasText: "认证失败：服务器不接受这个用户名、密码或私钥" }));
      await expectAccessible(page, "SSH, a failed session");

      // Escape on the host-key question rejects the key, and the tab says so.
      await newProfile(page, { name: "rejected" });
      const question = page.getByRole("dialog", { name: "确认主机密钥" });
      await visible(question);
      await question.press("Escape");
      await hidden(question);
      await hasText(state(page), "连接失败", { timeout: 30000 });
      await visible(page.getByRole("alert").filter({ hasText: "已拒绝主机密钥" }));

      const port = await closedPort();
      await newProfile(page, { name: "refused", port });
      await hasText(state(page), "连接失败", { timeout: 30000 });
      await visible(page.getByRole("alert").filter({ hasText: /^无法连接到服务器：/ }));

      // A key for this host and port that is not the server's.
      const sshDir = path.join(kp.dataDir, "ssh");
      mkdirSync(sshDir, { recursive: true });
      writeFileSync(
        path.join(sshDir, "known-hosts.json"),
        JSON.stringify({ version: 1, hosts: [{ host: SSH.host, port: Number(SSH.port), algorithm: "ssh-ed25519", key_base64: forged }] }),
      );
      await newProfile(page, { name: "changed key" });
      await hasText(state(page), "连接失败", { timeout: 30000 });
      const warning = page.getByRole("alert").filter({ hasText: "警告：服务器的主机密钥变了" });
      await visible(warning);
      await hasText(warning, "中间人攻击");
      await t.shot(kp, "light-zh-CN/ssh-host-key-changed");
      equal(await page.getByRole("dialog", { name: "确认主机密钥" }).count(), 0, "a changed key is not asked about");
    },
  },
  {
    name: "a key chosen in the file dialog connects; search, a link, duplicate and delete after confirming",
    async run(t) {
      const kp = await t.openPage({ window: "tool-ssh" });
      const { page } = kp;
      await page.getByRole("complementary").getByRole("button", { name: "新建连接" }).first().click();
      const form = await fillProfile(page, { name: "key login", password: null });
      // Two fields changed in one task (as an autofill does) both keep their values.
      await page.evaluate(() => {
        const set = (label, value) => {
          const id = [...document.querySelectorAll("label.field-label")].find((l) => l.textContent === label).htmlFor;
          const input = document.getElementById(id);
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
          input.dispatchEvent(new Event("input", { bubbles: true }));
        };
        set("名称", "key login 2");
        set("连接超时（秒）", "20");
      });
      await page.waitForTimeout(300); // a render with a stale draft would put the old name back
      equal([await form.getByLabel("名称").inputValue(), await form.getByLabel("连接超时（秒）").inputValue()], ["key login 2", "20"], "both fields");
      await form.getByRole("radio", { name: "私钥" }).click();
      kp.answerDialog([env.KAVO_TEST_SSH_KEY_ED25519]);
      await form.getByRole("button", { name: "选择文件…" }).click();
      await eventually(async () => (await form.getByLabel("私钥文件").inputValue()) === env.KAVO_TEST_SSH_KEY_ED25519, { message: "the chosen key file" });
      equal(kp.windowCalls.filter((c) => c.command === "dialog.open_files").length, 1, "one file dialog");
      await form.getByRole("button", { name: "连接", exact: true }).click();
      await answerHostKey(page, "仅本次信任");
      await connected(page);
      const stored = kp.callsOf("ssh_save_connection").at(-1).value;
      equal([stored.auth, stored.private_key_path], ["private_key", env.KAVO_TEST_SSH_KEY_ED25519], "the saved profile");

      await typeLine(page, "for i in 1 2 3; do echo needle-$i; done");
      await hasText(screen(page), "needle-3");
      await page.keyboard.press("Control+Shift+F");
      const find = page.getByRole("searchbox", { name: "在终端输出中搜索" });
      await visible(find);
      await find.fill("needle-");
      await hasText(page.getByRole("search"), /\d\/[3-9]/);
      await find.press("Escape");
      await hidden(find);

      // A link in the output opens through the opener: a clicked link that leaves the app.
      await typeLine(page, "clear; echo see https://example.com/docs/ssh for more");
      const row = page.locator(".ssh-pane:not([hidden]) .xterm-rows > div").filter({ hasText: /^see https/ });
      await visible(row);
      const box = await row.boundingBox();
      const cell = box.width / kp.callsOf("ssh_resize").filter((c) => c.ok).at(-1).args.cols;
      // The browser stands in for the shell's opener here; nothing leaves the machine.
      await page.context().route("https://example.com/**", (route) => route.fulfill({ contentType: "text/plain", body: "opened" }));
      const popup = page.context().waitForEvent("page", { timeout: 15000 });
      await page.mouse.move(box.x + cell * 10.5, box.y + box.height / 2);
      await page.mouse.move(box.x + cell * 12.5, box.y + box.height / 2);
      await page.mouse.click(box.x + cell * 12.5, box.y + box.height / 2);
      const opened = await popup;
      await opened.waitForLoadState();
      equal(opened.url(), "https://example.com/docs/ssh", "the link's address");
      await opened.close();

      // Duplicate, then delete the copy after the question.
      const list = page.getByRole("list", { name: "已保存的连接" });
      await list.getByRole("button", { name: /key login/ }).click();
      await page.getByRole("button", { name: "创建副本", exact: true }).click();
      await eventually(async () => (await list.getByRole("button", { name: /key login/ }).count()) === 2, { message: "the copy is listed" });
      const copy = kp.callsOf("ssh_duplicate_connection").at(-1).value;
      await page.getByRole("button", { name: "删除", exact: true }).click();
      const confirm = page.getByRole("dialog", { name: "确认删除 SSH 连接？" });
      await visible(confirm);
      await confirm.getByRole("button", { name: "删除" }).click();
      await hidden(confirm);
      await eventually(async () => (await list.getByRole("button", { name: /key login/ }).count()) === 1, { message: "the copy is gone" });
      equal(kp.callsOf("ssh_delete_connection").map((c) => [c.args.connectionId, c.ok]), [[copy.id, true]], "the copy was deleted");
    },
  },
];

// Screenshots of the page, in light and dark, Chinese and English.
const COMBOS = [
  { scheme: "light", theme: "silver", lang: "zh-CN" },
  { scheme: "dark", theme: "graphite", lang: "zh-CN" },
  { scheme: "light", theme: "silver", lang: "en-US" },
  { scheme: "dark", theme: "graphite", lang: "en-US" },
];
const TEXT = {
  "zh-CN": { trust: "确认主机密钥", once: "仅本次信任", connected: "已连接", failed: "连接失败", host: "主机", port: "端口", user: "用户名", name: "名称", password: "密码", connect: "连接", list: "已保存的连接" },
  "en-US": { trust: "Confirm host key", once: "Trust once", connected: "Connected", failed: "Failed", host: "Host", port: "Port", user: "Username", name: "Name", password: "Password", connect: "Connect", list: "Saved connections" },
};

const shots = COMBOS.map(({ scheme, theme, lang }) => ({
  name: `${scheme} ${lang}: screenshots of connections, the host-key question and a terminal`,
  async run(t) {
    const x = TEXT[lang];
    const dir = `${scheme}-${lang}`;
    const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
    const kp = await t.openPage({ window: "tool-ssh", context });
    const { page } = kp;
    const shot = (name) => t.shot(kp, `${dir}/ssh-${name}`);
    await page.getByRole("complementary").getByRole("button", { name: lang === "zh-CN" ? "新建连接" : "New connection" }).first().click();
    await page.getByLabel(x.name, { exact: true }).fill(lang === "zh-CN" ? "生产服务器" : "Production");
    await page.getByLabel(x.host, { exact: true }).fill("bad host");
    await page.getByLabel(x.user, { exact: true }).fill(SSH.user);
    await page.getByRole("button", { name: x.connect, exact: true }).click();
    await visible(page.locator(".field-note-error"));
    await shot("editor-refusal");
    await page.getByLabel(x.host, { exact: true }).fill(SSH.host);
    await page.getByLabel(x.port).fill(String(SSH.port));
    await page.getByLabel(x.password, { exact: true }).fill(SSH.password);
    await page.getByRole("button", { name: x.connect, exact: true }).click();
    const dialog = page.getByRole("dialog", { name: x.trust });
    await visible(dialog);
    await shot("host-key");
    await dialog.getByRole("button", { name: x.once, exact: true }).click();
    await hasText(state(page), x.connected, { timeout: 30000 });
    await typeLine(page, "printf '\\033[1;32m%s\\033[0m \\033[34m%s\\033[0m https://example.com/docs\\n' ok blue; ls -la / | head -12");
    await hasText(screen(page), "https://example.com/docs");
    // xterm's own label in the page's language.
    await visible(page.getByRole("textbox", { name: lang === "zh-CN" ? "终端输入" : "Terminal input", exact: true }));
    await shot("terminal");
    await page.getByRole("list", { name: x.list }).getByRole("button").first().click();
    await shot("editor");
  },
}));

const ready = SSH.host && SSH.port && SSH.user && SSH.password;
if (!ready) console.log("ssh scenarios skipped: the test sshd is not running (KAVO_TEST_SSH_* unset)");
export default ready ? [...scenarios, ...shots] : [];
