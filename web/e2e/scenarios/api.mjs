// The API tool page against a real HTTP server on 127.0.0.1 and the real native core:
// what the user builds in the page is what the server receives, and what the server
// answers is what the page shows.
import { existsSync, readFileSync, writeFileSync, mkdirSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { startApiPeer } from "../lib/api-peer.mjs";
import { check, equal, eventually, expectAccessible, hasText, hidden, visible } from "../lib/expect.mjs";

const workspaceFile = (kp) => path.join(kp.dataDir, "api-client", "workspace.json");
const readWorkspace = (kp) => (existsSync(workspaceFile(kp)) ? readFileSync(workspaceFile(kp), "utf8") : "");

let nextRow = 1;
const row = (key, value, extra = {}) => ({ id: `row-${nextRow++}`, key, value, enabled: true, ...extra });

// A request as the page stores it, with only the given parts changed.
function request(id, name, parts) {
  return {
    kind: "request",
    id,
    name,
    request: {
      method: "GET",
      url: "",
      query: [],
      headers: [],
      auth: { type: "none", token: "", username: "", password: "" },
      body: { type: "none", raw: "", rawLanguage: "text", json: "", form: [], multipart: [] },
      proxy: { mode: "system", url: "" },
      timeoutSeconds: 30,
      ...parts,
    },
  };
}

const workspace = (items) => ({
  version: 1,
  collections: [{ id: "col-1", name: "Peer", items }],
  environments: [],
  activeEnvironmentId: null,
});

// Opens the API window, with `seed` as the stored workspace when given (a text is
// written as it is).
async function openApi(t, { seed, contextOptions, context } = {}) {
  const peer = await startApiPeer();
  t.servers.push({ stop: () => peer.close() });
  const kp = await t.openPage({
    window: "tool-api",
    contextOptions,
    context,
    beforeLoad: (kp) => {
      if (!seed) return;
      mkdirSync(path.dirname(workspaceFile(kp)), { recursive: true });
      const doc = typeof seed === "function" ? seed(peer.origin) : seed;
      writeFileSync(workspaceFile(kp), typeof doc === "string" ? doc : JSON.stringify(doc));
    },
  });
  await visible(kp.page.getByRole("heading", { level: 1 }));
  return { kp, page: kp.page, peer };
}

// A loopback port that nothing listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The name of the tree item that has the focus.
const focusedTreeItem = (page) => page.evaluate(() => document.activeElement?.closest('[role="treeitem"]')?.getAttribute("aria-label") ?? null);

const treeRow = (page, name) => page.getByRole("treeitem", { name }).first();
const status = (page) => page.locator(".status-pill");

async function openRequest(page, name) {
  await treeRow(page, name).click();
  await visible(page.getByRole("textbox", { name: "请求地址" }));
}

// Bodies of 5 MiB cross two processes and the page as JSON: slow on a busy machine.
const SLOW = { timeout: 60000 };

async function sendAndWait(page, want = "200 OK", options) {
  await page.getByRole("button", { name: "发送" }).click();
  await hasText(status(page), want, options);
}

export default [
  {
    name: "New request from the empty page: a default collection, the focus in the URL field",
    async run(t) {
      const { kp, page, peer } = await openApi(t);
      await page.locator(".api-welcome").getByRole("button", { name: "新建请求" }).click();
      const url = page.getByRole("textbox", { name: "请求地址" });
      await eventually(() => url.evaluate((el) => el === document.activeElement), { message: "the focus in the URL field" });
      await page.keyboard.type(`${peer.origin}/echo`);
      await page.keyboard.press("ControlOrMeta+Enter");
      await hasText(status(page), "200 OK");
      const tree = page.getByRole("tree", { name: "集合" });
      await visible(tree.getByRole("treeitem", { name: "默认集合" }));
      await visible(tree.getByRole("treeitem", { name: "新请求" }));
      await expectAccessible(page, "API, a request made from the empty page");
      await page.keyboard.press("ControlOrMeta+S");
      await eventually(() => readWorkspace(kp).includes(`${peer.origin}/echo`), { message: "the request saved in the workspace" });
      check(readWorkspace(kp).includes('"name": "默认集合"'), "the default collection in the workspace");

      // The next one goes beside it (Ctrl+Alt+N), in the same collection.
      await page.keyboard.press("ControlOrMeta+Alt+N");
      await eventually(() => url.evaluate((el) => el === document.activeElement && el.value === ""), { message: "the focus in the new request's URL field" });
      equal(await tree.getByRole("treeitem", { name: "新请求" }).count(), 2, "two requests");
      equal(await tree.getByRole("treeitem", { name: "默认集合" }).count(), 1, "one collection");
    },
  },
  {
    name: "a request built in the page reaches the server; secrets stay out of the file and come back after a reload",
    async run(t) {
      const { kp, page, peer } = await openApi(t);
      await expectAccessible(page, "API, empty");
      await page.getByRole("button", { name: "新建集合" }).first().click();
      const rename = page.getByRole("textbox", { name: "新名称" });
      await rename.fill("Demo");
      await rename.press("Enter");
      // The named collection keeps the focus, so the keyboard goes on from there.
      await eventually(async () => (await focusedTreeItem(page)) === "Demo", { message: "the focus on the new collection" });
      await treeRow(page, "Demo").hover();
      await page.getByRole("button", { name: "Demo 的操作" }).click();
      await visible(page.getByRole("menu"));
      await expectAccessible(page, "API, a collection row with its menu open");
      await page.getByRole("menuitem", { name: "新建请求" }).click();
      await rename.fill("Echo");
      await rename.press("Enter");

      // An environment with a plain and a secret variable.
      await page.getByRole("button", { name: "管理环境" }).click();
      const envDialog = page.getByRole("dialog", { name: "环境" });
      await envDialog.getByRole("button", { name: "新建环境" }).click();
      await envDialog.getByRole("textbox", { name: "新行的变量名" }).fill("base");
      await envDialog.getByRole("textbox", { name: "第 1 行的值" }).fill(peer.origin);
      await envDialog.getByRole("textbox", { name: "新行的变量名" }).fill("token");
      await envDialog.getByRole("textbox", { name: "第 2 行的值" }).fill("env-secret-42");
      await envDialog.getByRole("button", { name: "标为机密：token" }).click();
      await expectAccessible(page, "API, environments dialog");
      await envDialog.getByRole("button", { name: "完成" }).click();
      await hidden(envDialog);

      // URL with a variable; a query row added in the table shows up in the URL.
      const url = page.getByRole("textbox", { name: "请求地址" });
      await url.fill("{{base}}/echo?x=1");
      await page.getByRole("textbox", { name: "新行的名称" }).fill("k");
      await page.getByRole("textbox", { name: "第 2 行的值" }).fill("a b");
      equal(await url.inputValue(), "{{base}}/echo?x=1&k=a%20b", "URL after the query rows");
      await hasText(page.locator(".url-resolved"), `${peer.origin}/echo?x=1&k=a%20b`);

      // Headers: a bad name is flagged at the row; the good one carries a variable.
      await page.getByRole("tab", { name: "请求头" }).click();
      await page.getByRole("textbox", { name: "新行的名称" }).fill("Bad Name");
      await hasText(page.getByRole("alert"), "无效的请求头名称：Bad Name");
      await page.getByRole("textbox", { name: "第 1 行的名称" }).fill("X-Token");
      await page.getByRole("textbox", { name: "第 1 行的值" }).fill("{{token}}");
      await hidden(page.locator(".rows-problem"));
      await page.getByRole("textbox", { name: "新行的名称" }).fill("X-Api-Key");
      await page.getByRole("textbox", { name: "第 2 行的值" }).fill("header-secret-7");
      await page.getByRole("button", { name: "标为机密：X-Api-Key" }).click();

      await page.getByRole("tab", { name: "鉴权" }).click();
      await page.getByRole("radio", { name: "Bearer Token" }).click();
      await page.getByLabel("令牌").fill("bearer-secret-1");

      await visible(page.getByRole("tab", { name: /^GET Echo\s*（未保存）$/ }));
      await expectAccessible(page, "API, a request filled in");
      await url.press("Control+Enter");
      await hasText(status(page), "200 OK");
      const got = peer.last("/echo");
      equal(got.url, "/echo?x=1&k=a+b", "target the server received");
      equal(got.headers["x-token"], "env-secret-42", "X-Token header");
      equal(got.headers["x-api-key"], "header-secret-7", "X-Api-Key header");
      equal(got.headers.authorization, "Bearer bearer-secret-1", "Authorization header");
      await hasText(page.getByRole("textbox", { name: "响应正文" }), '"method": "GET"');
      await page.getByRole("tab", { name: /^响应头/ }).click();
      await hasText(page.getByRole("table", { name: "响应头" }), "x-peer");
      await expectAccessible(page, "API, a response");

      // Saved: the tab loses its mark, the file has the request and no secret.
      await page.keyboard.press("Control+s");
      await visible(page.getByRole("tab", { name: "GET Echo", exact: true }));
      await hasText(page.locator(".save-status"), "已保存到本机");
      const file = await eventually(() => readWorkspace(kp).includes("X-Api-Key") && readWorkspace(kp), { message: "workspace file written" });
      for (const secret of ["env-secret-42", "header-secret-7", "bearer-secret-1"]) check(!file.includes(secret), `${secret} is in the workspace file`);
      check(file.includes("{{base}}/echo?x=1&k=a%20b") && file.includes('"name": "Echo"'), "the request is in the file");

      // After a reload everything is back, secrets from the credential store.
      await page.reload();
      await openRequest(page, "Echo");
      equal(await page.getByRole("textbox", { name: "请求地址" }).inputValue(), "{{base}}/echo?x=1&k=a%20b", "URL after reload");
      await page.getByRole("tab", { name: "鉴权" }).click();
      equal(await page.getByLabel("令牌").inputValue(), "bearer-secret-1", "token after reload");
      await sendAndWait(page);
      equal(peer.last("/echo").headers["x-api-key"], "header-secret-7", "secret header after reload");
      equal(peer.last("/echo").headers["x-token"], "env-secret-42", "secret variable after reload");

      // Deleting the request deletes its secret item.
      await treeRow(page, "Echo").hover();
      await page.getByRole("button", { name: "Echo 的操作" }).click();
      await page.getByRole("menuitem", { name: "删除" }).click();
      await visible(page.getByRole("dialog", { name: "删除“Echo”？" }));
      await expectAccessible(page, "API, the delete question");
      await page.getByRole("dialog", { name: "删除“Echo”？" }).getByRole("button", { name: "删除" }).click();
      await hidden(page.getByRole("treeitem", { name: "Echo" }));
      await eventually(() => !readWorkspace(kp).includes("X-Api-Key"), { message: "request gone from the file" });
      const keys = JSON.parse(readWorkspace(kp)).collections[0].items.length;
      equal(keys, 0, "requests left");
      const secretLeft = await kp.runner.invoke("get_api_secret", { key: `request:${JSON.parse(file).collections[0].items[0].id}` });
      equal(secretLeft, { ok: true, value: null }, "the request's secret item after delete");
    },
  },
  {
    name: "every body kind reaches the server as sent; a multipart file is picked through the native dialog",
    async run(t) {
      const dir = t.tempDir("kavo-upload-");
      const upload = path.join(dir, "report.bin");
      writeFileSync(upload, Buffer.from([0, 1, 2, 250, 255, 0x41]));
      const { kp, page, peer } = await openApi(t, {
        seed: (origin) =>
          workspace([
            request("r-json", "JSON", { method: "POST", url: `${origin}/echo`, body: { type: "json", raw: "", rawLanguage: "text", json: '{"b": 1, "a": [1, 2]}', form: [], multipart: [] } }),
            request("r-form", "Form", { method: "POST", url: `${origin}/echo`, body: { type: "form", raw: "", rawLanguage: "text", json: "", form: [row("a", "x y"), row("b", "&")], multipart: [] } }),
            request("r-xml", "XML", { method: "PUT", url: `${origin}/echo`, body: { type: "raw", raw: "<a>1</a>", rawLanguage: "xml", json: "", form: [], multipart: [] } }),
            request("r-multi", "Upload", { method: "POST", url: `${origin}/echo`, body: { type: "multipart", raw: "", rawLanguage: "text", json: "", form: [], multipart: [row("note", "hello", { valueType: "text" })] } }),
          ]),
      });

      await openRequest(page, "JSON");
      await sendAndWait(page);
      equal(peer.last("/echo").body.toString(), '{"a":[1,2],"b":1}', "JSON body");
      equal(peer.last("/echo").headers["content-type"], "application/json", "JSON content type");

      await openRequest(page, "Form");
      await sendAndWait(page);
      equal(peer.last("/echo").body.toString(), "a=x+y&b=%26", "form body");
      equal(peer.last("/echo").headers["content-type"], "application/x-www-form-urlencoded", "form content type");

      await openRequest(page, "XML");
      await sendAndWait(page);
      equal(peer.last("/echo").body.toString(), "<a>1</a>", "raw body");
      equal(peer.last("/echo").headers["content-type"], "application/xml", "raw body's language sets the content type");

      await openRequest(page, "Upload");
      await page.getByRole("tab", { name: "正文" }).click();
      await page.getByRole("textbox", { name: "新行的名称" }).fill("file");
      await page.getByRole("combobox", { name: "file 的类型" }).selectOption("file");
      kp.answerDialog([upload]);
      await page.getByRole("button", { name: "选择文件" }).click();
      await hasText(page.locator(".file-path"), upload);
      equal(kp.callsOf("dialog.open_files").length, 1, "native dialog calls");
      await sendAndWait(page);
      const got = peer.last("/echo");
      check(/^multipart\/form-data; boundary=/.test(got.headers["content-type"]), `multipart content type: ${got.headers["content-type"]}`);
      const body = got.body.toString("latin1");
      check(/name="note"\r\n\r\nhello\r\n/.test(body), "text part");
      check(body.includes('name="file"; filename="report.bin"'), "file part header");
      check(body.includes(Buffer.from([0, 1, 2, 250, 255, 0x41]).toString("latin1")), "file bytes");
    },
  },
  {
    name: "basic and bearer authentication, a refused request shows the native text, a refused connection a summary",
    async run(t) {
      const closed = await closedPort();
      const { page, peer } = await openApi(t, {
        seed: (origin) =>
          workspace([
            request("r-basic", "Basic", { url: `${origin}/echo`, auth: { type: "basic", token: "", username: "alice", password: "" } }),
            request("r-bearer", "Bearer", { url: `${origin}/echo`, auth: { type: "bearer", token: "tok en", username: "", password: "" } }),
            request("r-bad", "Bad", { url: "ftp://127.0.0.1/x" }),
            request("r-closed", "Closed", { url: `http://127.0.0.1:${closed}/` }),
          ]),
      });
      await openRequest(page, "Basic");
      await sendAndWait(page);
      equal(peer.last("/echo").headers.authorization, `Basic ${Buffer.from("alice:").toString("base64")}`, "basic with an empty password");
      await page.getByRole("tab", { name: "鉴权" }).click();
      await page.getByLabel("密码").fill("pa:ss");
      await sendAndWait(page);
      equal(peer.last("/echo").headers.authorization, `Basic ${Buffer.from("alice:pa:ss").toString("base64")}`, "basic");

      await openRequest(page, "Bearer");
      await sendAndWait(page);
      equal(peer.last("/echo").headers.authorization, "Bearer tok en", "bearer");

      await openRequest(page, "Bad");
      await page.getByRole("button", { name: "发送" }).click();
      await hasText(page.locator(".response-failed"), "仅支持 HTTP 和 HTTPS 地址");

      // libcurl's words under a summary in the page's language.
      await openRequest(page, "Closed");
      await page.getByRole("button", { name: "发送" }).click();
      const failed = page.locator(".response-failed");
      await hasText(failed, "无法连接到服务器：连接被拒绝或服务器无法到达");
      check(!(await failed.locator(".engine-raw-text").isVisible()), "the raw text waits behind its disclosure");
      await expectAccessible(page, "API, a failed request");
      await failed.getByText("原始信息").click();
      await hasText(failed.locator(".engine-raw-text"), `请求失败：Failed to connect to 127.0.0.1 port ${closed}`);
    },
  },
  {
    name: "a slow request is cancelled; each send has its own request id",
    async run(t) {
      const { kp, page, peer } = await openApi(t, {
        seed: (origin) => workspace([request("r-slow", "Slow", { url: `${origin}/slow` }), request("r-404", "Missing", { url: `${origin}/status/404` })]),
      });
      await openRequest(page, "Slow");
      await page.getByRole("button", { name: "发送" }).click();
      await visible(page.getByText("正在等待响应…"));
      await eventually(() => peer.last("/slow"), { message: "the server got the request" });
      await page.getByRole("button", { name: "取消", exact: true }).click();
      await visible(page.getByText("请求已取消。"));
      await eventually(() => peer.last("/slow").aborted, { message: "the connection was dropped" });
      const sends = kp.callsOf("send_api_request");
      equal(sends[0].value, "请求已取消", "the native answer");
      equal(kp.callsOf("cancel_api_request")[0].args.requestId, sends[0].args.requestId, "cancel names the running request");

      await page.keyboard.press("Control+Enter");
      await visible(page.getByText("正在等待响应…"));
      await page.keyboard.press("Control+Enter");
      await visible(page.getByText("请求已取消。"));
      const ids = kp.callsOf("send_api_request").map((c) => c.args.requestId);
      check(ids.length === 2 && ids[0] !== ids[1], `fresh ids per send: ${ids}`);

      await openRequest(page, "Missing");
      await sendAndWait(page, "404 Not Found");
    },
  },
  {
    name: "large, binary, image and cookie responses",
    async run(t) {
      const { page } = await openApi(t, {
        seed: (origin) =>
          workspace([
            request("r-big", "Big", { url: `${origin}/big` }),
            request("r-img", "Image", { url: `${origin}/image` }),
            request("r-cookies", "Cookies", { url: `${origin}/cookies` }),
            request("r-long", "Long line", { url: `${origin}/long-line` }),
            request("r-min", "Minified", { url: `${origin}/minified` }),
          ]),
      });
      // Nothing a response holds widens the page: Send stays within reach.
      const pageWidth = () => page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      for (const name of ["Long line", "Minified"]) {
        await openRequest(page, name);
        await sendAndWait(page);
        for (const view of name === "Minified" ? [null, "原始"] : [null]) {
          if (view) await page.getByRole("radio", { name: view }).click();
          const [scroll, inner] = await pageWidth();
          check(scroll <= inner, `${name}${view ? ` (${view})` : ""}: the page is ${scroll}px wide in a ${inner}px window`);
          await visible(page.getByRole("button", { name: "发送" }));
          const box = await page.getByRole("button", { name: "发送" }).boundingBox();
          check(box && box.x + box.width <= inner, `${name}: Send is inside the window`);
        }
      }

      await openRequest(page, "Big");
      await sendAndWait(page, "200 OK", SLOW);
      await hasText(page.getByRole("alert"), "响应正文超过 5 MiB");
      await hasText(page.locator(".response-meta"), "5.00 MiB");

      await openRequest(page, "Image");
      await sendAndWait(page);
      await visible(page.getByRole("img", { name: "响应图片预览" }));
      await hasText(page.locator(".response-meta"), "二进制");
      await page.getByRole("radio", { name: "Base64" }).click();
      await hasText(page.getByRole("textbox", { name: "响应正文" }), "iVBORw0KGgo");

      await openRequest(page, "Cookies");
      await sendAndWait(page);
      await page.getByRole("tab", { name: "Cookie (2)" }).click();
      const cookies = page.getByRole("table", { name: "Cookie" });
      await hasText(cookies, "session");
      await hasText(cookies, "abc123");
      await hasText(cookies, "max-age=60");
    },
  },
  {
    name: "a coded answer is shown decoded, an undecodable one as its bytes; framing rows are noted and not sent; a URL's password stays out of the file",
    async run(t) {
      const { kp, page, peer } = await openApi(t, {
        seed: (origin) =>
          workspace([
            request("r-gzip", "Gzip", { url: `${origin}/gzip` }),
            request("r-bad", "Broken gzip", { url: `${origin}/bad-gzip` }),
            request("r-frame", "Framing", {
              method: "POST",
              url: `${origin}/echo`,
              headers: [row("Content-Length", "2", { secret: false }), row("Transfer-Encoding", "chunked", { secret: false })],
              body: { type: "json", raw: "", rawLanguage: "text", json: '{ "b": 2, "a": [1, 2] }', form: [], multipart: [] },
            }),
            request("r-pw", "Password in URL", { url: `${origin}/echo` }),
          ]),
      });

      await openRequest(page, "Gzip");
      await sendAndWait(page);
      await hasText(page.locator(".response-meta"), /gzip 已解码，传输 \d+ B/);
      await hasText(page.getByRole("textbox", { name: "响应正文" }), '"name": "user-1"');
      check(peer.last("/gzip").headers["accept-encoding"] === "gzip, deflate, br, zstd", `Accept-Encoding: ${peer.last("/gzip").headers["accept-encoding"]}`);
      await expectAccessible(page, "API, a decoded response");

      await openRequest(page, "Broken gzip");
      await sendAndWait(page);
      await hasText(page.getByRole("alert"), "正文按 gzip 编码，无法解码；下面是收到的原始字节。");
      await hasText(page.locator(".response-meta"), "二进制");
      await hasText(page.getByRole("textbox", { name: "响应正文" }), Buffer.from([0x1f, 0x8b, 0xff, 0x00, 0x80, 0xfe, 0x41]).toString("base64"));
      await expectAccessible(page, "API, a response that could not be decoded");

      await openRequest(page, "Framing");
      await page.getByRole("tab", { name: /^请求头/ }).click();
      await hasText(page.locator(".rows-note").first(), "Content-Length 由正文决定，这一行不会发送。");
      await hasText(page.locator(".rows-note").nth(1), "Transfer-Encoding 由正文决定，这一行不会发送。");
      await expectAccessible(page, "API, framing rows noted");
      await sendAndWait(page);
      const framed = peer.last("/echo");
      equal(framed.body.toString(), '{"a":[1,2],"b":2}', "the body arrives whole");
      equal(framed.headers["content-length"], "17", "its own length");
      equal(framed.headers["transfer-encoding"], undefined, "no Transfer-Encoding");

      await openRequest(page, "Password in URL");
      const url = page.getByRole("textbox", { name: "请求地址" });
      const withPassword = peer.origin.replace("http://", "http://alice:url-pw-31@") + "/echo";
      await url.fill(withPassword);
      await hasText(page.locator(".url-secret"), "地址里的密码以 Basic 鉴权发送，存入系统凭据存储，不写入工作区文件。");
      await expectAccessible(page, "API, a URL with a password");
      await sendAndWait(page);
      equal(peer.last("/echo").headers.authorization, `Basic ${Buffer.from("alice:url-pw-31").toString("base64")}`, "sent as Basic");
      await page.keyboard.press("Control+s");
      await hasText(page.locator(".save-status"), "已保存到本机");
      const file = await eventually(() => readWorkspace(kp).includes("alice@") && readWorkspace(kp), { message: "the URL saved without its password" });
      check(!file.includes("url-pw-31"), "the URL's password is in the workspace file");
      await page.reload();
      await openRequest(page, "Password in URL");
      equal(await page.getByRole("textbox", { name: "请求地址" }).inputValue(), withPassword, "the URL after a reload");

      // A variable whose value is such a URL suggests marking it secret, and stops once it is.
      await page.getByRole("button", { name: "管理环境" }).click();
      const envDialog = page.getByRole("dialog", { name: "环境" });
      await envDialog.getByRole("button", { name: "新建环境" }).click();
      await envDialog.getByRole("textbox", { name: "新行的变量名" }).fill("base");
      await envDialog.getByRole("textbox", { name: "第 1 行的值" }).fill("https://bob:env-pw@api.test");
      await hasText(envDialog.locator(".rows-note"), "值里的地址带有密码：标为机密，它就不写入工作区文件。");
      await expectAccessible(page, "API, a variable holding a URL with a password");
      await envDialog.getByRole("button", { name: "标为机密：base" }).click();
      await hidden(envDialog.locator(".rows-note"));
      await envDialog.getByRole("button", { name: "完成" }).click();
      await eventually(() => readWorkspace(kp).includes('"key": "base"') && !readWorkspace(kp).includes("env-pw"), { message: "the variable saved without its value" });
    },
  },
  {
    name: "a damaged workspace file is reported and left alone; a refused save shows the native text",
    async run(t) {
      const { kp, page } = await openApi(t, { seed: "not json" });
      await hasText(page.getByRole("alert"), "无法读取 API 工作区：API 工作区文件已损坏：");
      equal(readWorkspace(kp), "not json", "the damaged file stays as it was");

      // Over 5 MiB: loading works, saving is refused and says so.
      writeFileSync(workspaceFile(kp), JSON.stringify(workspace([request("r-huge", "Huge", { body: { type: "raw", raw: "z".repeat(5_300_000), rawLanguage: "text", json: "", form: [], multipart: [] } })])));
      await page.getByRole("button", { name: "重试" }).click();
      await treeRow(page, "Huge").press("F2");
      const rename = page.getByRole("textbox", { name: "新名称" });
      await rename.fill("Huge 2");
      await rename.press("Enter");
      await hasText(page.locator(".save-status"), "工作区保存失败：API 工作区超过 5 MiB，无法保存", SLOW);
      check(!readWorkspace(kp).includes("Huge 2"), "the refused save left the file unchanged");
    },
  },
  ...[
    { scheme: "light", theme: "silver", lang: "zh-CN" },
    { scheme: "dark", theme: "graphite", lang: "zh-CN" },
    { scheme: "light", theme: "silver", lang: "en-US" },
    { scheme: "dark", theme: "graphite", lang: "en-US" },
  ].map(({ scheme, theme, lang }) => ({
    name: `screenshots ${scheme} ${lang}`,
    async run(t) {
      const en = lang === "en-US";
      const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
      const { kp, page, peer } = await openApi(t, {
        context,
        seed: (origin) => ({
          version: 1,
          collections: [
            {
              id: "col-users",
              name: en ? "Users API" : "用户服务",
              items: [
                request("r-list", en ? "List users" : "用户列表", {
                  url: "{{base}}/echo?page=1&size=20",
                  query: [row("page", "1"), row("size", "20"), row("debug", "true", { enabled: false })],
                  headers: [row("Accept", "application/json", { secret: false }), row("X-Api-Key", "k-123", { secret: true })],
                }),
                request("r-coded", en ? "Compressed list" : "压缩的列表", {
                  url: "{{base}}/gzip",
                  headers: [row("Accept-Encoding", "gzip", { secret: false }), row("Content-Length", "23", { secret: false })],
                }),
                request("r-create", en ? "Create user" : "新建用户", {
                  method: "POST",
                  url: "{{base}}/echo",
                  body: { type: "json", raw: "", rawLanguage: "text", json: '{\n  "name": "Ada",\n  "roles": ["admin", "dev"],\n  "active": true\n}', form: [], multipart: [] },
                }),
                { kind: "folder", id: "f-admin", name: en ? "Admin" : "管理", items: [request("r-del", en ? "Delete user" : "删除用户", { method: "DELETE", url: "{{base}}/status/204" })] },
              ],
            },
            { id: "col-img", name: en ? "Media" : "媒体", items: [request("r-img", en ? "Avatar" : "头像", { url: "{{base}}/image" })] },
          ],
          environments: [
            {
              id: "env-dev",
              name: en ? "Local" : "本地",
              variables: [row("base", origin, { secret: false }), row("mirror", "https://ci:build-pw@mirror.test", { secret: false })],
            },
          ],
          activeEnvironmentId: "env-dev",
        }),
      });
      const dir = `${scheme}-${lang}`;
      await t.shot(kp, `${dir}/api-welcome`);
      await treeRow(page, en ? "List users" : "用户列表").click();
      await page.getByRole("button", { name: en ? "Send" : "发送" }).click();
      await hasText(status(page), "200 OK");
      await t.shot(kp, `${dir}/api-response`);
      await page.getByRole("tab", { name: en ? "Headers (2)" : "请求头 (2)" }).click();
      await page.getByRole("textbox", { name: en ? "Name of a new row" : "新行的名称" }).fill("Bad Name");
      await t.shot(kp, `${dir}/api-headers`);
      await treeRow(page, en ? "Compressed list" : "压缩的列表").click();
      await page.getByRole("button", { name: en ? "Send" : "发送" }).click();
      await hasText(status(page), "200 OK");
      await page.getByRole("tab", { name: en ? "Headers (2)" : "请求头 (2)" }).click();
      await page.getByRole("textbox", { name: en ? "Request URL" : "请求地址" }).fill(peer.origin.replace("http://", "http://alice:s3cret@") + "/gzip");
      await t.shot(kp, `${dir}/api-coded`);
      await page.getByRole("textbox", { name: en ? "Request URL" : "请求地址" }).fill("{{base}}/bad-gzip");
      await page.getByRole("button", { name: en ? "Send" : "发送" }).click();
      await visible(page.getByRole("alert").filter({ hasText: "gzip" }));
      await t.shot(kp, `${dir}/api-undecoded`);
      await treeRow(page, en ? "Create user" : "新建用户").click();
      await page.getByRole("tab", { name: en ? "Body" : "正文" }).first().click();
      await t.shot(kp, `${dir}/api-json-body`);
      await treeRow(page, en ? "Avatar" : "头像").click();
      await page.getByRole("button", { name: en ? "Send" : "发送" }).click();
      await hasText(status(page), "200 OK");
      await t.shot(kp, `${dir}/api-image`);
      await page.getByRole("button", { name: en ? "Manage environments" : "管理环境" }).click();
      await visible(page.getByRole("dialog", { name: en ? "Environments" : "环境" }));
      await t.shot(kp, `${dir}/api-environments`);

      // A first start: nothing saved yet, then a request made from the empty page.
      const empty = await openApi(t, { context });
      await t.shot(empty.kp, `${dir}/api-empty`);
      await empty.page.locator(".api-welcome").getByRole("button", { name: en ? "New request" : "新建请求" }).click();
      await visible(empty.page.getByRole("treeitem", { name: en ? "Default collection" : "默认集合" }));
      await t.shot(empty.kp, `${dir}/api-first-request`);
    },
  })),
];
