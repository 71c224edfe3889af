// The Network tool page against the real capture proxy of the native core: curl sends
// requests through the proxy the page started to origins on 127.0.0.1 that this file
// runs (plain HTTP, and HTTPS signed by a CA made here), and the page shows what passed.
import { execFile, execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { check, equal, eventually, expectAccessible, hasText, hidden, visible } from "../lib/expect.mjs";

const run = promisify(execFile);

// /echo answers JSON about the request; /big 100 KiB of text; /status/N an empty body.
function handler(req, res) {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const url = new URL(req.url, "http://origin");
    const status = /^\/status\/(\d{3})$/.exec(url.pathname);
    if (status) {
      res.writeHead(Number(status[1]), { "Content-Length": 0 });
      res.end();
    } else if (url.pathname === "/big") {
      const body = "0123456789abcdef\n".repeat(6100);
      res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": Buffer.byteLength(body) });
      res.end(body);
    } else {
      const body = JSON.stringify({ method: req.method, path: req.url, body: Buffer.concat(chunks).toString("utf8") });
      // No length: the body goes chunked, as from most servers.
      res.writeHead(200, { "Content-Type": "application/json", "X-Origin": "network-scenario", "Set-Cookie": "sid=origin-cookie" });
      res.end(body);
    }
  });
}

async function listen(server) {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server.address().port;
}

async function startOrigin(t) {
  const server = http.createServer(handler);
  const port = await listen(server);
  t.servers.push({ stop: () => new Promise((r) => (server.closeAllConnections?.(), server.close(() => r()))) });
  return `http://127.0.0.1:${port}`;
}

// An HTTPS origin whose certificate (for the address 127.0.0.1) is signed by a CA made
// for this run; the capture is told to trust that CA for servers.
async function startHttpsOrigin(t) {
  const dir = t.tempDir("kavo-origin-ca-");
  const f = (name) => path.join(dir, name);
  const ssl = (...args) => execFileSync("openssl", args, { stdio: "pipe" });
  ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=Scenario Origin CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", "-keyout", f("ca.key"), "-out", f("ca.crt"));
  ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", f("leaf.key"), "-out", f("leaf.csr"));
  writeFileSync(f("leaf.ext"), "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  ssl("x509", "-req", "-in", f("leaf.csr"), "-CA", f("ca.crt"), "-CAkey", f("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", f("leaf.ext"), "-out", f("leaf.crt"));
  const server = https.createServer({ key: readFileSync(f("leaf.key")), cert: readFileSync(f("leaf.crt")) }, handler);
  const port = await listen(server);
  t.servers.push({ stop: () => new Promise((r) => (server.closeAllConnections?.(), server.close(() => r()))) });
  return { origin: `https://127.0.0.1:${port}`, caFile: f("ca.crt") };
}

// curl through the capture; the environment's proxy settings stay out of it.
async function curl(proxyPort, url, extra = []) {
  const env = { ...process.env };
  for (const k of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "ALL_PROXY", "all_proxy"]) delete env[k];
  const { stdout } = await run("curl", ["-sS", "--max-time", "20", "-x", `http://127.0.0.1:${proxyPort}`, ...extra, url], { env });
  return stdout;
}

