// The Database tool: saved connections and their tables on the left; query tabs with a
// SQL editor above the result. A statement is classified first; a write shows its row
// estimate and runs only once confirmed; a running query can be stopped by its id.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { EditorView } from "@codemirror/view";
import { Play, Plus, Square } from "lucide-preact";
import {
  Button,
  closeOnDelete,
  Dialog,
  IconButton,
  Notice,
  readStoredSize,
  Spinner,
  Splitter,
  Switch,
  TabClose,
  toast,
  Toaster,
  writeStored,
} from "../../components";
import { t, useLanguage } from "../../i18n";
import { useStore } from "../../shell/store";
import type { ToolPageProps } from "../types";
import {
  cancelQuery,
  CANCELLED_TEXT,
  classifySql,
  deletePassword,
  errorText,
  getPassword,
  listColumns,
  listTables,
  loadConnections,
  loadHidden,
  loadHistory,
  loadTabs,
  runQuery,
  saveConnections,
  saveHidden,
  saveHistory,
  saveTabs,
  setPassword,
  writeCount,
  type Classification,
  type WriteCount,
} from "./api";
import { ConnectionDialog, draftConnection, type ConnectionDraft } from "./ConnectionDialog";
import { HistoryList } from "./HistoryList";
import {
  addHistory,
  connectionsDocument,
  databaseKey,
  displayName,
  ENGINE_NAME,
  hiddenOf,
  newConnection,
  newId,
  quoteName,
  readConnections,
  readHidden,
  readHistory,
  readTabs,
  setHidden,
  tabsDocument,
  targetOf,
  type Connection,
  type Hidden,
  type HistoryEntry,
  type QueryTab,
  type RunState,
} from "./model";
import { Saver } from "./persist";
import type { ColumnLayouts } from "./ResultGrid";
import { ResultView } from "./ResultView";
import { Sidebar, type ColumnsState, type TablesState } from "./Sidebar";
import { runText, SqlEditor, sqlEditorHeight } from "./SqlEditor";
import { nativeText } from "./texts";
import "./database.css";
import { ToolLoading, ToolTitle } from "../ToolFrame";


type Load = { kind: "loading" } | { kind: "failed"; error: string } | { kind: "ready" };

interface PasswordAsk {
  conn: Connection;
  resolve: (pw: string | null) => void;
}

// The editor starts six whole lines high (its area has a border below); the height the
// user gives it is kept.
const EDITOR_KEY = "kavo.database.editorHeight";
const EDITOR_START = sqlEditorHeight(6, 1);
const EDITOR_MIN = sqlEditorHeight(2, 1);
const RESULT_MIN = 140;

const tabTitle = (n: number) => t("查询 {0}", n);
// A tab keeps the name it was given, in the language of that moment; a numbered name
// the page made itself follows the current language.
const GENERATED_TITLE = /^(?:查询|Query) (\d+)$/;
const shownTitle = (title: string) => {
  const m = GENERATED_TITLE.exec(title);
  return m ? tabTitle(Number(m[1])) : title;
};

