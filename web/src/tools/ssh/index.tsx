// The SSH tool: saved connections on the left, the selected one's editor or the session
// tabs on the right. The workspace below the tab bar is a grid so the remote and local
// file panes and the transfer queue can take their places beside and under the terminal.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Keyboard, Plus, Search, Server, KeyRound, TerminalSquare } from "lucide-preact";
import { Button, closeOnDelete, Dialog, IconButton, Notice, TabClose, toast, Toaster } from "../../components";
import { t, useLanguage } from "../../i18n";
import { useAppearance } from "../../shell/appearance";
import type { ToolPageProps } from "../types";
import * as api from "./api";
import type { HostChallenge, HostKeyDecision, SshConnection } from "./api";
import { ConnectionEditor, type CredentialStatus, type Draft, type FieldErrors } from "./ConnectionEditor";
import { HostKeyDialog } from "./HostKeyDialog";
import { actionOf, shortcutText } from "./keys";
import { focusPane } from "./panes";
import { FONT_SIZES, TerminalSession } from "./session";
import { TerminalPane, useSessionView } from "./TerminalPane";
import { FilesColumn } from "./files/FilesColumn";
import { loadFilesLayout, saveFilesLayout, type FilesLayout } from "./files/layout";
import { ShortcutHelp } from "./ShortcutHelp";
import { errorText, fieldOfRefusal, isActive, stateText } from "./texts";
import "../../shell/dialogs/dialogs.css";
import "@xterm/xterm/css/xterm.css";
import "./ssh.css";
import { ToolTitle } from "../ToolFrame";

const FONT_KEY = "kavo.ssh.fontSize";

function storedFontSize(): number {
  try {
    const n = Number(localStorage.getItem(FONT_KEY));
    if (Number.isInteger(n) && n >= FONT_SIZES.min && n <= FONT_SIZES.max) return n;
  } catch {
    // storage refused: the default
  }
  return FONT_SIZES.normal;
}

const byName = (a: SshConnection, b: SshConnection) => a.name.localeCompare(b.name, undefined, { sensitivity: "base", numeric: true }) || a.id.localeCompare(b.id);

function draftOf(profile: SshConnection): Draft {
  return { profile, port: String(profile.port), timeoutSeconds: String(profile.connect_timeout_ms / 1000), secret: "", remember: true };
}

/** The profile to send, or the field refusals found before sending (the native texts). */
function profileOf(draft: Draft): { profile: SshConnection } | { errors: FieldErrors } {
  const errors: FieldErrors = {};
  const port = /^\d+$/.test(draft.port.trim()) ? Number(draft.port.trim()) : NaN;
  if (!(port >= 1 && port <= 65535)) errors.port = t("SSH 端口必须在 1 到 65535 之间");
  const seconds = Number(draft.timeoutSeconds.trim());
  const ms = Math.round(seconds * 1000);
  if (draft.timeoutSeconds.trim() === "" || !(ms >= 1000 && ms <= 60000)) errors.connect_timeout_ms = t("SSH 连接超时必须在 1 到 60 秒之间");
  if (Object.keys(errors).length) return { errors };
  return { profile: { ...draft.profile, port, connect_timeout_ms: ms } };
}

interface Question {
  session: TerminalSession;
  challenge: HostChallenge;
}

