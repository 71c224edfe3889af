// The Database tool against the test PostgreSQL and MariaDB (scripts/peers/) and a
// SQLite file: a connection saved in the page, a read, a write confirmed with its row
// estimate, a long query stopped by its request id, a hidden table, and the tabs and
// history found again after the window is opened anew.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";
import { CheckFailed, check, equal, eventually, expectAccessible, hasText, hidden, visible } from "../lib/expect.mjs";
import { drag } from "../lib/pointer.mjs";

const env = process.env;

const fileOf = (kp, name) => path.join(kp.dataDir, "database", name);
const readFile = (kp, name) => (existsSync(fileOf(kp, name)) ? readFileSync(fileOf(kp, name), "utf8") : "");

const psql = (sql) =>
  execFileSync("psql", ["-h", env.KAVO_TEST_PG_HOST, "-p", env.KAVO_TEST_PG_PORT, "-U", env.KAVO_TEST_PG_USER, "-d", env.KAVO_TEST_PG_DB, "-v", "ON_ERROR_STOP=1", "-q", "-c", sql], {
    env: { ...env, PGPASSWORD: env.KAVO_TEST_PG_PASSWORD },
  });
const mariadb = (sql) =>
  execFileSync("mariadb", ["--no-defaults", "-h", env.KAVO_TEST_MYSQL_HOST, "-P", env.KAVO_TEST_MYSQL_PORT, "-u", env.KAVO_TEST_MYSQL_USER, `-p${env.KAVO_TEST_MYSQL_PASSWORD}`, env.KAVO_TEST_MYSQL_DB, "-e", sql]);
const sqlite = (file, sql) => execFileSync("sqlite3", [file, sql]);

// Two tables per engine: one with a row of every kind of value, one to hide.
const ENGINES = [
  {
    engine: "postgres",
    label: "PostgreSQL",
    ready: !!(env.KAVO_TEST_PG_HOST && env.KAVO_TEST_PG_PORT && env.KAVO_TEST_PG_PASSWORD),
    server: () => ({ host: env.KAVO_TEST_PG_HOST, port: env.KAVO_TEST_PG_PORT, user: env.KAVO_TEST_PG_USER, password: env.KAVO_TEST_PG_PASSWORD, database: env.KAVO_TEST_PG_DB }),
    setup: (t, x) =>
      psql(
        `drop table if exists ${t}, ${x}; create table ${t} (id int primary key, name text, doc jsonb, data bytea, amount numeric); ` +
          `create table ${x} (n int); insert into ${t} values (1, 'alpha', '{"k": [1, 2]}', '\\x00ff', 12.50), (2, 'beta', null, null, -3), (3, 'gamma', '[]', null, null);`,
      ),
    teardown: (t, x) => psql(`drop table if exists ${t}, ${x}`),
    query: "database_postgres_query",
    slow: "select pg_sleep(30)",
    tested: /PostgreSQL \d+.* · \d+ 张表/,
    refusal: "为保护数据库，PostgreSQL 工具目前只允许读取（SELECT、WITH、SHOW、TABLE、EXPLAIN）和增删改数据（INSERT、UPDATE、DELETE）",
  },
  {
    engine: "mysql",
    label: "MySQL",
    ready: !!(env.KAVO_TEST_MYSQL_HOST && env.KAVO_TEST_MYSQL_PORT && env.KAVO_TEST_MYSQL_PASSWORD),
    server: () => ({ host: env.KAVO_TEST_MYSQL_HOST, port: env.KAVO_TEST_MYSQL_PORT, user: env.KAVO_TEST_MYSQL_USER, password: env.KAVO_TEST_MYSQL_PASSWORD, database: env.KAVO_TEST_MYSQL_DB }),
    setup: (t, x) =>
      mariadb(
        `drop table if exists ${t}, ${x}; create table ${t} (id int primary key, name varchar(40), doc json, data varbinary(8), amount decimal(10,2)); ` +
          `create table ${x} (n int); insert into ${t} values (1, 'alpha', '{"k": [1, 2]}', x'00ff', 12.50), (2, 'beta', null, null, -3), (3, 'gamma', '[]', null, null);`,
      ),
    teardown: (t, x) => mariadb(`drop table if exists ${t}, ${x}`),
    query: "database_mysql_query",
    slow: "select sleep(30), 1",
    tested: /\d+\.\d+\.\d+.* · \d+ 张表/,
    refusal: "为保护数据库，MySQL 工具目前只允许读取（SELECT、WITH、DESCRIBE、SHOW、EXPLAIN）和增删改数据（INSERT、UPDATE、DELETE、REPLACE）",
  },
  {
    engine: "sqlite",
    label: "SQLite",
    ready: true,
    setup: (t, x, file) =>
      sqlite(
        file,
        `create table ${t} (id integer primary key, name text, doc text, data blob, amount real); create table ${x} (n int); ` +
          `insert into ${t} values (1, 'alpha', '{"k": [1, 2]}', x'00ff', 12.5), (2, 'beta', null, null, -3), (3, 'gamma', '[]', null, null);`,
      ),
    teardown: () => {},
    query: "database_query",
    // Counts without end until it is stopped.
    slow: "with recursive c(x) as (select 1 union all select x + 1 from c) select max(x) from c",
    tested: /SQLite \d+\.\d+.* · \d+ 张表/,
    refusal: "为保护本地数据，数据库工具目前只允许读取（SELECT、WITH、PRAGMA、EXPLAIN）和增删改数据（INSERT、UPDATE、DELETE、REPLACE）",
  },
];

