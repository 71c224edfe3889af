// The developer toolkit page: what a developer does there many times a day. Everything
// is computed in the page; the core is asked only for the dialogs and the chosen files.
import { execFileSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, equal, eventually, hidden, visible } from "../lib/expect.mjs";

const b64u = (v) => Buffer.from(typeof v === "string" ? v : JSON.stringify(v)).toString("base64url");
function hs256(payload, secret) {
  const signing = `${b64u({ alg: "HS256", typ: "JWT" })}.${b64u(payload)}`;
  return `${signing}.${createHmac("sha256", secret).update(signing).digest("base64url")}`;
}

async function openToolkit(t, options = {}) {
  const kp = await t.openPage({ window: "tool-developer", ...options });
  await visible(kp.page.getByRole("listbox"));
  return { kp, page: kp.page };
}

const tool = (page, key) => page.locator(`[data-tool="${key}"]`);
const row = (page, label) => page.locator(".dev-row").filter({ has: page.locator(".dev-row-label").getByText(label, { exact: true }) });
const rowValue = (page, label) => row(page, label).locator(".dev-row-value").innerText();
const source = (page, name) => page.getByRole("radiogroup", { name: "输入来源" }).getByRole("radio", { name });

const flows = [
  {
    name: "a token decoded and verified: expiry, valid, wrong secret, another key kind, alg none",
    async run(t) {
      const { page } = await openToolkit(t);
      const now = Math.floor(Date.now() / 1000);
      const token = hs256({ sub: "42", name: "张三", iat: now, exp: now + 2 * 3600 + 5 * 60 + 40 }, "s3cret-key");
      await page.getByRole("textbox", { name: "令牌" }).fill(`Bearer ${token}`);
      const payload = page.getByRole("textbox", { name: "载荷", exact: true });
      await eventually(async () => (await payload.inputValue()).includes('"name": "张三"'), { message: "the payload as pretty JSON" });
      await visible(page.getByText("有效，还剩 2 小时 5 分钟"));
      await visible(page.getByText("输入密钥后自动验证"));
      await page.getByRole("textbox", { name: "共享密钥（HS256/384/512，不会保存）" }).fill("s3cret-key");
      await visible(page.getByText("签名有效（HS256）"));
      await page.getByRole("textbox", { name: "共享密钥（HS256/384/512，不会保存）" }).fill("wrong");
      await visible(page.getByText(/^签名无效/));
      // A public key cannot verify an HMAC token.
      await page.getByRole("radio", { name: "PEM 公钥" }).click();
      const { publicKey } = await import("node:crypto").then((c) => c.generateKeyPairSync("ec", { namedCurve: "P-256" }));
      await page.getByRole("textbox", { name: "PEM 公钥或证书" }).fill(publicKey.export({ type: "spki", format: "pem" }));
      await visible(page.getByText(/^算法与密钥不符/));

      // Expired, and unsigned.
      await page.getByRole("textbox", { name: "令牌" }).fill(hs256({ exp: now - 3 * 86400 - 7200 }, "k"));
      await visible(page.getByText("已过期 3 天 2 小时"));
      await page.getByRole("textbox", { name: "令牌" }).fill(`${b64u({ alg: "none" })}.${b64u({ admin: true })}.`);
      await visible(page.getByText("未签名的令牌（alg: none）：任何人都能伪造，不能视为有效"));
      await visible(page.getByText("未签名（alg: none），不能视为有效"));
      await hidden(page.getByText(/^签名有效/));
      // A broken token says which part fails and where.
      await page.getByRole("textbox", { name: "令牌" }).fill(`${b64u({ alg: "HS256" })}.e3+.x`);
      await visible(page.getByText(/^载荷：第 \d+ 个字符“\+”/));

      // Signing makes a token the decoder verifies.
      await page.getByRole("radio", { name: "签发" }).click();
      await page.getByRole("textbox", { name: "共享密钥（不会保存）" }).fill("sign-me");
      await page.getByRole("button", { name: "签发令牌" }).click();
      const signed = await page.getByRole("textbox", { name: "签发的令牌" }).inputValue();
      const [h, p] = signed.split(".");
      equal(createHmac("sha256", "sign-me").update(`${h}.${p}`).digest("base64url"), signed.split(".")[2], "the page's HS256 signature");
      await page.getByRole("button", { name: "在解码中打开" }).click();
      await page.getByRole("radio", { name: "共享密钥" }).click();
      await page.getByRole("textbox", { name: "共享密钥（HS256/384/512，不会保存）" }).fill("sign-me");
      await visible(page.getByText("签名有效（HS256）"));

      // A payload with a 20-digit number is signed as written, and shown back as written.
      await page.getByRole("radio", { name: "签发" }).click();
      await page.getByRole("textbox", { name: "载荷 JSON" }).fill('{"id":12345678901234567890,"price":1.0}');
      await page.getByRole("button", { name: "签发令牌" }).click();
      await eventually(async () => (await page.getByRole("textbox", { name: "签发的令牌" }).inputValue()).split(".")[1] === b64u('{"id":12345678901234567890,"price":1.0}'), { message: "the payload's bytes as written" });
      await page.getByRole("button", { name: "在解码中打开" }).click();
      await eventually(async () => (await payload.inputValue()).includes('"id": 12345678901234567890') && (await payload.inputValue()).includes('"price": 1.0'), { message: "the numbers shown as written" });

      // A signing error follows a change of language while it is shown.
      await page.getByRole("radio", { name: "签发" }).click();
      await page.getByRole("textbox", { name: "头部 JSON" }).fill('{"alg":"HS256","kid":12345678901234567890}');
      await page.getByRole("button", { name: "签发令牌" }).click();
      await visible(page.getByText(/^头部：数字 12345678901234567890 无法原样写进头部/));
      const setLanguage = (lang) =>
        page.evaluate((lang) => {
          localStorage.setItem("kavo.language", lang);
          window.dispatchEvent(new StorageEvent("storage", { key: "kavo.language" }));
        }, lang);
      await setLanguage("en-US");
      await visible(page.getByText(/^Header: The number 12345678901234567890 cannot go into the header as written/));
      await setLanguage("zh-CN");
      await page.getByRole("textbox", { name: "头部 JSON" }).fill('{"alg":"HS256","typ":"JWT"}');

      // No secret and no token was written to local storage.
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
      check(!stored.includes("sign-me") && !stored.includes("s3cret-key") && !stored.includes(h + "." + p), `secrets stayed out of storage: ${stored}`);
    },
  },
  {
    name: "Base64 round trip of CJK text, a decoding error located, keyboard through the list, Base64 saved as a file",
    async run(t) {
      const { kp, page } = await openToolkit(t);
      // Ctrl+K, a word, Enter: the tool opens.
      await page.keyboard.press("Control+k");
      await eventually(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "筛选工具"), { message: "Ctrl+K focuses the filter" });
      await page.keyboard.type("base64");
      equal(await page.getByRole("option").count(), 2, "tools matching base64");
      await page.keyboard.press("ArrowDown");
      await eventually(async () => (await tool(page, "base64").getAttribute("aria-selected")) === "true", { message: "Base64 chosen" });
      await page.keyboard.press("ArrowDown");
      await eventually(async () => (await tool(page, "base64-file").getAttribute("aria-selected")) === "true", { message: "arrow moves on" });
      await page.keyboard.press("ArrowUp");
      await visible(page.getByRole("heading", { level: 2, name: "Base64" }));

      const text = "你好，世界 🌏 Kavo";
      await page.getByRole("textbox", { name: "文本" }).fill(text);
      const encoded = await page.getByRole("textbox", { name: "Base64", exact: true }).inputValue();
      equal(encoded, Buffer.from(text).toString("base64"), "standard Base64 of the UTF-8 bytes");
      await page.getByRole("radio", { name: "URL 安全" }).click();
      await page.getByRole("checkbox", { name: "补齐“=”" }).uncheck();
      equal(await page.getByRole("textbox", { name: "Base64", exact: true }).inputValue(), Buffer.from(text).toString("base64url"), "URL-safe, unpadded");
      await page.getByRole("button", { name: "结果作为输入，反向转换" }).click();
      equal(await page.getByRole("textbox", { name: "文本" }).inputValue(), text, "decoded back");

      await page.getByRole("textbox", { name: "Base64", exact: true }).fill("5L2g5aW9!");
      await visible(page.getByText("第 9 个字符“!”不是 Base64 字符"));
      await page.getByRole("button", { name: "定位" }).click();
      equal(await page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]), [8, 9], "the bad character selected");

      // "/" also reaches the filter when no text field has the focus.
      await page.getByRole("heading", { level: 2 }).click();
      await page.keyboard.press("/");
      await eventually(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "筛选工具"), { message: "/ focuses the filter" });

      await page.getByRole("searchbox", { name: "筛选工具" }).fill("");
      await tool(page, "base64-file").click();
      const bytes = Buffer.concat([Buffer.from([0, 255, 1, 254]), randomBytes(3000)]);
      const target = path.join(t.tempDir("kavo-dev-save-"), "out.bin");
      await page.getByRole("textbox", { name: "要保存的 Base64" }).fill(bytes.toString("base64url"));
      kp.answerDialog([target]);
      await page.getByRole("button", { name: "保存为文件…" }).click();
      await visible(page.getByText(/^已保存 2\.93 KiB：/));
      check(readFileSync(target).equals(bytes), "the saved file holds the decoded bytes");

      // And back: the file opened through the dialog becomes the same Base64.
      kp.answerDialog([target]);
      await page.getByRole("button", { name: "选择文件…" }).click();
      await eventually(async () => (await page.getByRole("textbox", { name: "Base64 文本" }).inputValue()) === bytes.toString("base64"), { message: "the file as Base64" });
    },
  },
  {
    name: "a file hashed in pieces matches sha256sum; a cancelled run says so",
    async run(t) {
      const { kp, page } = await openToolkit(t);
      const file = path.join(t.tempDir("kavo-dev-hash-"), "data 数据.bin");
      writeFileSync(file, randomBytes(9 * 1024 * 1024 + 12345));
      const sha256sum = execFileSync("sha256sum", [file], { encoding: "utf8" });
      const expected = sha256sum.split(" ")[0];
      const md5 = execFileSync("md5sum", [file], { encoding: "utf8" }).split(" ")[0];

      await tool(page, "hash").click();
      await source(page, "文件").click();
      kp.answerDialog([file]);
      await page.getByRole("button", { name: "选择文件并计算…" }).click();
      // Generous: the relay carries each piece as text, and a loaded machine is slow.
      await eventually(async () => (await row(page, "SHA-256").count()) > 0, { message: "the file's hashes", timeout: 180_000 });
      equal(await rowValue(page, "SHA-256"), expected, "SHA-256 as sha256sum");
      equal(await rowValue(page, "MD5"), md5, "MD5 as md5sum");
      const ranges = kp.callsOf("fs.read_file_range");
      check(ranges.length >= 3 && ranges.every((c) => c.args.length <= 4 * 1024 * 1024), `read in pieces of at most 4 MiB: ${ranges.length}`);

      await page.getByRole("textbox", { name: "预期的哈希（可选）" }).fill(sha256sum.trim());
      await visible(page.getByText("一致：与 SHA-256 的结果相同"));
      await page.getByRole("textbox", { name: "预期的哈希（可选）" }).fill(expected.replace(/^./, (c) => (c === "0" ? "1" : "0")));
      await visible(page.getByText("不一致：没有一个结果与预期值相同"));

      // HMAC of text: RFC 4231 test case 2.
      await source(page, "文本").click();
      await page.getByRole("textbox", { name: "文本（按 UTF-8 计算）" }).fill("what do ya want for nothing?");
      await page.getByRole("textbox", { name: "HMAC 密钥（可选，不会保存）" }).fill("Jefe");
      equal(await rowValue(page, "HMAC-SHA-256"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", "HMAC-SHA-256");
      await visible(row(page, "MD5").getByText("HMAC 只适用于 SHA 系列"));
      await page.getByRole("textbox", { name: "HMAC 密钥（可选，不会保存）" }).fill("");

      // Cancel while the shell holds the read.
      await source(page, "文件").click();
      const release = kp.hold("fs.read_file_range");
      kp.answerDialog([file]);
      await page.getByRole("button", { name: "选择文件并计算…" }).click();
      await page.getByRole("button", { name: "取消" }).click();
      release();
      await visible(page.getByText("已取消计算"), { timeout: 60_000 });
      await page.getByRole("button", { name: "重新计算" }).click();
      await eventually(async () => (await row(page, "SHA-256").count()) > 0 && (await rowValue(page, "SHA-256")) === expected, { message: "hashed again", timeout: 180_000 });
    },
  },
  {
    name: "100 version 7 UUIDs in order; timestamps; the tool and its inputs come back in a new window",
    async run(t) {
      const context = await t.newContext();
      const { kp, page } = await openToolkit(t, { context });
      await tool(page, "uuid").click();
      await page.getByRole("radio", { name: "v7" }).click();
      await page.getByRole("spinbutton", { name: "数量" }).fill("100");
      await page.getByRole("button", { name: "生成", exact: true }).click();
      await eventually(async () => (await page.getByRole("textbox", { name: "生成的 UUID" }).inputValue()).split("\n").length === 100, { message: "100 UUIDs" });
      const list = (await page.getByRole("textbox", { name: "生成的 UUID" }).inputValue()).split("\n");
      equal([...list].sort(), list, "version 7 UUIDs ascend");
      equal(new Set(list).size, 100, "all different");
      check(list.every((u) => /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u)), "version and variant bits");
      await page.getByRole("textbox", { name: "要解析的 UUID" }).fill(`{${list[0].toUpperCase()}}`);
      await visible(page.getByText("版本 7（按时间排序）"));
      const shown = await rowValue(page, "时间（UTC）");
      check(Math.abs(Date.parse(shown) - Date.now()) < 60_000, `the UUID's time is now: ${shown}`);

      await tool(page, "timestamp").click();
      await page.getByRole("combobox", { name: "时区" }).selectOption("Asia/Shanghai");
      await page.getByRole("textbox", { name: "时间戳" }).fill("1700000000123");
      await visible(page.getByText("按毫秒解读（按位数自动识别）"));
      equal(await rowValue(page, "ISO 8601（UTC）"), "2023-11-14T22:13:20.123Z", "UTC");
      equal(await rowValue(page, "ISO 8601（Asia/Shanghai）"), "2023-11-15T06:13:20.123+08:00", "in the chosen zone");
      equal(await rowValue(page, "RFC 2822"), "Wed, 15 Nov 2023 06:13:20 +0800", "RFC 2822");
      await page.getByRole("textbox", { name: "日期文本" }).fill("03/04/2025");
      await visible(page.getByText(/^日期有歧义/));
      await page.getByRole("textbox", { name: "日期文本" }).fill("2023-11-15 06:13:20");
      await visible(page.getByText("文本没有写时差，按 Asia/Shanghai 解读"));
      equal(await row(page, "秒").last().locator(".dev-row-value").innerText(), "1700000000", "read in the zone");
      await page.waitForTimeout(500); // the inputs are saved a short pause after typing

      await kp.closeWindow();
      const again = await openToolkit(t, { context });
      await visible(again.page.getByRole("heading", { level: 2, name: "时间戳转换" }));
      equal(await again.page.getByRole("textbox", { name: "时间戳" }).inputValue(), "1700000000123", "the timestamp came back");
      equal(await again.page.getByRole("combobox", { name: "时区" }).inputValue(), "Asia/Shanghai", "the zone came back");
      await tool(again.page, "uuid").click();
      equal(await again.page.getByRole("radio", { name: "v7" }).getAttribute("aria-checked"), "true", "the UUID version came back");
    },
  },
];

