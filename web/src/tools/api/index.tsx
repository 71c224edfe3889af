// The API tool: the collections tree on the left, open requests as tabs, the request
// editor above the response. The workspace saves itself a short pause after each change;
// a tab's edits become part of it when the tab is saved (Ctrl+S).
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { FilePlus, FolderPlus, Save, Send, Settings2, Square, X } from "lucide-preact";
import { Button, closeOnDelete, Dialog, EditorTabKeysItem, IconButton, Notice, Spinner, TabClose, Toaster } from "../../components";
import { t, useLanguage } from "../../i18n";
import { useStore } from "../../shell/store";
import type { ToolPageProps } from "../types";
import { cancelApiRequest, CANCELLED_TEXT, errorText, sendApiRequest } from "./api";
import { buildInput, unknownVariables } from "./build";
import { EnvironmentsDialog } from "./EnvironmentsDialog";
import {
  addCollection,
  addItem,
  addRequestNear,
  allRequests,
  duplicateNode,
  emptyWorkspace,
  locate,
  moveNode,
  newId,
  newRequestSetup,
  removeNode,
  renameNode,
  requestsUnder,
  updateRequest,
  type NodeKind,
  type RequestItem,
  type RequestSetup,
  type Workspace,
} from "./model";
import { nativeText } from "./native-text";
import { WorkspaceSaver } from "./persist";
import { RequestEditor } from "./RequestEditor";
import { ResponseView, type RunState } from "./ResponseView";
import { Sidebar, type TreeAction } from "./Sidebar";
import { variableMap } from "./url";
import "./api.css";
import { ToolLoading, ToolTitle } from "../ToolFrame";

interface Tab {
  id: string; // the request's id
  draft: RequestSetup;
  dirty: boolean;
}

type Load = { kind: "loading" } | { kind: "failed"; error: string } | { kind: "ready" };