// A tunnel through the proxy that stays open until `close` is called.
async function openTunnel(proxyPort, target) {
  const socket = net.connect(proxyPort, "127.0.0.1");
  await new Promise((resolve, reject) => {
    socket.once("error", reject);
    socket.once("data", (d) => (String(d).includes(" 200 ") ? resolve() : reject(new Error(`tunnel refused: ${d}`))));
    socket.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`);
  });
  return { close: () => socket.destroy() };
}

// `count` plain requests through the proxy in absolute form, `parallel` at a time.
async function sendMany(proxyPort, origin, count, parallel = 8) {
  let next = 0;
  const one = (i) =>
    new Promise((resolve, reject) => {
      const req = http.request({ host: "127.0.0.1", port: proxyPort, method: "GET", path: `${origin}/echo?n=${i}`, agent: false }, (res) => {
        res.resume();
        res.on("end", resolve);
      });
      req.on("error", reject);
      req.end();
    });
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (next < count) await one(next++);
  }));
}

async function openNetwork(t, options = {}) {
  const kp = await t.openPage({ window: "tool-network", ...options });
  await visible(kp.page.getByRole("heading", { level: 1 }));
  return { kp, page: kp.page };
}

// Starts a capture in the page and answers the port it shows.
async function startInPage(page, { start = "开始抓包", copy = "复制代理地址" } = {}) {
  await page.getByRole("banner").getByRole("button", { name: start }).click();
  const address = page.getByRole("button", { name: new RegExp(`^${copy} 127\\.0\\.0\\.1:\\d+$`) });
  await visible(address);
  const label = await address.getAttribute("aria-label");
  return Number(/:(\d+)$/.exec(label)[1]);
}

// Rows of the list (the method filter's own options are options too).
const option = (page, pattern) => page.locator(".net-scroller").getByRole("option", { name: pattern });
const detail = (page) => page.getByRole("region", { name: "记录详情" });

const flows = [
  {
    name: "curl through a plain capture: listed, opened, filtered, saved; a stop keeps the records, inactive",
    async run(t) {
      const origin = await startOrigin(t);
      const { kp, page } = await openNetwork(t);
      const out = t.tempDir("kavo-net-save-");
      await expectAccessible(page, "network, empty");

      // Nothing to save yet.
      await page.getByRole("button", { name: "保存记录" }).click();
      await visible(page.getByText("暂无抓包记录可保存"));
      equal(kp.callsOf("dialog.save_file").length, 0, "save dialogs opened with no records");

      const port = await startInPage(page);
      await visible(page.getByText("正在等待请求…"));
      equal(kp.callsOf("start_network_capture").at(-1).args, { autoProxy: false, decryptHttps: false }, "start arguments");

      const echoed = JSON.parse(await curl(port, `${origin}/echo?x=1`, ["-H", "Authorization: Bearer plain-secret"]));
      equal(echoed.path, "/echo?x=1", "the origin saw the request through the proxy");
      await curl(port, `${origin}/submit`, ["-H", "Content-Type: application/json", "--data-binary", '{"name":"Ada","tags":["x","y"]}']);
      await curl(port, `${origin}/big`);
      await curl(port, `${origin}/status/404`);
      const tunnel = await openTunnel(port, origin.replace("http://", ""));

      await visible(option(page, /GET.*\/echo\?x=1.*200/));
      await visible(option(page, /CONNECT/));
      await hasText(page.locator(".net-count"), "5 条记录");
      // The open tunnel is shown in progress.
      await visible(option(page, /CONNECT/).getByLabel("进行中"));

      // The POST: its JSON body pretty-printed, its response with the origin's headers.
      await option(page, /POST.*\/submit/).click();
      const d = detail(page);
      await hasText(d.getByRole("heading", { level: 2 }), `${origin}/submit`);
      await hasText(d.locator(".net-start-line"), "POST /submit HTTP/1.1");
      await hasText(d.getByLabel("请求正文", { exact: true }).last(), '"tags": [');
      await d.getByRole("radio", { name: "Base64" }).click();
      await hasText(d.locator("pre"), Buffer.from('{"name":"Ada","tags":["x","y"]}').toString("base64"));
      await d.getByRole("tab", { name: "响应" }).click();
      await hasText(d.getByRole("table", { name: "响应头" }), "network-scenario");
      await hasText(d.locator(".net-start-line"), "HTTP/1.1 200 OK");

      // Keyboard: down to the next record (the 100 KiB body, cut at 64 KiB), Escape closes.
      await page.getByRole("listbox", { name: "抓包记录" }).press("ArrowDown");
      await hasText(d.getByRole("heading", { level: 2 }), `${origin}/big`);
      await d.getByRole("tab", { name: "响应" }).click();
      await visible(d.getByText("只显示前 64 KiB"));
      await page.getByRole("listbox", { name: "抓包记录" }).press("Escape");
      await hidden(detail(page));

      // Filters: text, status group and method, alone and together.
      const search = page.getByRole("searchbox", { name: "筛选文字" });
      // The path, not just the code: the origin's random port may contain "404".
      await search.fill("status/404");
      await hasText(page.locator(".net-count"), "显示 1 / 5 条");
      await visible(option(page, /\/status\/404/));
      await search.fill("");
      await page.getByRole("combobox", { name: "状态" }).selectOption("2xx");
      await page.getByRole("combobox", { name: "方法" }).selectOption("GET");
      await hasText(page.locator(".net-count"), "显示 2 / 5 条");
      await page.getByRole("button", { name: "清除筛选" }).first().click();
      await hasText(page.locator(".net-count"), "5 条记录");

      // Saved while running: the document with every record, heads as they travelled, secrets masked.
      const file = path.join(out, "capture.json");
      kp.answerDialog([file]);
      await page.getByRole("button", { name: "保存记录" }).click();
      await visible(page.getByText("抓包记录已保存"));
      const saveCall = kp.callsOf("dialog.save_file").at(-1);
      equal(saveCall.args, { title: "保存抓包记录", suggested_name: "network-capture.json", filters: [{ name: "JSON", extensions: ["json"] }] }, "save dialog");
      const text = readFileSync(file, "utf8");
      const doc = JSON.parse(text);
      equal(Object.keys(doc), ["version", "exported_at", "events"], "document keys");
      equal(doc.version, 1, "version");
      check(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(doc.exported_at), `exported_at ${doc.exported_at}`);
      check(text.startsWith('{\n  "version": 1,\n  "exported_at"'), "indented by two spaces");
      equal(doc.events.length, 5, "records saved");
      const echo = doc.events.find((e) => e.url === `${origin}/echo?x=1`);
      check(echo && echo.kind === "http" && echo.status === 200, "the echo record");
      check(echo.request_headers.includes("Authorization: [已遮罩]") && !text.includes("plain-secret"), "the plain engine masks secrets as the decrypting one does");
      check(doc.events.find((e) => e.method === "CONNECT").active, "the open tunnel is saved as active while running");

      // Stopped: the page keeps the records, none in progress any more.
      await page.getByRole("button", { name: "停止抓包" }).click();
      await visible(page.getByText("抓包已停止。"));
      await hidden(page.getByLabel("进行中"));
      await hasText(page.locator(".net-count"), "5 条记录");
      tunnel.close();
      kp.answerDialog([path.join(out, "after-stop.json")]);
      await page.keyboard.press("Control+s");
      await eventually(() => existsSync(path.join(out, "after-stop.json")), { message: "file saved after the stop" });
      const after = JSON.parse(readFileSync(path.join(out, "after-stop.json"), "utf8"));
      equal(after.events.length, 5, "records saved after the stop");
      check(after.events.every((e) => !e.active), "every saved record is inactive after the stop");
      const status = await kp.runner.invoke("network_capture_status", {});
      equal([status.value.running, status.value.events.length], [false, 0], "the native side after the stop");
    },
  },
  {
    name: "HTTPS decryption: the CA exported through the save dialog lets curl in; secret headers are shown masked",
    async run(t) {
      const { origin, caFile } = await startHttpsOrigin(t);
      const { kp, page } = await openNetwork(t, { invokeArgs: ["--capture-upstream-ca", caFile] });
      const out = t.tempDir("kavo-net-ca-");

      // A cancelled dialog says so; then the export with the dialog's exact texts.
      await page.getByRole("button", { name: "导出 CA 证书" }).click();
      await visible(page.getByText("已取消导出 CA 证书"));
      const caOut = path.join(out, "capture-ca.crt");
      kp.answerDialog([caOut]);
      await page.getByRole("button", { name: "导出 CA 证书" }).click();
      const trust = page.getByRole("dialog", { name: "在浏览器中信任 CA 证书" });
      await visible(trust);
      await visible(page.getByText(`CA 证书已导出到：${caOut}`).first());
      equal(
        kp.callsOf("dialog.save_file").at(-1).args,
        { title: "导出 HTTPS 解密 CA 证书", suggested_name: "kavo-velto-network-capture-ca.crt", filters: [{ name: "CA 证书", extensions: ["crt", "cer"] }] },
        "export dialog",
      );
      check(readFileSync(caOut, "utf8").startsWith("-----BEGIN CERTIFICATE-----"), "the exported file is a PEM certificate");
      await hasText(trust, "chrome://certificate-manager");
      await hasText(trust, "127.0.0.1:端口");
      await trust.press("Escape");
      await hidden(trust);

      await page.getByRole("switch", { name: "解密 HTTPS" }).click();
      const port = await startInPage(page);
      equal(kp.callsOf("start_network_capture").at(-1).args, { autoProxy: false, decryptHttps: true }, "start arguments");
      const answer = JSON.parse(
        await curl(port, `${origin}/echo?via=mitm`, ["--cacert", caOut, "-H", "Authorization: Bearer tls-secret", "-H", "Cookie: sid=abc"]),
      );
      equal(answer.path, "/echo?via=mitm", "the HTTPS origin saw the request");

      await option(page, /GET.*\/echo\?via=mitm/).click();
      const d = detail(page);
      await hasText(d, "已解密");
      const headers = d.getByRole("table", { name: "请求头" });
      await hasText(headers, "authorization");
      await hasText(headers, "已遮罩");
      check(!(await headers.innerText()).includes("tls-secret"), "the bearer token is not shown");
      check(!(await headers.innerText()).includes("sid=abc"), "the cookie is not shown");
      await t.shot(kp, "light-zh-CN/network-https-masked");
      await d.getByRole("tab", { name: "响应" }).click();
      await hasText(d.getByRole("table", { name: "响应头" }), "set-cookie");
      await hasText(d.locator("pre"), '"path": "/echo?via=mitm"');
      await page.getByRole("button", { name: "停止抓包" }).click();
      await visible(page.getByRole("button", { name: "开始抓包" }).first());
    },
  },
  {
    name: "510 requests: the newest 500 stay, only the rows in view are in the page, End reaches the newest",
    async run(t) {
      const origin = await startOrigin(t);
      const { page } = await openNetwork(t);
      const port = await startInPage(page);
      await sendMany(port, origin, 510);
      await hasText(page.locator(".net-count"), "500 条记录 · 只保留最新 500 条");
      const rendered = await page.locator(".net-scroller [role=option]").count();
      check(rendered > 10 && rendered < 80, `rows in the page: ${rendered}`);
      const list = page.getByRole("listbox", { name: "抓包记录" });
      await list.focus();
      await list.press("Home");
      await list.press("End");
      // The newest is the last to arrive: the requests run side by side, so under load
      // n=497 may come after n=509. End selects the last row, and it is in view.
      const selected = page.locator(".net-scroller [aria-selected=true]");
      await visible(selected);
      const newest = await selected.innerText();
      const lastRow = await page.locator(".net-scroller [role=option]").last().innerText();
      check(newest === lastRow, `the selected row after End: ${newest}; the last row: ${lastRow}`);
      // n=50 and n=500..509: none of them among the oldest ten that were pushed out.
      await page.getByRole("searchbox", { name: "筛选文字" }).fill("n=50");
      await hasText(page.locator(".net-count"), "显示 11 / 500 条");
    },
  },
  {
    name: "the page's icons come in the page's own file, none in a file of its own or in the home window's",
    async run(t) {
      const scripts = [];
      const watch = (kp) => kp.page.on("response", (r) => r.request().resourceType() === "script" && scripts.push(r));
      const { page } = await openNetwork(t, { beforeLoad: watch });
      await visible(page.getByRole("banner").getByRole("button", { name: "开始抓包" }).locator("svg"));
      const files = await Promise.all(scripts.map(async (r) => ({ url: r.url(), text: await r.text() })));
      // An icon in the bundle is an object that starts with its name ("square" is the Stop icon).
      const defines = (text, icon) => new RegExp(`name:\\s*["'\`]${icon}["'\`]`).test(text);
      const holders = (icon) => files.filter((f) => defines(f.text, icon)).map((f) => f.url);
      // The page's own file is named after its folder (the shell's dictionary holds its texts too).
      const own = files.filter((f) => /\/network-[\w-]+\.js$/.test(f.url));
      equal(own.length, 1, "one file holds the network page");
      for (const icon of ["square", "play", "eraser", "shield-check"]) equal(holders(icon), [own[0].url], `the file that holds the ${icon} icon`);

      scripts.length = 0;
      const home = await t.openPage({ beforeLoad: watch });
      await visible(home.page.getByRole("heading", { level: 1 }));
      const homeFiles = await Promise.all(scripts.map((r) => r.text()));
      check(homeFiles.length > 0 && !homeFiles.some((text) => defines(text, "eraser")), "the home window loads no icon of the network page");
    },
  },
];

// Screenshots in light and dark, Chinese and English.
const COMBOS = [
  { scheme: "light", theme: "silver", lang: "zh-CN" },
  { scheme: "dark", theme: "graphite", lang: "zh-CN" },
  { scheme: "light", theme: "silver", lang: "en-US" },
  { scheme: "dark", theme: "graphite", lang: "en-US" },
];

const shots = COMBOS.map(({ scheme, theme, lang }) => ({
  name: `${scheme} ${lang}: screenshots of the empty page, a running capture with a record open, and the CA instructions`,
  async run(t) {
    const en = lang === "en-US";
    const origin = await startOrigin(t);
    const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
    const { kp, page } = await openNetwork(t, { context });
    const dir = `${scheme}-${lang}`;
    const shot = (name) => t.shot(kp, `${dir}/network-${name}`);
    await shot("welcome");
    const port = await startInPage(page, en ? { start: "Start capture", copy: "Copy the proxy address" } : {});
    await shot("waiting");
    await curl(port, `${origin}/echo?page=1&size=20`, ["-H", "Accept: application/json"]);
    await curl(port, `${origin}/orders`, ["-H", "Content-Type: application/json", "--data-binary", '{"item":"keyboard","qty":2,"gift":false}']);
    await curl(port, `${origin}/status/404`);
    await curl(port, `${origin}/big`);
    const tunnel = await openTunnel(port, origin.replace("http://", ""));
    await visible(option(page, /CONNECT/));
    await option(page, /POST.*\/orders/).click();
    await visible(page.locator(".net-detail pre"));
    await shot("detail");
    // The tool window's smallest size.
    await page.setViewportSize({ width: 720, height: 520 });
    await shot("detail-narrow");
    await page.setViewportSize({ width: 1200, height: 800 });
    kp.answerDialog([path.join(t.tempDir("kavo-net-shot-"), "ca.crt")]);
    await page.getByRole("button", { name: en ? "Export CA certificate" : "导出 CA 证书" }).first().click();
    await visible(page.getByRole("dialog"));
    await shot("trust-ca");
    tunnel.close();
  },
}));

export default [...flows, ...shots];