// Every tool in English, with no Chinese left; screenshots of the main states in light
// and dark, Chinese and English.
const COMBOS = [
  { scheme: "light", theme: "silver", lang: "zh-CN" },
  { scheme: "dark", theme: "graphite", lang: "zh-CN" },
  { scheme: "light", theme: "silver", lang: "en-US" },
  { scheme: "dark", theme: "graphite", lang: "en-US" },
];

const shots = COMBOS.map(({ scheme, theme, lang }) => ({
  name: `${scheme} ${lang}: every tool, screenshots`,
  async run(t) {
    const en = lang === "en-US";
    const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
    const { kp, page } = await openToolkit(t, { context });
    const dir = `${scheme}-${lang}`;
    const shot = (name) => t.shot(kp, `${dir}/developer-${name}`);
    const noChinese = async (where) => {
      const text = await page.evaluate(() => document.body.innerText);
      const found = text.split("\n").filter((l) => /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/.test(l));
      check(!en || found.length === 0, `${where}: Chinese left in English: ${found.slice(0, 5).join(" | ")}`);
    };
    const box = (zh, english) => page.getByRole("textbox", { name: en ? english : zh, exact: true });

    const now = Math.floor(Date.now() / 1000);
    await box("令牌", "Token").fill(hs256({ sub: "42", name: "Ada", iat: now - 600, nbf: now - 600, exp: now + 7500 }, "secret"));
    await box("共享密钥（HS256/384/512，不会保存）", "Shared secret (HS256/384/512, never saved)").fill("secret");
    await visible(page.getByText(en ? "Valid signature (HS256)" : "签名有效（HS256）"));
    await noChinese("JWT");
    await shot("jwt");

    await tool(page, "base64").click();
    await box("文本", "Text").fill("Kavo Velto");
    await page.getByRole("radio", { name: en ? "Decode" : "解码" }).click();
    await box("Base64", "Base64").fill("S2F2byBWZWx0bw=x");
    await visible(page.locator(".dev-problem"));
    await noChinese("Base64");
    await shot("base64-error");

    for (const key of ["url", "html", "hex", "unicode", "base64-file"]) {
      await tool(page, key).click();
      await noChinese(key);
    }

    await tool(page, "hash").click();
    await (en ? page.getByRole("textbox", { name: "Text (hashed as UTF-8)" }) : page.getByRole("textbox", { name: "文本（按 UTF-8 计算）" })).fill("abc");
    await box("预期的哈希（可选）", "Expected hash (optional)").fill("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    await visible(page.locator(".dev-verdict.is-match"));
    await noChinese("hash");
    await shot("hash");

    await tool(page, "timestamp").click();
    await box("时间戳", "Timestamp").fill("1700000000");
    await box("日期文本", "Date text").fill("2026-12-14T21:41:46+08:00");
    await visible(row(page, "RFC 2822"));
    await noChinese("timestamps");
    await shot("timestamp");

    await tool(page, "uuid").click();
    await page.getByRole("spinbutton").fill("8");
    await page.getByRole("button", { name: en ? "Generate" : "生成", exact: true }).click();
    await box("要解析的 UUID", "UUID to inspect").fill("c232ab00-9414-11ec-b3c8-9f6bdeced846");
    await visible(row(page, en ? "Clock sequence" : "时钟序列"));
    await noChinese("UUID");
    await shot("uuid");
  },
}));

export default [...flows, ...shots];