export default function SshPage({ tool, actions }: ToolPageProps) {
  useLanguage();
  const appearance = useAppearance();
  const [connections, setConnections] = useState<SshConnection[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [draft, setDraft] = useState<Draft | null>(null);
  const [isNew, setIsNew] = useState(false);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [credential, setCredential] = useState<CredentialStatus>("unknown");
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [tabs, setTabs] = useState<TerminalSession[]>([]);
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const [questions, setQuestions] = useState<Question[]>([]);
  const [deciding, setDeciding] = useState(false);
  const [fontSize, setFontSize] = useState(storedFontSize);
  const [findOpen, setFindOpen] = useState<Record<string, boolean>>({});
  const [filesLayout, setFilesLayout] = useState(loadFilesLayout);
  const [helpOpen, setHelpOpen] = useState(false);
  const secrets = useRef(new Map<string, string>());
  const filterInput = useRef<HTMLInputElement>(null);

  const sorted = useMemo(() => [...(connections ?? [])].sort(byName), [connections]);
  const shown = useMemo(() => {
    const q = filter.trim().toLowerCase();
    if (!q) return sorted;
    return sorted.filter((c) => `${c.name}\n${c.username}@${c.host}:${c.port}`.toLowerCase().includes(q));
  }, [sorted, filter]);
  const active = tabs.find((s) => s.key === activeKey) ?? null;
  const selectedId = draft?.profile.id ?? null;

  const checkCredential = useCallback((c: SshConnection) => {
    if (!c.credential_saved) return setCredential("unknown");
    setCredential("checking");
    api
      .credentialStatus(c.id, c.auth)
      .then((stored) => setCredential((now) => (now === "checking" ? (stored ? "stored" : "missing") : now)))
      .catch(() => setCredential("error"));
  }, []);

  const select = useCallback(
    (c: SshConnection) => {
      setDraft(draftOf(c));
      setIsNew(false);
      setErrors({});
      setFormError(null);
      setActiveKey(null);
      checkCredential(c);
    },
    [checkCredential],
  );

  const reload = useCallback(async (selectId?: string) => {
    try {
      const list = await api.listConnections();
      setConnections(list);
      setLoadError(null);
      return list.find((c) => c.id === selectId) ?? null;
    } catch (e) {
      setLoadError(errorText(api.asSshError(e)));
      return null;
    }
  }, []);

  // On open: the list, and its first connection (by name) selected.
  useEffect(() => {
    void reload().then(() => {});
  }, []);
  useEffect(() => {
    if (connections && draft === null && connections.length) select([...connections].sort(byName)[0]!);
  }, [connections]);

  const startNew = () => {
    setDraft(draftOf(api.newConnection()));
    setIsNew(true);
    setErrors({});
    setFormError(null);
    setCredential("unknown");
    setActiveKey(null);
  };

  /** Saves the draft; answers the stored profile, or null after showing why not. */
  const persist = async (): Promise<SshConnection | null> => {
    if (!draft) return null;
    const built = profileOf(draft);
    if ("errors" in built) {
      setErrors(built.errors);
      setFormError(null);
      return null;
    }
    try {
      const stored = await api.saveConnection(built.profile);
      setErrors({});
      setFormError(null);
      setIsNew(false);
      setDraft((d) => (d ? { ...d, profile: stored, port: String(stored.port), timeoutSeconds: String(stored.connect_timeout_ms / 1000) } : d));
      return stored;
    } catch (e) {
      const error = api.asSshError(e);
      const field = fieldOfRefusal(error);
      if (field) {
        setErrors({ [field]: t(error.context) });
        setFormError(null);
      } else {
        setErrors({});
        setFormError(errorText(error));
      }
      return null;
    }
  };

  const save = async () => {
    if (!draft || busy) return;
    setBusy(true);
    try {
      let stored = await persist();
      if (!stored) return;
      if (draft.secret && draft.remember) {
        try {
          stored = await api.saveCredential(stored.id, draft.secret);
          setDraft((d) => (d ? { ...d, profile: stored!, secret: "" } : d));
        } catch (e) {
          setFormError(errorText(api.asSshError(e)));
        }
      }
      await reload();
      checkCredential(stored);
      toast(t("已保存"), "success");
    } finally {
      setBusy(false);
    }
  };

  const onChallenge = useCallback((session: TerminalSession, challenge: HostChallenge) => {
    setQuestions((q) => (q.some((x) => x.challenge.challenge_id === challenge.challenge_id) ? q : [...q, { session, challenge }]));
  }, []);
  const onSettled = useCallback((session: TerminalSession) => {
    setQuestions((q) => q.filter((x) => x.session !== session));
    void reload();
  }, []);

  const openSession = (profile: SshConnection, secret: string | null, remember: boolean) => {
    const session = new TerminalSession(profile, { challenge: onChallenge, settled: onSettled }, fontSize);
    if (secret !== null && !remember) secrets.current.set(session.key, secret);
    setTabs((list) => [...list, session]);
    setActiveKey(session.key);
    void session.start({ secret, save: secret !== null && remember }).then(() => void reload());
  };

  const connect = async () => {
    if (!draft || busy) return;
    setBusy(true);
    try {
      const stored = await persist();
      if (!stored) return;
      const secret = draft.secret === "" ? null : draft.secret;
      setDraft((d) => (d ? { ...d, secret: "" } : d));
      openSession(stored, secret, draft.remember);
    } finally {
      setBusy(false);
    }
  };

  const reconnect = (session: TerminalSession) => {
    const fresh = connections?.find((c) => c.id === session.profile.id);
    if (fresh) session.profile = fresh;
    const secret = secrets.current.get(session.key) ?? null;
    void session.start({ secret, save: false }).then(() => void reload());
    setActiveKey(session.key);
  };

  const closeTab = (session: TerminalSession) => {
    const index = tabs.indexOf(session);
    const rest = tabs.filter((s) => s !== session);
    session.dispose();
    secrets.current.delete(session.key);
    setQuestions((q) => q.filter((x) => x.session !== session));
    setTabs(rest);
    if (activeKey === session.key) setActiveKey(rest[Math.min(index, rest.length - 1)]?.key ?? null);
  };

  const duplicate = async () => {
    if (!draft || isNew) return;
    setBusy(true);
    try {
      const copy = await api.duplicateConnection(draft.profile.id);
      await reload();
      select(copy);
    } catch (e) {
      setFormError(errorText(api.asSshError(e)));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!draft) return;
    setBusy(true);
    try {
      await api.deleteConnection(draft.profile.id);
      setConfirmDelete(false);
      const list = (await api.listConnections().catch(() => null)) ?? [];
      setConnections(list);
      const next = [...list].sort(byName)[0];
      if (next) select(next);
      else setDraft(null);
    } catch (e) {
      setConfirmDelete(false);
      setFormError(errorText(api.asSshError(e)));
    } finally {
      setBusy(false);
    }
  };

  const clearStoredCredential = async () => {
    if (!draft) return;
    setBusy(true);
    try {
      await api.clearCredential(draft.profile.id);
      const fresh = await reload(draft.profile.id);
      if (fresh) setDraft((d) => (d ? { ...d, profile: { ...d.profile, credential_saved: fresh.credential_saved } } : d));
      setCredential("unknown");
    } catch (e) {
      setFormError(errorText(api.asSshError(e)));
    } finally {
      setBusy(false);
    }
  };

  const chooseKey = async () => {
    try {
      const path = await api.chooseFile(t("选择私钥文件"));
      if (path) setDraft((d) => (d ? { ...d, profile: { ...d.profile, private_key_path: path } } : d));
    } catch (e) {
      setErrors((x) => ({ ...x, private_key_path: errorText(api.asSshError(e)) }));
    }
  };

  const decide = async (decision: HostKeyDecision) => {
    const q = questions[0];
    if (!q || deciding) return;
    setDeciding(true);
    try {
      await api.decideHostKey(q.challenge.challenge_id, decision);
    } catch (e) {
      toast(errorText(api.asSshError(e)), "danger");
    } finally {
      setDeciding(false);
      setQuestions((list) => list.filter((x) => x !== q));
    }
  };

  const changeFont = (delta: number | "reset") => {
    setFontSize((now) => {
      const next = delta === "reset" ? FONT_SIZES.normal : Math.max(FONT_SIZES.min, Math.min(FONT_SIZES.max, now + delta));
      try {
        localStorage.setItem(FONT_KEY, String(next));
      } catch {
        // not kept; this window still changes
      }
      return next;
    });
  };
  useEffect(() => {
    for (const s of tabs) s.setFontSize(fontSize);
  }, [fontSize]);
  useEffect(() => {
    for (const s of tabs) s.setScheme(document.documentElement.dataset.scheme);
  }, [appearance]);

  const copySelection = () => {
    if (!active?.term.hasSelection()) return;
    const text = active.term.getSelection();
    const done = () => toast(t("已复制"), "success");
    if (navigator.clipboard?.writeText) {
      navigator.clipboard.writeText(text).then(done, () => toast(t("无法写入剪贴板"), "danger"));
    } else {
      // No asynchronous clipboard here: the terminal answers the copy command itself.
      active.term.focus();
      if (document.execCommand("copy")) done();
      else toast(t("无法写入剪贴板"), "danger");
    }
  };
  const pasteClipboard = () => {
    if (!active) return;
    const refused = () => toast(t("无法读取剪贴板，请用 {0} 粘贴", shortcutText("V")), "danger");
    if (!navigator.clipboard?.readText) return refused();
    navigator.clipboard.readText().then((text) => active.paste(text), refused);
  };

  const changeFilesLayout = (next: FilesLayout, keep: boolean) => {
    setFilesLayout(next);
    if (keep) saveFilesLayout(next);
  };
  const toggleFiles = () => changeFilesLayout({ ...filesLayout, shown: !filesLayout.shown }, true);

  const cycle = (step: number) => {
    if (!tabs.length) return;
    const index = tabs.findIndex((s) => s.key === activeKey);
    const next = index < 0 ? (step > 0 ? 0 : tabs.length - 1) : (index + step + tabs.length) % tabs.length;
    setActiveKey(tabs[next]!.key);
  };

  // The page's shortcuts, ahead of the terminal (which would send them to the server).
  const keyHandler = useRef<(e: KeyboardEvent) => void>(() => {});
  keyHandler.current = (e: KeyboardEvent) => {
    if (document.querySelector("dialog[open]")) return;
    const action = actionOf(e);
    if (!action) return;
    if (action === "paste") {
      // The browser's own paste reaches the terminal's text area, with bracketed paste.
      e.stopPropagation();
      if (!active || document.activeElement !== active.term.textarea) {
        if (active) {
          e.preventDefault();
          pasteClipboard();
        }
      }
      return;
    }
    if (action === "copy" && !(active && activeKey)) return;
    e.preventDefault();
    e.stopPropagation();
    switch (action) {
      case "new":
        return startNew();
      case "connect":
        if (active && !isActive(active.view.state)) return reconnect(active);
        if (!active) void connect();
        return;
      case "save":
        if (!active) void save();
        return;
      case "next-tab":
        return cycle(1);
      case "previous-tab":
        return cycle(-1);
      case "close-tab":
        if (active) closeTab(active);
        return;
      case "copy":
        return copySelection();
      case "find":
        if (active) setFindOpen((f) => ({ ...f, [active.key]: true }));
        return;
      case "font-bigger":
        return changeFont(1);
      case "font-smaller":
        return changeFont(-1);
      case "font-reset":
        return changeFont("reset");
      case "toggle-files":
        if (active) toggleFiles();
        return;
      case "shortcuts":
        return setHelpOpen(true);
      case "next-pane":
      case "previous-pane":
        focusPane(document, action === "next-pane" ? 1 : -1);
        return;
    }
  };
  useEffect(() => {
    const fn = (e: KeyboardEvent) => keyHandler.current(e);
    window.addEventListener("keydown", fn, true);
    return () => window.removeEventListener("keydown", fn, true);
  }, []);

  // Closing the window ends its sessions natively; a page that goes away frees its terminals.
  useEffect(() => () => tabs.forEach((s) => s.dispose()), []);

  const listKeys = (e: KeyboardEvent) => {
    const items = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>(".ssh-conn")];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = items[Math.max(0, Math.min(items.length - 1, at + (e.key === "ArrowDown" ? 1 : -1)))];
      next?.focus();
      next?.click();
    }
  };

  const question = questions[0] ?? null;

  return (
    <div class="tool-page ssh-page">
      <header class="tool-toolbar">
        <ToolTitle tool={tool} />
        <div class="tool-toolbar-actions">{actions}</div>
      </header>
      <div class="ssh-body">
        <aside class="ssh-sidebar" aria-label={t("SSH 连接")} data-pane>
          <div class="ssh-sidebar-head">
            <h2>{t("SSH 连接")}</h2>
            <span class="ssh-sidebar-actions">
              <IconButton label={t("键盘快捷键")} title={`${t("键盘快捷键")} (${shortcutText("/")})`} icon={<Keyboard size={16} />} onClick={() => setHelpOpen(true)} />
              <IconButton label={t("新建连接")} title={`${t("新建连接")} (${shortcutText("N")})`} icon={<Plus size={16} />} onClick={startNew} />
            </span>
          </div>
          <div class="ssh-filter">
            <Search size={14} aria-hidden="true" />
            <input
              ref={filterInput}
              type="search"
              class="input"
              placeholder={t("筛选连接")}
              aria-label={t("筛选连接")}
              value={filter}
              onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === "ArrowDown") {
                  e.preventDefault();
                  (document.querySelector(".ssh-conn") as HTMLElement | null)?.focus();
                } else if (e.key === "Enter" && shown[0]) {
                  e.preventDefault();
                  select(shown[0]);
                }
              }}
            />
          </div>
          {loadError && <Notice tone="danger">{loadError}</Notice>}
          <ul class="ssh-conns" aria-label={t("已保存的连接")} onKeyDown={listKeys}>
            {isNew && draft && (
              <li>
                <button type="button" class="ssh-conn is-selected" aria-current="true">
                  <span class="ssh-conn-name">{draft.profile.name || t("新建连接")}</span>
                  <span class="ssh-conn-target mono">{t("未保存")}</span>
                </button>
              </li>
            )}
            {shown.map((c) => {
              const live = tabs.filter((s) => s.profile.id === c.id && s.view.state === "connected").length;
              return (
                <li key={c.id}>
                  <button
                    type="button"
                    class={`ssh-conn${c.id === selectedId && activeKey === null && !isNew ? " is-selected" : ""}`}
                    aria-current={c.id === selectedId && !isNew ? "true" : undefined}
                    onClick={() => select(c)}
                    onDblClick={() => {
                      select(c);
                      openSession(c, null, false);
                    }}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" && !e.shiftKey) {
                        e.preventDefault();
                        select(c);
                        openSession(c, null, false);
                      }
                    }}
                    title={t("单击编辑，双击或按 Enter 连接")}
                  >
                    <span class="ssh-conn-icon" aria-hidden="true">
                      {c.auth === "private_key" ? <KeyRound size={14} /> : <Server size={14} />}
                    </span>
                    <span class="ssh-conn-text">
                      <span class="ssh-conn-name">{c.name}</span>
                      <span class="ssh-conn-target mono">
                        {c.username}@{c.host}
                        {c.port !== 22 ? `:${c.port}` : ""}
                      </span>
                    </span>
                    {live > 0 && <span class="ssh-conn-live" role="img" aria-label={t("{0} 个会话已连接", live)} />}
                  </button>
                </li>
              );
            })}
          </ul>
          {connections && connections.length === 0 && !isNew && (
            <div class="ssh-empty-list">
              <p class="muted">{t("还没有保存的连接")}</p>
              <Button variant="primary" size="sm" icon={<Plus size={14} />} onClick={startNew}>
                {t("新建连接")}
              </Button>
            </div>
          )}
          {connections && connections.length > 0 && shown.length === 0 && <p class="muted ssh-empty-filter">{t("没有匹配的连接")}</p>}
        </aside>

        <main class="ssh-main">
          <div class="ssh-tabbar" hidden={tabs.length === 0}>
            <div
              class="ssh-tabs"
              role="tablist"
              data-pane
              aria-label={t("终端会话")}
              onKeyDown={(e) => {
                if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
                e.preventDefault();
                cycle(e.key === "ArrowRight" ? 1 : -1);
                requestAnimationFrame(() => (document.querySelector('.ssh-tabs [role="tab"][aria-selected="true"]') as HTMLElement | null)?.focus());
              }}
            >
              {tabs.map((s) => (
                <SessionTab key={s.key} session={s} selected={s.key === activeKey} onSelect={() => setActiveKey(s.key)} onClose={() => closeTab(s)} />
              ))}
            </div>
          </div>
          <div class="ssh-workspace">
            <div class="ssh-panes">
              {tabs.map((s) => (
                <TerminalPane
                  key={s.key}
                  session={s}
                  active={s.key === activeKey}
                  fontSize={fontSize}
                  findOpen={!!findOpen[s.key]}
                  onFindOpen={(open) => setFindOpen((f) => ({ ...f, [s.key]: open }))}
                  onFont={changeFont}
                  onCopy={copySelection}
                  onPaste={pasteClipboard}
                  onReconnect={() => reconnect(s)}
                  filesShown={filesLayout.shown}
                  onToggleFiles={toggleFiles}
                />
              ))}
              {tabs.map((s) => (
                <FilesColumn key={`${s.key}-files`} session={s} active={s.key === activeKey} layout={filesLayout} onLayout={changeFilesLayout} />
              ))}
              {activeKey === null && (
                <div class="ssh-editor-wrap">
                  {draft ? (
                    <ConnectionEditor
                      draft={draft}
                      isNew={isNew}
                      busy={busy}
                      errors={errors}
                      formError={formError}
                      credential={credential}
                      onUpdate={(change) => setDraft((d) => (d ? change(d) : d))}
                      onConnect={() => void connect()}
                      onSave={() => void save()}
                      onDuplicate={() => void duplicate()}
                      onDelete={() => setConfirmDelete(true)}
                      onChooseKey={() => void chooseKey()}
                      onClearCredential={() => void clearStoredCredential()}
                    />
                  ) : (
                    connections && (
                      <div class="ssh-welcome empty-state">
                        <TerminalSquare size={36} aria-hidden="true" />
                        <p>{t("新建一个 SSH 连接，开始使用终端")}</p>
                        <Button variant="primary" icon={<Plus size={14} />} onClick={startNew}>
                          {t("新建连接")}
                        </Button>
                      </div>
                    )
                  )}
                </div>
              )}
            </div>
          </div>
        </main>
      </div>

      <ShortcutHelp open={helpOpen} onClose={() => setHelpOpen(false)} />
      <HostKeyDialog challenge={question?.challenge ?? null} name={question?.session.title ?? ""} busy={deciding} waiting={Math.max(0, questions.length - 1)} onDecide={(d) => void decide(d)} />
      <Dialog
        open={confirmDelete}
        title={t("确认删除 SSH 连接？")}
        description={draft ? t("“{0}”和它保存在系统钥匙串中的密码将被删除。", draft.profile.name) : undefined}
        onClose={() => setConfirmDelete(false)}
        dismissible={!busy}
        size="sm"
        footer={
          <>
            <Button onClick={() => setConfirmDelete(false)} disabled={busy}>
              {t("取消")}
            </Button>
            <Button variant="danger" loading={busy} onClick={() => void remove()}>
              {t("删除")}
            </Button>
          </>
        }
      />
      <Toaster />
    </div>
  );
}

function SessionTab({ session, selected, onSelect, onClose }: { session: TerminalSession; selected: boolean; onSelect: () => void; onClose: () => void }) {
  const view = useSessionView(session);
  return (
    <div class={`ssh-tab${selected ? " is-selected" : ""}`}>
      <button
        type="button"
        role="tab"
        id={`${session.key}-tab`}
        aria-selected={selected}
        aria-controls={`${session.key}-panel`}
        tabIndex={selected ? 0 : -1}
        class="ssh-tab-main"
        onClick={onSelect}
        {...closeOnDelete(onClose)}
        title={`${session.title} — ${stateText(view.state)}`}
      >
        <span class={`ssh-state-dot is-${view.state}`} aria-hidden="true" />
        <span class="ssh-tab-name">{session.title}</span>
        <span class="visually-hidden">{stateText(view.state)}</span>
      </button>
      <TabClose title={`${t("关闭标签")} (${shortcutText("W")})`} size={13} onClose={onClose} />
    </div>
  );
}