export default function DatabasePage({ tool, actions }: ToolPageProps) {
  useLanguage();
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [conns, setConns] = useState<Connection[]>([]);
  const [hidden, setHiddenState] = useState<Hidden>({});
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [tabs, setTabs] = useState<QueryTab[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [runs, setRuns] = useState<Record<string, RunState>>({});
  const [tables, setTables] = useState<Record<string, TablesState>>({});
  const [columns, setColumns] = useState<Record<string, Record<string, ColumnsState>>>({});
  const [draft, setDraft] = useState<{ d: ConnectionDraft; isNew: boolean; busy: boolean; error: string | null } | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<Connection | null>(null);
  const [ask, setAsk] = useState<PasswordAsk | null>(null);
  const [panel, setPanel] = useState<"result" | "history">("result");
  const [editorHeight, setEditorHeight] = useState(() => readStoredSize(EDITOR_KEY, EDITOR_START, EDITOR_MIN, 4000));
  const editorArea = useRef<HTMLDivElement>(null);
  const mainArea = useRef<HTMLElement>(null);
  // The editor may grow until the result keeps its least height.
  const editorMax = () => {
    const main = mainArea.current?.getBoundingClientRect();
    const area = editorArea.current?.getBoundingClientRect();
    return main && area ? main.bottom - area.top - RESULT_MIN : EDITOR_START;
  };
  const passwords = useRef(new Map<string, string>());
  const columnLayouts = useRef<ColumnLayouts>(new Map());
  const editor = useRef<EditorView | null>(null);

  const savers = useMemo(
    () => ({
      tabs: new Saver<unknown>(saveTabs),
      history: new Saver<unknown>(saveHistory, 100),
      hidden: new Saver<unknown>(saveHidden, 100),
    }),
    [],
  );
  const tabsSave = useStore(savers.tabs.state);
  const historySave = useStore(savers.history.state);
  const hiddenSave = useStore(savers.hidden.state);

  const open = async () => {
    setLoad({ kind: "loading" });
    try {
      const [c, tb, h, hi] = await Promise.all([loadConnections(), loadTabs(), loadHidden(), loadHistory()]);
      const list = readConnections(c);
      setConns(list);
      const read = readTabs(tb);
      let initial = read.tabs;
      if (!initial.length) initial = [{ id: newId(), title: tabTitle(1), connectionId: list[0]?.id ?? null, sql: "" }];
      setTabs(initial);
      setActive(read.active ?? initial[0]!.id);
      setHiddenState(readHidden(h));
      setHistory(readHistory(hi));
      setLoad({ kind: "ready" });
    } catch (e) {
      setLoad({ kind: "failed", error: nativeText(errorText(e)) });
    }
  };
  useEffect(() => {
    void open();
    const flush = () => void savers.tabs.flush();
    window.addEventListener("pagehide", flush);
    return () => window.removeEventListener("pagehide", flush);
  }, []);

  const tab = tabs.find((x) => x.id === active) ?? null;
  const conn = conns.find((c) => c.id === tab?.connectionId) ?? null;
  const run: RunState = (tab && runs[tab.id]) || { kind: "idle" };
  const tablesNow: TablesState = conn ? tables[conn.id] ?? { kind: "none" } : { kind: "none" };
  const connColumns = conn ? columns[conn.id] : undefined;
  // What the editor completes: the tables, with the columns of those opened in the list.
  const schema = useMemo(() => {
    const out: Record<string, string[]> = {};
    if (tablesNow.kind !== "ready") return out;
    for (const name of tablesNow.tables) {
      const cols = connColumns?.[name];
      out[name] = cols?.kind === "ready" ? cols.columns.map((c) => c.name) : [];
    }
    return out;
  }, [tablesNow.kind === "ready" ? tablesNow.tables : null, connColumns]);

  // ---- Files

  const commitTabs = (next: QueryTab[], nextActive = active) => {
    setTabs(next);
    savers.tabs.schedule(tabsDocument(next, nextActive));
  };
  const changeActive = (id: string) => {
    setActive(id);
    savers.tabs.schedule(tabsDocument(tabs, id));
  };
  const commitHidden = (next: Hidden) => {
    setHiddenState(next);
    savers.hidden.schedule(next);
  };
  const recordHistory = (entry: HistoryEntry) => {
    setHistory((list) => {
      const next = addHistory(list, entry);
      savers.history.schedule(next);
      return next;
    });
  };

  // ---- Passwords: memory first, then the keychain, then the user.

  const passwordFor = async (c: Connection): Promise<string | null> => {
    if (c.engine === "sqlite") return "";
    const known = passwords.current.get(c.id);
    if (known !== undefined) return known;
    if (c.remember_password) {
      const stored = await getPassword(c.id);
      if (stored !== null) {
        passwords.current.set(c.id, stored);
        return stored;
      }
    }
    return new Promise((resolve) => setAsk({ conn: c, resolve }));
  };

  // ---- Tables and columns

  const loadTablesFor = async (c: Connection) => {
    setTables((m) => ({ ...m, [c.id]: { kind: "loading" } }));
    setColumns((m) => ({ ...m, [c.id]: {} }));
    try {
      const pw = await passwordFor(c);
      if (pw === null) {
        setTables((m) => ({ ...m, [c.id]: { kind: "none" } }));
        return;
      }
      const list = await listTables(targetOf(c, pw));
      setTables((m) => ({ ...m, [c.id]: { kind: "ready", tables: list } }));
    } catch (e) {
      setTables((m) => ({ ...m, [c.id]: { kind: "failed", error: nativeText(errorText(e)) } }));
    }
  };
  useEffect(() => {
    if (load.kind === "ready" && conn && !tables[conn.id]) void loadTablesFor(conn);
  }, [load.kind, conn?.id]);

  const toggleTable = async (name: string) => {
    if (!conn) return;
    const c = conn;
    if (columns[c.id]?.[name]) {
      setColumns((m) => {
        const inner = { ...(m[c.id] ?? {}) };
        delete inner[name];
        return { ...m, [c.id]: inner };
      });
      return;
    }
    const put = (s: ColumnsState) => setColumns((m) => ({ ...m, [c.id]: { ...(m[c.id] ?? {}), [name]: s } }));
    put({ kind: "loading" });
    try {
      const pw = await passwordFor(c);
      if (pw === null) return put({ kind: "failed", error: t("没有密码，无法读取字段") });
      put({ kind: "ready", columns: await listColumns(targetOf(c, pw), name) });
    } catch (e) {
      put({ kind: "failed", error: nativeText(errorText(e)) });
    }
  };

  // ---- Tabs

  const newTab = (connectionId = conn?.id ?? conns[0]?.id ?? null, sql = "") => {
    const used = new Set(tabs.map((x) => shownTitle(x.title)));
    let n = tabs.length + 1;
    while (used.has(tabTitle(n))) n++;
    const created: QueryTab = { id: newId(), title: tabTitle(n), connectionId, sql };
    const next = [...tabs, created];
    setActive(created.id);
    commitTabs(next, created.id);
    return created;
  };
  const closeTab = (id: string) => {
    const r = runs[id];
    if (r?.kind === "running") void cancelQuery(r.requestId);
    const index = tabs.findIndex((x) => x.id === id);
    let rest = tabs.filter((x) => x.id !== id);
    if (!rest.length) rest = [{ id: newId(), title: tabTitle(1), connectionId: conn?.id ?? null, sql: "" }];
    const nextActive = active === id ? rest[Math.min(index, rest.length - 1)]!.id : active;
    setActive(nextActive);
    commitTabs(rest, nextActive);
  };
  const patchTab = (id: string, patch: Partial<QueryTab>) => {
    setTabs((list) => {
      const next = list.map((x) => (x.id === id ? { ...x, ...patch } : x));
      savers.tabs.schedule(tabsDocument(next, active));
      return next;
    });
  };
  const selectConnection = (id: string) => {
    if (!tab) newTab(id);
    else if (tab.connectionId !== id) {
      if (runs[tab.id]?.kind === "running") newTab(id);
      else patchTab(tab.id, { connectionId: id });
    }
  };

  // ---- Running: classify; a write shows its estimate and waits; then run with an id.

  const setRun = (tabId: string, state: RunState) => setRuns((r) => ({ ...r, [tabId]: state }));

  const execute = async (tabId: string, c: Connection, sql: string, confirmed: boolean, pw: string) => {
    const requestId = newId();
    const since = Date.now();
    const write = confirmed;
    setRun(tabId, { kind: "running", sql, requestId, since, stopping: false, write });
    setPanel("result");
    const entry = { id: requestId, connectionId: c.id, sql, at: new Date().toISOString() };
    try {
      const result = await runQuery(targetOf(c, pw), sql, confirmed, requestId);
      const ms = Date.now() - since;
      setRun(tabId, { kind: "done", sql, result, ms, write });
      recordHistory({ ...entry, ok: true, duration_ms: ms, rows: write ? null : result.rows.length, affected_rows: result.affected_rows, error: null });
    } catch (e) {
      const text = errorText(e);
      const ms = Date.now() - since;
      if (text === CANCELLED_TEXT) setRun(tabId, { kind: "cancelled", sql, ms });
      else setRun(tabId, { kind: "failed", sql, error: nativeText(text), raw: text, refused: false });
      recordHistory({ ...entry, ok: false, duration_ms: ms, rows: null, affected_rows: null, error: text });
    }
  };

  const start = async (sqlText: string, target?: { tab: QueryTab; conn: Connection }) => {
    const tb = target?.tab ?? tab;
    const c = target?.conn ?? conn;
    if (!tb) return;
    const busy = runs[tb.id];
    if (busy && (busy.kind === "running" || busy.kind === "checking" || busy.kind === "confirm")) return;
    const sql = sqlText.trim();
    setPanel("result");
    if (!c) {
      setRun(tb.id, { kind: "failed", sql, error: t("先为这个标签页选择一个连接"), refused: false });
      return;
    }
    setRun(tb.id, { kind: "checking", sql });
    let cls: Classification;
    try {
      cls = await classifySql(c.engine, sql);
    } catch (e) {
      setRun(tb.id, { kind: "failed", sql, error: nativeText(errorText(e)), refused: true });
      return;
    }
    if (cls.kind === "refused") {
      setRun(tb.id, { kind: "failed", sql, error: nativeText(cls.reason ?? ""), refused: true });
      return;
    }
    let pw: string | null;
    try {
      pw = await passwordFor(c);
    } catch (e) {
      setRun(tb.id, { kind: "failed", sql, error: nativeText(errorText(e)), refused: false });
      return;
    }
    if (pw === null) {
      setRun(tb.id, { kind: "idle" });
      return;
    }
    if (cls.kind === "write") {
      let estimate: WriteCount | { error: string };
      try {
        estimate = await writeCount(targetOf(c, pw), sql);
      } catch (e) {
        estimate = { error: nativeText(errorText(e)) };
      }
      setRun(tb.id, { kind: "confirm", sql, cls, estimate });
      return;
    }
    await execute(tb.id, c, sql, false, pw);
  };

  const confirmWrite = async () => {
    if (!tab || !conn || run.kind !== "confirm") return;
    const pw = await passwordFor(conn);
    if (pw === null) return setRun(tab.id, { kind: "idle" });
    await execute(tab.id, conn, run.sql, true, pw);
  };

  const stop = () => {
    if (!tab || run.kind !== "running" || run.stopping) return;
    const tabId = tab.id;
    const { requestId } = run;
    setRun(tabId, { ...run, stopping: true });
    cancelQuery(requestId).catch((e) => {
      setRuns((r) => {
        const now = r[tabId];
        if (now?.kind !== "running" || now.requestId !== requestId) return r;
        return { ...r, [tabId]: { ...now, stopping: false } };
      });
      toast(t("无法停止查询：{0}", nativeText(errorText(e))), "danger");
    });
  };

  const runFromEditor = () => {
    const v = editor.current;
    void start(v ? runText(v) : tab?.sql ?? "");
  };

  const rerun = (h: HistoryEntry) => {
    const c = conns.find((x) => x.id === h.connectionId);
    if (!c || !tab) return;
    if (tab.connectionId !== c.id) patchTab(tab.id, { connectionId: c.id });
    void start(h.sql, { tab: { ...tab, connectionId: c.id }, conn: c });
  };
  const toEditor = (h: HistoryEntry) => {
    if (!tab) return;
    const sep = tab.sql.trim() ? (tab.sql.endsWith("\n") ? "\n" : "\n\n") : "";
    patchTab(tab.id, { sql: tab.sql + sep + h.sql, connectionId: conns.some((c) => c.id === h.connectionId) ? h.connectionId : tab.connectionId });
    editor.current?.focus();
  };

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if (e.defaultPrevented || draft || ask || run.kind === "confirm") return;
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.key === "Enter") {
      e.preventDefault();
      runFromEditor();
    } else if (e.key === "Escape" && run.kind === "running") {
      e.preventDefault();
      stop();
    } else if (mod && e.altKey && (e.key === "n" || e.key === "N")) {
      e.preventDefault();
      newTab();
    }
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  // ---- Connections

  const editConnection = async (id: string | null) => {
    const c = id ? conns.find((x) => x.id === id) : null;
    const base = c ?? newConnection();
    let stored = false;
    if (c && c.engine !== "sqlite" && c.remember_password) {
      try {
        stored = (await getPassword(c.id)) !== null;
      } catch {
        stored = false;
      }
    }
    setDraft({
      d: {
        conn: structuredClone(base),
        port: base.port !== null ? String(base.port) : "",
        timeout: base.connect_timeout_ms !== null ? String(Math.round(base.connect_timeout_ms / 1000)) : "",
        password: c ? passwords.current.get(c.id) ?? "" : "",
        stored,
      },
      isNew: !c,
      busy: false,
      error: null,
    });
  };

  const saveConnection = async () => {
    if (!draft) return;
    const c = draftConnection(draft.d);
    setDraft({ ...draft, busy: true, error: null });
    try {
      if (c.engine !== "sqlite") {
        if (c.remember_password) {
          if (draft.d.password || !draft.d.stored) await setPassword(c.id, draft.d.password);
        } else {
          await deletePassword(c.id);
        }
        if (draft.d.password || !c.remember_password) passwords.current.set(c.id, draft.d.password);
      }
      const next = draft.isNew ? [...conns, c] : conns.map((x) => (x.id === c.id ? c : x));
      await saveConnections(connectionsDocument(next));
      const old = conns.find((x) => x.id === c.id);
      setConns(next);
      setDraft(null);
      if (draft.isNew) selectConnection(c.id);
      // A changed address or file means other tables.
      if (!old || JSON.stringify(targetOf(old, "")) !== JSON.stringify(targetOf(c, "")) || draft.d.password) void loadTablesFor(c);
    } catch (e) {
      setDraft((d) => d && { ...d, busy: false, error: nativeText(errorText(e)) });
    }
  };

  const removeConnection = async (c: Connection) => {
    const next = conns.filter((x) => x.id !== c.id);
    try {
      await saveConnections(connectionsDocument(next));
      if (c.engine !== "sqlite") await deletePassword(c.id).catch(() => {});
    } catch (e) {
      setDraft((d) => d && { ...d, error: nativeText(errorText(e)) });
      return;
    }
    passwords.current.delete(c.id);
    setConns(next);
    setDraft(null);
    if (hidden[c.id]) {
      const h = { ...hidden };
      delete h[c.id];
      commitHidden(h);
    }
    commitTabs(tabs.map((x) => (x.connectionId === c.id ? { ...x, connectionId: null } : x)));
  };

  const hideTable = (name: string, hide: boolean) => {
    if (conn) commitHidden(setHidden(hidden, conn, name, hide));
  };
  const queryTable = (name: string) => {
    if (!conn) return;
    const sql = `SELECT * FROM ${quoteName(conn.engine, name)} LIMIT 100;`;
    const created = tab && !tab.sql.trim() ? tab : newTab(conn.id, sql);
    if (created === tab) patchTab(tab.id, { sql });
    void start(sql, { tab: created, conn });
  };

  // ---- Rendering

  const toolbar = (
    <header class="tool-toolbar">
      <ToolTitle tool={tool} />
      <div class="tool-toolbar-actions">{actions}</div>
    </header>
  );

  if (load.kind !== "ready") {
    return (
      <div class="tool-page db-page">
        {toolbar}
        <ToolLoading reading={t("正在读取数据库工具的文件…")} failure={load.kind === "failed" ? load.error : null} onRetry={() => void open()} />
      </div>
    );
  }

  const saveProblem = [tabsSave, historySave, hiddenSave].find((s) => s.kind === "failed") as { kind: "failed"; error: string } | undefined;
  const busy = run.kind === "running" || run.kind === "checking";
  const groups = [...new Set(conns.map((c) => c.group.trim()).filter(Boolean))].sort();

  return (
    <div class="tool-page db-page">
      {toolbar}
      <div class="db-body">
        <Sidebar
          connections={conns}
          selected={conn?.id ?? null}
          onSelect={selectConnection}
          onEdit={(id) => void editConnection(id)}
          onNew={() => void editConnection(null)}
          tables={tablesNow}
          hidden={conn ? hiddenOf(hidden, conn) : []}
          columns={conn ? columns[conn.id] ?? {} : {}}
          onRefresh={() => conn && void loadTablesFor(conn)}
          onToggleTable={(n) => void toggleTable(n)}
          onHide={hideTable}
          onQueryTable={queryTable}
        />
        <main class="db-main" ref={mainArea}>
          <div class="db-tabs">
            <div class="db-tab-list" role="tablist" aria-label={t("查询标签页")}>
            {tabs.map((x) => {
              const c = conns.find((k) => k.id === x.connectionId);
              const r = runs[x.id];
              return (
                <div class={`db-tab${x.id === active ? " is-active" : ""}`} key={x.id}>
                  <button
                    type="button"
                    role="tab"
                    aria-selected={x.id === active}
                    class="db-tab-main"
                    onClick={() => changeActive(x.id)}
                    onAuxClick={(e) => e.button === 1 && closeTab(x.id)}
                    {...closeOnDelete(() => closeTab(x.id))}
                  >
                    <span class={`db-dot db-color-${c?.color ?? "none"}`} aria-hidden="true" />
                    <span class="db-tab-name">{shownTitle(x.title)}</span>
                    {r?.kind === "running" && <Spinner size={11} />}
                  </button>
                  <TabClose title={t("关闭 {0}", shownTitle(x.title))} onClose={() => closeTab(x.id)} />
                </div>
              );
            })}
            </div>
            <IconButton size="sm" label={t("新建查询标签页")} title={t("新建查询标签页") + " (Ctrl+Alt+N)"} icon={<Plus size={14} />} onClick={() => newTab()} />
          </div>
          {tab && (
            <>
              <div class={`db-editor-bar db-color-${conn?.color ?? "none"}`}>
                <select
                  class="db-select"
                  aria-label={t("这个标签页的连接")}
                  value={tab.connectionId ?? ""}
                  disabled={busy}
                  onChange={(e) => {
                    const id = (e.target as HTMLSelectElement).value;
                    if (id) selectConnection(id);
                  }}
                >
                  {!conn && <option value="">{t("选择连接…")}</option>}
                  {conns.map((c) => (
                    <option key={c.id} value={c.id}>
                      {displayName(c)} · {ENGINE_NAME[c.engine]}
                    </option>
                  ))}
                </select>
                {conn && <span class="db-bar-note mono">{conn.engine === "sqlite" ? conn.path : databaseKey(conn) || t("默认数据库")}</span>}
                <span class="db-spacer" />
                <span class="db-bar-hint muted">{t("Ctrl+Enter 运行光标所在语句或选中部分")}</span>
                {run.kind === "running" ? (
                  <Button variant="danger" size="sm" icon={<Square size={13} />} loading={run.stopping} onClick={stop} title="Esc">
                    {t("停止")}
                  </Button>
                ) : (
                  <Button variant="primary" size="sm" icon={<Play size={13} />} loading={run.kind === "checking"} onClick={runFromEditor} title="Ctrl+Enter">
                    {t("运行")}
                  </Button>
                )}
              </div>
              <div class="db-editor-area" ref={editorArea} style={{ height: `${editorHeight}px` }}>
                <SqlEditor
                  key={tab.id}
                  value={tab.sql}
                  onChange={(sql) => patchTab(tab.id, { sql })}
                  engine={conn?.engine ?? "postgres"}
                  schema={schema}
                  label={t("SQL 编辑器")}
                  onRun={(sql) => void start(sql)}
                  viewRef={editor}
                />
              </div>
              <Splitter
                orientation="horizontal"
                class="db-split"
                label={t("调整编辑器高度")}
                value={editorHeight}
                min={EDITOR_MIN}
                max={editorMax}
                initial={EDITOR_START}
                onChange={(h, done) => {
                  setEditorHeight(h);
                  if (done) writeStored(EDITOR_KEY, String(h));
                }}
              />
              <section class="db-results" aria-label={t("结果")}>
                <div class="db-results-head">
                  <div class="db-panel-switch" role="tablist" aria-label={t("结果和历史")}>
                    <button type="button" role="tab" aria-selected={panel === "result"} class={panel === "result" ? "is-on" : ""} onClick={() => setPanel("result")}>
                      {t("结果")}
                    </button>
                    <button type="button" role="tab" aria-selected={panel === "history"} class={panel === "history" ? "is-on" : ""} onClick={() => setPanel("history")}>
                      {t("历史")}
                      {history.length > 0 && <span class="db-count">{history.length}</span>}
                    </button>
                  </div>
                  {saveProblem && <span class="db-save-problem" role="alert">{t("保存失败：{0}", nativeText(saveProblem.error))}</span>}
                </div>
                {panel === "result" ? (
                  <ResultView run={run} onStop={stop} layouts={columnLayouts.current} />
                ) : (
                  <HistoryList entries={history} connections={conns} onRerun={rerun} onEdit={toEditor} onClear={() => { setHistory([]); savers.history.schedule([]); }} />
                )}
              </section>
            </>
          )}
        </main>
      </div>

      <ConnectionDialog
        draft={draft?.d ?? null}
        isNew={draft?.isNew ?? false}
        groups={groups}
        busy={draft?.busy ?? false}
        error={draft?.error ?? null}
        onChange={(change) => setDraft((x) => x && { ...x, d: change(x.d) })}
        onSave={() => void saveConnection()}
        onDelete={() => draft && setConfirmDelete(draftConnection(draft.d))}
        onClose={() => setDraft(null)}
      />

      <Dialog
        open={confirmDelete !== null}
        size="sm"
        title={t("删除连接“{0}”？", confirmDelete ? displayName(confirmDelete) : "")}
        onClose={() => setConfirmDelete(null)}
        footer={
          <>
            <Button onClick={() => setConfirmDelete(null)}>{t("取消")}</Button>
            <Button
              variant="danger"
              onClick={() => {
                const c = confirmDelete;
                setConfirmDelete(null);
                if (c) void removeConnection(c);
              }}
            >
              {t("删除")}
            </Button>
          </>
        }
      >
        <p>{t("连接设置、钥匙串里的密码和隐藏表清单会一起删除；查询历史保留。")}</p>
      </Dialog>

      <ConfirmWrite run={run} conn={conn} onCancel={() => tab && setRun(tab.id, { kind: "idle" })} onConfirm={() => void confirmWrite()} />
      <PasswordDialog ask={ask} onDone={(pw, remember) => {
        if (!ask) return;
        const a = ask;
        setAsk(null);
        if (pw !== null) {
          passwords.current.set(a.conn.id, pw);
          if (remember) void setPassword(a.conn.id, pw).catch(() => {});
        }
        a.resolve(pw);
      }} />
      <Toaster />
    </div>
  );
}