export default function ApiPage({ tool, actions }: ToolPageProps) {
  useLanguage();
  const saver = useMemo(() => new WorkspaceSaver(), []);
  const saveState = useStore(saver.state);
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [ws, setWs] = useState<Workspace>(emptyWorkspace);
  const [tabs, setTabs] = useState<Tab[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [runs, setRuns] = useState<Record<string, RunState>>({});
  const [renaming, setRenaming] = useState<string | null>(null);
  const [envOpen, setEnvOpen] = useState(false);
  const [secretError, setSecretError] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<{ id: string; kind: NodeKind; name: string; count: number } | null>(null);
  const [confirmClose, setConfirmClose] = useState<Tab | null>(null);
  const wsRef = useRef(ws);
  wsRef.current = ws;
  // A request made with "New request" opens with the focus in its URL field.
  const focusUrlOf = useRef<string | null>(null);
  useEffect(() => {
    focusUrlOf.current = null;
  });

  const open = async () => {
    setLoad({ kind: "loading" });
    try {
      const loaded = await saver.load();
      setWs(loaded.ws);
      setSecretError(loaded.secretError);
      setLoad({ kind: "ready" });
    } catch (e) {
      setLoad({ kind: "failed", error: errorText(e) });
    }
  };
  useEffect(() => {
    void open();
  }, []);

  const commit = (next: Workspace) => {
    setWs(next);
    wsRef.current = next;
    saver.schedule(next);
  };

  const env = ws.environments.find((e) => e.id === ws.activeEnvironmentId);
  const vars = useMemo(() => variableMap(env?.variables), [env]);
  const tab = tabs.find((x) => x.id === active) ?? null;
  const run: RunState = (tab && runs[tab.id]) || { kind: "idle" };
  const item = tab ? (locate(ws, tab.id)?.node as RequestItem | undefined) : undefined;

  // ---- Tabs

  const openRequest = (id: string) => {
    const found = locate(wsRef.current, id);
    if (!found || found.kind !== "request") return;
    setTabs((list) => (list.some((x) => x.id === id) ? list : [...list, { id, draft: structuredClone((found.node as RequestItem).request), dirty: false }]));
    setActive(id);
  };
  const closeTab = (id: string, force = false) => {
    const target = tabs.find((x) => x.id === id);
    if (!target) return;
    if (target.dirty && !force) {
      setConfirmClose(target);
      return;
    }
    const running = runs[id];
    if (running?.kind === "sending") void cancelApiRequest(running.requestId);
    const index = tabs.indexOf(target);
    const rest = tabs.filter((x) => x.id !== id);
    setTabs(rest);
    if (active === id) setActive(rest[Math.min(index, rest.length - 1)]?.id ?? null);
  };
  const editDraft = (draft: RequestSetup) => {
    setTabs((list) => list.map((x) => (x.id === active ? { ...x, draft, dirty: true } : x)));
  };
  const saveTab = (id: string | null = active) => {
    const target = tabs.find((x) => x.id === id);
    if (!target) return;
    commit(updateRequest(wsRef.current, target.id, target.draft));
    setTabs((list) => list.map((x) => (x.id === target.id ? { ...x, dirty: false } : x)));
  };

  // ---- Send and cancel: a fresh id per send, one request at a time per tab.

  const send = async () => {
    if (!tab || runs[tab.id]?.kind === "sending") return;
    const requestId = newId();
    const tabId = tab.id;
    const input = buildInput(tab.draft, vars);
    setRuns((r) => ({ ...r, [tabId]: { kind: "sending", requestId, since: Date.now() } }));
    let next: RunState;
    try {
      next = { kind: "done", response: await sendApiRequest(input, requestId) };
    } catch (e) {
      const text = errorText(e);
      next = text === CANCELLED_TEXT ? { kind: "cancelled" } : { kind: "failed", error: text };
    }
    setRuns((r) => {
      const now = r[tabId];
      return now?.kind === "sending" && now.requestId === requestId ? { ...r, [tabId]: next } : r;
    });
  };
  const cancel = () => {
    if (run.kind === "sending") void cancelApiRequest(run.requestId);
  };

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (!mod || envOpen) return;
    if (e.altKey && (e.key === "n" || e.key === "N")) {
      e.preventDefault();
      // Not before the workspace is read (its save would replace the file), nor behind a dialog.
      if (load.kind === "ready" && !confirmDelete && !confirmClose) newRequest();
    } else if (e.key === "Enter") {
      e.preventDefault();
      run.kind === "sending" ? cancel() : void send();
    } else if (e.key === "s" || e.key === "S") {
      e.preventDefault();
      saveTab();
    }
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  // ---- Tree

  // A request without choosing a place first: beside the open one, else in the first
  // collection, else in a collection made for it.
  const newRequest = () => {
    const created: RequestItem = { kind: "request", id: newId(), name: t("新请求"), request: newRequestSetup() };
    commit(addRequestNear(wsRef.current, active, created, t("默认集合")));
    focusUrlOf.current = created.id;
    openRequest(created.id);
  };
  const newCollection = () => {
    const [next, c] = addCollection(wsRef.current, t("新集合"));
    commit(next);
    setRenaming(c.id);
  };
  const onAction = (id: string, kind: NodeKind, action: TreeAction) => {
    const current = wsRef.current;
    const found = locate(current, id);
    if (!found) return;
    switch (action) {
      case "new-request": {
        const created: RequestItem = { kind: "request", id: newId(), name: t("新请求"), request: newRequestSetup() };
        commit(addItem(current, id, created));
        openRequest(created.id);
        setRenaming(created.id);
        break;
      }
      case "new-folder": {
        const folderId = newId();
        commit(addItem(current, id, { kind: "folder", id: folderId, name: t("新文件夹"), items: [] }));
        setRenaming(folderId);
        break;
      }
      case "rename":
        setRenaming(id);
        break;
      case "duplicate": {
        const [next] = duplicateNode(current, id, t("{0} 副本", found.node.name));
        commit(next);
        break;
      }
      case "up":
      case "down":
        commit(moveNode(current, id, action === "up" ? -1 : 1));
        break;
      case "delete":
        setConfirmDelete({ id, kind, name: found.node.name, count: requestsUnder(found.node).length });
        break;
    }
  };
  const deleteNode = (id: string) => {
    const found = locate(wsRef.current, id);
    if (!found) return;
    const gone = new Set(requestsUnder(found.node).map((r) => r.id));
    for (const g of gone) {
      const running = runs[g];
      if (running?.kind === "sending") void cancelApiRequest(running.requestId);
    }
    commit(removeNode(wsRef.current, id));
    const rest = tabs.filter((x) => !gone.has(x.id));
    setTabs(rest);
    if (active && gone.has(active)) setActive(rest[0]?.id ?? null);
  };

  const saveStatus = (
    <div class="save-status" role="status" aria-live="polite">
      {saveState.kind === "failed" ? (
        <Notice
          tone="danger"
          action={
            <Button size="sm" onClick={() => saver.retry()}>
              {t("重试")}
            </Button>
          }
        >
          {t("工作区保存失败：{0}", nativeText(saveState.error))}
        </Notice>
      ) : saveState.kind === "saved" ? (
        <span class="muted">{t("已保存到本机")}</span>
      ) : (
        <span class="muted">{t("正在保存…")}</span>
      )}
    </div>
  );

  const sending = run.kind === "sending";
  const toolbar = (
    <header class="tool-toolbar">
      <ToolTitle tool={tool} />
      <div class="api-env-picker">
        <select
          class="field field-sm"
          aria-label={t("当前环境")}
          value={ws.activeEnvironmentId ?? ""}
          disabled={load.kind !== "ready"}
          onChange={(e) => commit({ ...ws, activeEnvironmentId: (e.target as HTMLSelectElement).value || null })}
        >
          <option value="">{t("无环境")}</option>
          {ws.environments.map((e) => (
            <option value={e.id} key={e.id}>
              {e.name || t("未命名")}
            </option>
          ))}
        </select>
        <IconButton label={t("管理环境")} icon={<Settings2 size={16} />} disabled={load.kind !== "ready"} onClick={() => setEnvOpen(true)} />
        <div class="tool-toolbar-actions">{actions}</div>
      </div>
    </header>
  );

  if (load.kind !== "ready") {
    return (
      <div class="tool-page api-page">
        {toolbar}
        <ToolLoading
          reading={t("正在读取工作区…")}
          failure={load.kind === "failed" ? t("无法读取 API 工作区：{0}", nativeText(load.error)) : null}
          onRetry={() => void open()}
        />
      </div>
    );
  }

  return (
    <div class="tool-page api-page">
      {toolbar}
      <div class="api-body">
        <Sidebar
          ws={ws}
          activeRequestId={active}
          renaming={renaming}
          onRenameDone={(id, name) => {
            setRenaming(null);
            if (name !== null && name !== locate(wsRef.current, id)?.node.name) commit(renameNode(wsRef.current, id, name));
          }}
          onOpen={openRequest}
          onAction={onAction}
          onNewCollection={newCollection}
          onNewRequest={newRequest}
          footer={saveStatus}
        />
        <main class="api-main">
          {secretError && (
            <Notice
              tone="warning"
              class="api-secret-warning"
              action={
                <IconButton label={t("关闭")} icon={<X size={14} />} onClick={() => setSecretError(null)} />
              }
            >
              {t("有些机密没能从系统凭据存储读出，相应的字段是空的：{0}", nativeText(secretError))}
            </Notice>
          )}
          <div class={`request-tabs-strip${tabs.length ? "" : " is-empty"}`} role="tablist" aria-label={t("打开的请求")}>
            {tabs.map((x) => {
              const r = locate(ws, x.id)?.node as RequestItem | undefined;
              const name = r?.name || t("未命名请求");
              return (
                <div class={`request-tab${x.id === active ? " is-active" : ""}`} key={x.id}>
                  <button
                    type="button"
                    role="tab"
                    aria-selected={x.id === active}
                    class="request-tab-main"
                    onClick={() => setActive(x.id)}
                    onAuxClick={(e) => e.button === 1 && closeTab(x.id)}
                    {...closeOnDelete(() => closeTab(x.id))}
                  >
                    <span class={`method-text method-${x.draft.method.toLowerCase()}`}>{x.draft.method}</span>{" "}
                    <span class="request-tab-name">{name}</span>
                    {x.dirty && (
                      <>
                        <span class="dirty-dot" aria-hidden="true" title={t("未保存")} />
                        <span class="visually-hidden">{t("（未保存）")}</span>
                      </>
                    )}
                    {runs[x.id]?.kind === "sending" && <Spinner size={12} />}
                  </button>
                  <TabClose title={t("关闭 {0}", name)} size={13} onClose={() => closeTab(x.id)} />
                </div>
              );
            })}
          </div>
          {tab && item ? (
            <div class="api-workarea">
              <RequestEditor
                key={tab.id}
                focusUrl={focusUrlOf.current === tab.id}
                setup={tab.draft}
                onChange={editDraft}
                vars={vars}
                unknown={unknownVariables(tab.draft, vars)}
                actions={
                  <>
                    {sending ? (
                      <Button variant="danger" icon={<Square size={14} />} onClick={cancel} title="Ctrl+Enter">
                        {t("取消")}
                      </Button>
                    ) : (
                      <Button variant="primary" icon={<Send size={14} />} onClick={() => void send()} title="Ctrl+Enter">
                        {t("发送")}
                      </Button>
                    )}
                    <Button icon={<Save size={14} />} onClick={() => saveTab()} disabled={!tab.dirty} title="Ctrl+S">
                      {t("保存")}
                    </Button>
                  </>
                }
              />
              <ResponseView key={tab.id} run={run} onCancel={cancel} nativeText={nativeText} />
            </div>
          ) : (
            <div class="api-welcome empty-state">
              {allRequests(ws).length === 0 ? (
                <>
                  <h2>{t("发送你的第一个请求")}</h2>
                  <p class="muted">{t("新建一个请求就能开始；它放在集合里，之后可以改名、移动或整理到别的集合。")}</p>
                </>
              ) : (
                <>
                  <h2>{t("打开一个请求")}</h2>
                  <p class="muted">{t("在左侧点一个请求，它会在标签页里打开。")}</p>
                </>
              )}
              <div class="api-welcome-actions">
                <Button variant="primary" icon={<FilePlus size={14} />} onClick={newRequest} aria-keyshortcuts="Control+Alt+N" title="Ctrl+Alt+N">
                  {t("新建请求")}
                </Button>
                {ws.collections.length === 0 && (
                  <Button icon={<FolderPlus size={14} />} onClick={newCollection}>
                    {t("新建集合")}
                  </Button>
                )}
              </div>
              <ul class="shortcut-list muted">
                <li>
                  <kbd>Ctrl</kbd>+<kbd>Alt</kbd>+<kbd>N</kbd> {t("新建请求")}
                </li>
                <li>
                  <kbd>Ctrl</kbd>+<kbd>Enter</kbd> {t("发送或取消")}
                </li>
                <li>
                  <kbd>Ctrl</kbd>+<kbd>S</kbd> {t("保存请求")}
                </li>
                <li>
                  <kbd>F2</kbd> {t("重命名")} · <kbd>Delete</kbd> {t("删除")} · <kbd>Alt</kbd>+<kbd>↑↓</kbd> {t("移动")}
                </li>
                <EditorTabKeysItem />
              </ul>
            </div>
          )}
        </main>
      </div>

      <EnvironmentsDialog open={envOpen} ws={ws} onChange={commit} onClose={() => setEnvOpen(false)} />

      <Dialog
        open={confirmDelete !== null}
        title={t("删除“{0}”？", confirmDelete?.name ?? "")}
        size="sm"
        onClose={() => setConfirmDelete(null)}
        footer={
          <>
            <Button onClick={() => setConfirmDelete(null)}>{t("取消")}</Button>
            <Button
              variant="danger"
              onClick={() => {
                if (confirmDelete) deleteNode(confirmDelete.id);
                setConfirmDelete(null);
              }}
            >
              {t("删除")}
            </Button>
          </>
        }
      >
        <p>
          {confirmDelete?.kind === "request"
            ? t("这个请求和它保存的机密会一起删除。")
            : t("其中的 {0} 个请求和它们保存的机密会一起删除。", confirmDelete?.count ?? 0)}
        </p>
      </Dialog>

      <Dialog
        open={confirmClose !== null}
        title={t("保存对“{0}”的修改？", (confirmClose && (locate(ws, confirmClose.id)?.node.name ?? "")) || "")}
        size="sm"
        onClose={() => setConfirmClose(null)}
        footer={
          <>
            <Button onClick={() => setConfirmClose(null)}>{t("取消")}</Button>
            <Button
              variant="danger"
              onClick={() => {
                if (confirmClose) closeTab(confirmClose.id, true);
                setConfirmClose(null);
              }}
            >
              {t("不保存")}
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                if (confirmClose) {
                  saveTab(confirmClose.id);
                  closeTab(confirmClose.id, true);
                }
                setConfirmClose(null);
              }}
            >
              {t("保存")}
            </Button>
          </>
        }
      >
        <p>{t("不保存的话，这个标签页里的修改会丢失。")}</p>
      </Dialog>
      <Toaster />
    </div>
  );
}