const editor = (page) => page.getByRole("textbox", { name: "SQL 编辑器" });
const summary = (page) => page.locator(".db-result-summary");
const problem = (page) => page.locator(".db-result-pad");

// A key press that is not acknowledged fails the scenario instead of holding the suite:
// headless Chromium now and then left a press after inserted text unanswered.
function within(promise, what, ms = 20000) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer from the browser within ${ms} ms`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Replaces the editor's text and leaves the cursor at its end.
async function setSql(page, sql) {
  await editor(page).click();
  await within(page.keyboard.press("ControlOrMeta+A"), "select all");
  await within(page.keyboard.press("Delete"), "delete");
  await within(page.keyboard.insertText(sql), "insert text");
  // No Escape for a completion list here: Ctrl+Enter outranks it.
  await within(page.keyboard.press("ControlOrMeta+End"), "move to the end");
}

async function runSql(page, sql) {
  await setSql(page, sql);
  await within(page.keyboard.press("ControlOrMeta+Enter"), "run");
}

async function saveConnection(page, kp, e, name, file) {
  await page.getByRole("button", { name: "新建连接" }).first().click();
  const dialog = page.getByRole("dialog", { name: "新建数据库连接" });
  await visible(dialog);
  await dialog.getByRole("radio", { name: e.label }).click();
  await dialog.getByLabel("名称").fill(name);
  if (e.engine === "sqlite") {
    kp.answerDialog([file]);
    await dialog.getByRole("button", { name: "选择数据库文件" }).click();
    await eventually(async () => (await dialog.getByRole("textbox", { name: "数据库文件" }).inputValue()) === file, { message: "the chosen file in the form" });
    const dialogCall = kp.windowCalls.find((c) => c.command === "dialog.open_files");
    equal(dialogCall?.args?.multiple, false, "the file dialog picks one file");
  } else {
    const s = e.server();
    await dialog.getByLabel("主机", { exact: true }).fill(s.host);
    await dialog.getByLabel("端口").fill(String(s.port));
    await dialog.getByLabel("用户名").fill(s.user);
    await dialog.getByLabel("密码", { exact: true }).fill(s.password);
    await dialog.getByLabel("数据库", { exact: true }).fill(s.database);
  }
  await dialog.getByRole("button", { name: "测试连接" }).click();
  await hasText(dialog.locator(".notice-success"), e.tested);
  await dialog.getByRole("button", { name: "保存" }).click();
  await hidden(dialog);
}

const scenarios = ENGINES.filter((e) => e.ready).map((e) => ({
  name: `${e.engine}: save, read, confirm a write, stop, hide a table, reopen`,
  async run(t) {
    const suffix = Math.random().toString(36).slice(2, 8);
    const table = `kavo_page_${suffix}`;
    const extra = `kavo_extra_${suffix}`;
    const file = e.engine === "sqlite" ? path.join(t.tempDir("kavo-sqlite-"), "shop.db") : null;
    e.setup(table, extra, file);
    t.servers.push({ stop: async () => e.teardown(table, extra) });

    const dataHome = t.tempDir("kavo-data-");
    const context = await t.newContext();
    const kp = await t.openPage({ window: "tool-database", context, dataHome });
    const { page } = kp;
    await visible(page.getByText("还没有保存的连接"));
    await saveConnection(page, kp, e, `Test ${e.label}`, file);
    const stored = readFile(kp, "connections.json");
    check(stored.includes(`Test ${e.label}`), "the connection is in connections.json");
    if (e.server) check(!stored.includes(e.server().password), "no password in connections.json");

    // Tables, and the columns of one.
    const tables = page.getByRole("list", { name: "表列表" });
    await visible(tables.getByText(table, { exact: true }));
    await tables.getByRole("button", { name: table, exact: true }).click();
    const columns = page.getByRole("list", { name: `${table} 的字段` });
    await hasText(columns, "amount");
    await visible(columns.getByLabel("主键"));

    // A read: the statement under the cursor, not the one before it.
    await runSql(page, `select 42;\nselect id, name, doc, data, amount from ${table} order by id`);
    await hasText(summary(page), "3 行");
    const grid = page.getByRole("grid", { name: "查询结果" });
    const cells = grid.getByRole("row").nth(1).getByRole("gridcell");
    equal(await cells.nth(1).innerText(), "alpha");
    await hasText(cells.nth(3), "Base64 · 2 B");
    await hasText(cells.nth(3), "AP8=");
    check((await cells.nth(0).getAttribute("class")).includes("is-num"), "numbers are right-aligned");
    await hasText(grid.getByRole("row").nth(2).getByRole("gridcell").nth(2), "NULL");
    // A JSON cell opens whole, indented.
    await cells.nth(2).dblclick();
    const detail = page.getByRole("dialog", { name: "doc · 第 1 行" });
    await hasText(detail.locator("pre"), '"k": [');
    await page.keyboard.press("Escape");
    await hidden(detail);

    // A refused statement says why, where the result would be.
    await runSql(page, `drop table ${table}`);
    await hasText(problem(page), e.refusal);

    // A write: the estimate first, then the confirmed run.
    await runSql(page, `update ${table} set name = 'changed' where id <= 2`);
    const confirm = page.getByRole("dialog", { name: "确认执行写语句" });
    await hasText(confirm, "预计影响 2 行");
    await hasText(confirm, "级联删除或更新和触发器改动的行不在其中");
    await confirm.getByRole("button", { name: "确认执行" }).click();
    await hasText(summary(page), "影响 2 行");
    const write = kp.callsOf(e.query).at(-1);
    equal(write.args.confirmed, true, "the write was sent confirmed");

    // A long query shows its request id and stops on request.
    await runSql(page, e.slow);
    const running = page.locator(".db-running");
    await hasText(running, "请求 ID");
    const slowCall = kp.callsOf(e.query).at(-1);
    await hasText(running, slowCall.args.requestId);
    await page.waitForTimeout(300);
    await running.getByRole("button", { name: "停止" }).click();
    await hasText(problem(page), "查询已取消", { timeout: 10000 });
    equal(kp.callsOf("cancel_database_query").at(-1)?.args?.requestId, slowCall.args.requestId, "the cancel names the running query");

    // Hide a table: gone from the list, kept in hidden.json, back on request.
    await tables.getByRole("button", { name: `隐藏 ${extra}` }).click();
    await hidden(tables.getByText(extra, { exact: true }));
    await eventually(() => readFile(kp, "hidden.json").includes(extra), { message: "hidden.json names the table" });
    await visible(page.getByRole("button", { name: "显示隐藏的表（1）" }));

    // A second tab, then the window closes and opens again on the same data.
    await page.getByRole("button", { name: "新建查询标签页" }).click();
    await setSql(page, "select 'second tab'");
    await eventually(() => readFile(kp, "tabs.json").includes("second tab"), { message: "tabs.json has the second tab" });
    await eventually(() => readFile(kp, "history.json").includes("查询已取消"), { message: "history.json has the stopped query" });
    await kp.closeWindow();

    const again = await t.openPage({ window: "tool-database", context, dataHome });
    const p2 = again.page;
    await visible(p2.getByRole("tab", { name: "查询 2" }));
    await visible(p2.getByRole("tab", { name: "查询 1" }));
    await hasText(editor(p2), "second tab");
    await p2.getByRole("tab", { name: "查询 1" }).click();
    await hasText(editor(p2), e.slow.slice(0, 20));
    const tables2 = p2.getByRole("list", { name: "表列表" });
    await visible(tables2.getByText(table, { exact: true }));
    check((await tables2.getByText(extra, { exact: true }).count()) === 0, "the hidden table stays hidden");

    await p2.getByRole("tab", { name: /^历史/ }).click();
    const historyList = p2.getByRole("list", { name: "查询历史" });
    await hasText(historyList, "查询已取消");
    await hasText(historyList, `update ${table} set name = 'changed'`);
    const readEntry = historyList.getByRole("listitem").filter({ hasText: `select id, name, doc, data, amount from ${table}` });
    await readEntry.getByRole("button", { name: "重新运行" }).click();
    await hasText(summary(p2), "3 行");
    await hasText(p2.getByRole("grid", { name: "查询结果" }).getByRole("row").nth(1), "changed");
  },
}));

// 600 rows of wide text: only the rows in view are in the document, the last kept row
// is reached by scrolling, the cut is reported; columns fit their content and resize by
// pointer and keyboard; a cell or a row copies with Ctrl+C; the editor's height is kept.
const grid = {
  name: "sqlite: 500 wide rows stay light, column widths, copy, the editor split kept",
  async run(t) {
    const file = path.join(t.tempDir("kavo-sqlite-"), "wide.db");
    sqlite(file, "create table w (id integer, body text, note text); with recursive c(x) as (select 1 union all select x + 1 from c where x < 600) insert into w select x, printf('%.2000c', 'x'), case when x % 2 then null else 'n' || x end from c;");
    const dataHome = t.tempDir("kavo-data-");
    const context = await t.newContext();
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    const kp = await t.openPage({ window: "tool-database", context, dataHome });
    const { page } = kp;
    await visible(page.getByText("还没有保存的连接"));
    await saveConnection(page, kp, ENGINES[2], "Wide", file);

    // The editor starts a few lines high; the splitter moves by keys and by pointer.
    const split = page.getByRole("separator", { name: "调整编辑器高度" });
    const area = page.locator(".db-editor-area");
    const areaHeight = async () => Math.round((await area.boundingBox()).height);
    const start = Number(await split.getAttribute("aria-valuenow"));
    check(start >= 80 && start <= 160, `the editor starts a few lines high (${start} px)`);
    equal(await areaHeight(), start, "the editor's height is the splitter's value");
    // Eight lines of SQL: each line the editor shows at its first height is shown whole.
    const sqlEditor = editor(page);
    await sqlEditor.click();
    await page.keyboard.type(Array.from({ length: 8 }, (_, i) => `select ${i + 1};`).join("\n"));
    await page.keyboard.press("Control+Home");
    const cut = await sqlEditor.evaluate((content) => {
      // At the top, as the editor first shows a text.
      content.closest(".cm-scroller").scrollTop = 0;
      const scroller = content.closest(".cm-scroller").getBoundingClientRect();
      const lines = [...content.querySelectorAll(".cm-line")].map((l) => l.getBoundingClientRect());
      const shown = lines.filter((r) => r.top < scroller.bottom);
      return { shown: shown.length, cut: shown.filter((r) => r.bottom > scroller.bottom + 0.5).length, at: shown.map((r) => Math.round(r.top - scroller.top)).join(" ") + ` / ${Math.round(scroller.height)}` };
    });
    check(cut.shown >= 5 && cut.cut === 0, `whole lines in the editor at its first height (${cut.shown} shown, ${cut.cut} cut; line tops ${cut.at} px)`);
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Delete");
    await split.focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await eventually(async () => Number(await split.getAttribute("aria-valuenow")) === start + 48, { message: "two steps down" });
    await drag(page, split, 0, 30);
    let seen;
    await eventually(async () => (seen = Number(await split.getAttribute("aria-valuenow"))) === start + 78, { message: "dragged 30 px further" }).catch((e) => {
      throw new CheckFailed(`${e.message}; the splitter says ${seen}, ${start + 78} expected`);
    });
    const chosen = start + 78;
    await eventually(async () => (await areaHeight()) === chosen, { message: "the editor follows the drag" });
    await page.keyboard.press("End");
    const most = Number(await split.getAttribute("aria-valuemax"));
    const results = await page.locator(".db-results").boundingBox();
    check(results.height >= 139, `the result keeps its least height at the largest editor (${results.height} px)`);
    equal(Number(await split.getAttribute("aria-valuenow")), most, "End: the largest editor");
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    const kept = Number(await split.getAttribute("aria-valuenow"));

    await runSql(page, "select * from w");
    await hasText(summary(page), "500 行");
    await hasText(summary(page), "只返回了前 500 行");
    const rows = page.locator(".db-grid .db-row:not(.db-head)");
    const drawn = await rows.count();
    check(drawn > 5 && drawn < 80, `only visible rows are drawn (${drawn})`);
    await page.locator(".db-grid").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await visible(page.locator(".db-grid .db-rownum", { hasText: /^500$/ }));
    check((await rows.count()) < 80, "still few rows after scrolling");

    // Columns as wide as their content, within a bound.
    const header = (name) => page.getByRole("columnheader", { name, exact: true });
    const widthOf = async (name) => Math.round((await header(name).boundingBox()).width);
    const [idW, bodyW, noteW] = [await widthOf("id"), await widthOf("body"), await widthOf("note")];
    check(idW < 80, `a short column stays narrow (${idW} px)`);
    check(bodyW >= 300 && bodyW <= 480, `a long column stops at the bound (${bodyW} px)`);
    check(noteW < bodyW / 2, `a column of short values is narrower (${noteW} px)`);
    // Dragging the header's edge resizes the column.
    await drag(page, header("body"), -100, 0, { steps: 5, at: (b) => ({ x: b.x + b.width - 2, y: b.y + b.height / 2 }) });
    await eventually(async () => (await widthOf("body")) === bodyW - 100, { message: "dragged 100 px narrower" });

    // Keyboard: the grid takes focus, arrows move, Ctrl+Shift+Right widens the column,
    // Ctrl+C copies the cell, Ctrl+Shift+C the row.
    await page.locator(".db-grid").evaluate((el) => (el.scrollTop = 0));
    await page.locator(".db-grid").focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await hasText(page.locator(".db-grid-pos"), "第 2 行 · id");
    await page.keyboard.press("ControlOrMeta+Shift+ArrowRight");
    await eventually(async () => (await widthOf("id")) > idW, { message: "Ctrl+Shift+Right widened the column" });
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await hasText(page.locator(".db-grid-pos"), "第 2 行 · note");
    await page.keyboard.press("ControlOrMeta+C");
    await eventually(async () => (await clipboard()) === "n2", { message: "the cell on the clipboard" });
    await page.keyboard.press("ControlOrMeta+Shift+C");
    await eventually(async () => (await clipboard()) === `2\t${"x".repeat(2000)}\tn2`, { message: "the row as TSV on the clipboard" });

    // A whole row: Left from the first cell, or a click on its number; Ctrl+C copies it.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowLeft");
    await hasText(page.locator(".db-grid-pos"), "第 3 行（整行）");
    equal(await page.getByRole("row", { selected: true }).getByRole("rowheader").innerText(), "3", "the selected row");
    await page.keyboard.press("ControlOrMeta+C");
    await eventually(async () => (await clipboard()) === `3\t${"x".repeat(2000)}\t`, { message: "row 3 (a NULL as an empty field)" });
    await page.locator(".db-grid .db-rownum", { hasText: /^4$/ }).click();
    await hasText(page.locator(".db-grid-pos"), "第 4 行（整行）");
    await page.keyboard.press("ControlOrMeta+C");
    await eventually(async () => (await clipboard()) === `4\t${"x".repeat(2000)}\tn4`, { message: "row 4 on the clipboard" });
    await expectAccessible(page, "database, a whole row selected");

    // Run again: the widths the user set stay; the editor's height is there after reopening.
    const narrowed = await widthOf("body");
    await runSql(page, "select * from w");
    await hasText(summary(page), "500 行");
    await eventually(async () => (await widthOf("body")) === narrowed, { message: "the set width stays for the same columns" });
    await kp.closeWindow();
    const again = await t.openPage({ window: "tool-database", context, dataHome });
    const split2 = again.page.getByRole("separator", { name: "调整编辑器高度" });
    await visible(split2);
    equal(Number(await split2.getAttribute("aria-valuenow")), kept, "the editor's height after reopening");
    equal(Math.round((await again.page.locator(".db-editor-area").boundingBox()).height), kept, "the editor drawn at that height");
  },
};

// The engine's own words for a refused connection sit behind a summary in the page's language.
const refused = {
  name: "a refused connection test: a summary, the engine's words one click away",
  async run(t) {
    const server = createServer();
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const { port } = server.address();
    await new Promise((r) => server.close(r));
    const { page } = await t.openPage({ window: "tool-database" });
    await visible(page.getByText("还没有保存的连接"));
    await expectAccessible(page, "database, no connections");

    // Tab indents in the SQL editor; Escape then Tab moves on, as its description says.
    const sqlEditor = editor(page);
    equal(
      await sqlEditor.evaluate((el) => el.getRootNode().getElementById(el.getAttribute("aria-describedby"))?.textContent),
      "Tab 键缩进；按 Esc 再按 Tab 离开编辑器，或按 Ctrl+M 切换 Tab 键的作用",
      "the editor's description",
    );
    await sqlEditor.click();
    await page.keyboard.press("Tab");
    const inEditor = () => page.evaluate(() => document.activeElement?.classList.contains("db-editor") ?? false);
    check(await inEditor(), "Tab indents and stays in the editor");
    check((await sqlEditor.innerText()).startsWith("  ") || (await sqlEditor.innerText()).startsWith("\t"), "Tab indented the line");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    await eventually(async () => !(await inEditor()), { message: "Escape then Tab leaves the editor" });
    await page.getByRole("button", { name: "新建连接" }).first().click();
    const dialog = page.getByRole("dialog", { name: "新建数据库连接" });
    await dialog.getByRole("radio", { name: "PostgreSQL" }).click();
    await dialog.getByLabel("名称").fill("Nowhere");
    await dialog.getByLabel("主机", { exact: true }).fill("127.0.0.1");
    await dialog.getByLabel("端口").fill(String(port));
    await dialog.getByLabel("用户名").fill("kavo");
    await dialog.getByLabel("数据库", { exact: true }).fill("kavo");
    await dialog.getByRole("button", { name: "测试连接" }).click();
    const failure = dialog.locator(".notice-danger");
    await hasText(failure, "连接被拒绝：这个地址和端口上没有服务在监听");
    await expectAccessible(page, "database, the connection dialog with a failed test");
    await failure.getByText("原始信息").click();
    await hasText(failure.locator(".engine-raw-text"), "Connection refused");
  },
};

// The page in both appearances and languages, with seeded connections, tabs and history.
const shots = [
  { scheme: "light", theme: "silver", lang: "zh-CN" },
  { scheme: "dark", theme: "graphite", lang: "zh-CN" },
  { scheme: "light", theme: "silver", lang: "en-US" },
  { scheme: "dark", theme: "graphite", lang: "en-US" },
].map(({ scheme, theme, lang }) => ({
  name: `screenshots ${scheme} ${lang}`,
  async run(t) {
    const en = lang === "en-US";
    const file = path.join(t.tempDir("kavo-sqlite-"), "shop.db");
    sqlite(
      file,
      "create table orders (id integer primary key, customer text not null, total real, meta text, avatar blob, shipped_at text); " +
        "create table customers (id integer primary key, name text); create table audit_log (id integer, entry text); " +
        "with recursive c(x) as (select 1 union all select x + 1 from c where x < 120) insert into orders select x, 'customer-' || x, round(x * 13.37, 2), " +
        `case when x % 3 = 0 then '{"tags":["a","b"],"vip":' || (x % 2 = 0) || '}' end, case when x % 5 = 0 then x'89504e470d0a1a0a' end, case when x % 4 then '2026-12-1' || (x % 9) || ' 10:2' || (x % 6) || ':00' end from c;`,
    );
    const dataHome = t.tempDir("kavo-data-");
    const context = await t.newContext({ colorScheme: scheme, locale: lang, storage: { "kavo.theme": theme, "kavo.language": lang } });
    const kp = await t.openPage({
      window: "tool-database",
      context,
      dataHome,
      beforeLoad: async (kp) => {
        const { mkdirSync, writeFileSync } = await import("node:fs");
        mkdirSync(path.join(kp.dataDir, "database"), { recursive: true });
        const conn = (id, name, engine, group, color, extra) => ({ id, name, engine, group, color, host: "", port: null, user: "", database: "", path: "", ssl: null, remember_password: true, ...extra });
        writeFileSync(
          fileOf(kp, "connections.json"),
          JSON.stringify({
            version: 1,
            connections: [
              conn("c-local", en ? "Shop (local)" : "商店（本地）", "sqlite", en ? "Local" : "本地", "green", { path: file }),
              conn("c-prod", en ? "Orders (production)" : "订单库（生产）", "postgres", en ? "Production" : "生产", "red", { host: "db.internal", user: "app", database: "orders" }),
              conn("c-stage", en ? "Orders (staging)" : "订单库（预发）", "mysql", en ? "Staging" : "预发", "orange", { host: "10.0.0.12", user: "app", database: "orders" }),
              conn("c-an", en ? "Analytics" : "分析库", "postgres", en ? "Production" : "生产", "blue", { host: "analytics.internal", user: "ro", database: "events", port: 6432 }),
            ],
          }),
        );
        writeFileSync(
          fileOf(kp, "tabs.json"),
          JSON.stringify([
            { id: "t1", title: en ? "Query 1" : "查询 1", connectionId: "c-local", sql: "-- recent orders\nselect id, customer, total, meta, avatar, shipped_at\nfrom orders\norder by id;\n\nupdate orders set total = total * 1.1 where id < 10;\n", active: true },
            { id: "t2", title: en ? "Query 2" : "查询 2", connectionId: "c-prod", sql: "select now();" },
          ]),
        );
        writeFileSync(fileOf(kp, "hidden.json"), JSON.stringify({ "c-local": { [file]: ["audit_log"] } }));
        writeFileSync(
          fileOf(kp, "history.json"),
          JSON.stringify([
            { id: "h1", connectionId: "c-local", sql: "select count(*) from orders", at: new Date().toISOString(), ok: true, duration_ms: 3, rows: 1, affected_rows: null, error: null },
            { id: "h2", connectionId: "c-prod", sql: "select pg_sleep(30)", at: new Date().toISOString(), ok: false, duration_ms: 2100, rows: null, affected_rows: null, error: "查询已取消" },
            { id: "h3", connectionId: "c-local", sql: "delete from orders where id = 7", at: new Date().toISOString(), ok: true, duration_ms: 5, rows: null, affected_rows: 1, error: null },
          ]),
        );
      },
    });
    const { page } = kp;
    const dir = `${scheme}-${lang}`;
    const x = en
      ? { editor: "SQL editor", result: "Query result", confirm: "Confirm the write", cancel: "Cancel", edit: "Edit Orders (production)", history: /^History/, dialog: "Edit connection", tls: "Encrypt the connection with TLS" }
      : { editor: "SQL 编辑器", result: "查询结果", confirm: "确认执行写语句", cancel: "取消", edit: "编辑 订单库（生产）", history: /^历史/, dialog: "编辑连接", tls: "使用 TLS 加密连接" };
    await visible(page.getByRole("textbox", { name: x.editor }));
    await visible(page.getByText("customers", { exact: true }));
    await t.shot(kp, `${dir}/database-start`);
    await page.getByRole("textbox", { name: x.editor }).click();
    await page.keyboard.press("ControlOrMeta+Home");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ControlOrMeta+Enter");
    await visible(page.getByRole("grid", { name: x.result }));
    await page.locator(".db-grid .db-cell").nth(6).click();
    await t.shot(kp, `${dir}/database-result`);
    await page.locator(".db-grid .db-rownum", { hasText: /^4$/ }).click();
    await page.getByRole("separator", { name: en ? "Resize the editor" : "调整编辑器高度" }).focus();
    await t.shot(kp, `${dir}/database-row-and-splitter`);
    await page.locator(".db-grid .db-row").nth(3).locator(".db-cell").nth(3).dblclick();
    await visible(page.getByRole("dialog"));
    await t.shot(kp, `${dir}/database-cell`);
    await page.keyboard.press("Escape");
    await page.getByRole("textbox", { name: x.editor }).click();
    await page.keyboard.press("ControlOrMeta+End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ControlOrMeta+Enter");
    await visible(page.getByRole("dialog", { name: x.confirm }));
    await t.shot(kp, `${dir}/database-confirm`);
    await page.getByRole("dialog", { name: x.confirm }).getByRole("button", { name: x.cancel }).click();
    await page.getByRole("tab", { name: x.history }).click();
    await t.shot(kp, `${dir}/database-history`);
    await page.getByRole("button", { name: x.edit }).click();
    const dialog = page.getByRole("dialog", { name: x.dialog });
    await visible(dialog);
    await dialog.getByRole("switch", { name: x.tls }).click();
    await t.shot(kp, `${dir}/database-editor`);
  },
}));

for (const e of ENGINES.filter((e) => !e.ready)) console.log(`database ${e.engine} scenario skipped: its test server is not running (KAVO_TEST_* unset)`);
export default [...scenarios, grid, refused, ...shots];