function ConfirmWrite({ run, conn, onCancel, onConfirm }: { run: RunState; conn: Connection | null; onCancel: () => void; onConfirm: () => void }) {
  const open = run.kind === "confirm";
  const r = open ? run : null;
  let estimate = "";
  // The count covers the target table alone; the user should know what it leaves out.
  let scope = "";
  let tone: "warning" | "info" = "warning";
  if (r) {
    if ("error" in r.estimate) estimate = t("无法预估影响行数：{0}", r.estimate.error);
    else if (r.estimate.estimated_rows !== null) {
      estimate = t("预计影响 {0} 行", r.estimate.estimated_rows);
      scope = t("只计目标表中符合条件的行，级联删除或更新和触发器改动的行不在其中");
    } else {
      estimate = nativeText(r.estimate.note ?? "");
      tone = "info";
    }
  }
  const op = r?.cls.operation?.toUpperCase() ?? "";
  return (
    <Dialog
      open={open}
      size="md"
      title={t("确认执行写语句")}
      description={conn ? t("在 {0} 上执行", displayName(conn)) : undefined}
      onClose={onCancel}
      footer={
        <>
          <Button onClick={onCancel}>{t("取消")}</Button>
          <Button variant="danger" onClick={onConfirm}>
            {t("确认执行")}
          </Button>
        </>
      }
    >
      {r && (
        <div class="db-confirm">
          <div class="db-confirm-facts">
            {op && <span class="db-op">{op}</span>}
            {r.cls.table && <span class="mono">{r.cls.table}</span>}
          </div>
          <Notice tone={tone} class="db-estimate">
            {estimate}
            {scope && <span class="db-estimate-scope">{scope}</span>}
          </Notice>
          <pre class="db-confirm-sql code-block">{r.sql}</pre>
          <p class="muted">{t("写语句在服务器的自动提交模式下执行，确认后无法撤销。")}</p>
        </div>
      )}
    </Dialog>
  );
}

function PasswordDialog({ ask, onDone }: { ask: PasswordAsk | null; onDone: (pw: string | null, remember: boolean) => void }) {
  const [value, setValue] = useState("");
  const [remember, setRemember] = useState(false);
  useEffect(() => {
    setValue("");
    setRemember(ask?.conn.remember_password ?? false);
  }, [ask]);
  return (
    <Dialog
      open={ask !== null}
      size="sm"
      title={t("输入密码")}
      description={ask ? t("连接“{0}”没有保存的密码", displayName(ask.conn)) : undefined}
      onClose={() => onDone(null, false)}
      onSubmit={() => onDone(value, remember)}
      footer={
        <>
          <Button onClick={() => onDone(null, false)}>{t("取消")}</Button>
          <Button variant="primary" type="submit">
            {t("连接")}
          </Button>
        </>
      }
    >
      <div class="db-conn-form">
        <input class="input input-mono" type="password" aria-label={t("密码")} value={value} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
        <Switch label={t("在系统钥匙串中记住密码")} checked={remember} onChange={setRemember} />
      </div>
    </Dialog>
  );
}
