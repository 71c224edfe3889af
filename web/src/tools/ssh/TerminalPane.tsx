// One tab's pane: a thin bar with the session's state and the terminal's tools, the
// failure (a changed host key in full), the search bar, and the terminal itself.
import { useEffect, useRef, useState } from "preact/hooks";
import { ChevronDown, ChevronUp, ClipboardPaste, Copy, Minus, PanelRight, Plug, Plus, RotateCw, Search, ShieldAlert, Unplug, X } from "lucide-preact";
import { Button, IconButton, Notice } from "../../components";
import { t } from "../../i18n";
import { shortcutText } from "./keys";
import type { TerminalSession } from "./session";
import { changedKeyFingerprints, errorText, isActive, stateText } from "./texts";

export function useSessionView(session: TerminalSession) {
  const [, setTick] = useState(0);
  useEffect(() => session.subscribe(() => setTick((n) => n + 1)), [session]);
  return session.view;
}

export function TerminalPane({
  session,
  active,
  fontSize,
  findOpen,
  onFindOpen,
  onFont,
  onCopy,
  onPaste,
  onReconnect,
  filesShown,
  onToggleFiles,
}: {
  session: TerminalSession;
  active: boolean;
  fontSize: number;
  findOpen: boolean;
  onFindOpen: (open: boolean) => void;
  onFont: (delta: number) => void;
  onCopy: () => void;
  onPaste: () => void;
  onReconnect: () => void;
  /** Whether the file panes show beside the terminal (a choice of the page, for every tab). */
  filesShown: boolean;
  onToggleFiles: () => void;
}) {
  const view = useSessionView(session);
  const slot = useRef<HTMLDivElement>(null);

  // The terminal's element lives with the session; the pane only hosts it.
  useEffect(() => {
    const el = slot.current;
    if (!el) return;
    session.attach(el);
    const observer = new ResizeObserver(() => session.fit());
    observer.observe(el);
    return () => observer.disconnect();
  }, [session]);

  useEffect(() => {
    if (!active) return;
    session.fit();
    if (!findOpen) session.term.focus();
  }, [active]);

  const { state, failure } = view;
  const p = session.profile;
  const changed = failure?.code === "host_key_changed";
  const fingerprints = changed ? changedKeyFingerprints(failure.details) : null;
  const size = session.size;

  return (
    <div class={`ssh-pane${active ? " is-active" : ""}`} role="tabpanel" id={`${session.key}-panel`} aria-labelledby={`${session.key}-tab`} hidden={!active}>
      <div class="ssh-termbar">
        <span class={`ssh-state is-${state}`}>
          <span class="ssh-state-dot" aria-hidden="true" />
          <span data-testid="session-state">{stateText(state)}</span>
        </span>
        {/* Takes the free room, so the bar wraps only when its buttons no longer fit. */}
        <span class="ssh-termbar-where">
          <span class="ssh-termbar-target mono" title={`${p.username}@${p.host}:${p.port}`}>
            {p.username}@{p.host}
            {p.port !== 22 ? `:${p.port}` : ""}
          </span>
          {state === "connected" && (
            <span class="ssh-termbar-size mono" title={t("终端尺寸")}>
              <span class="visually-hidden">{t("终端尺寸")} </span>
              {size.cols}×{size.rows}
            </span>
          )}
        </span>
        <IconButton size="sm" label={t("搜索")} title={`${t("搜索")} (${shortcutText("F")})`} icon={<Search size={15} />} onClick={() => onFindOpen(!findOpen)} aria-pressed={findOpen} />
        <IconButton size="sm" label={t("复制")} title={`${t("复制")} (${shortcutText("C")})`} icon={<Copy size={15} />} onClick={onCopy} />
        <IconButton size="sm" label={t("粘贴")} title={`${t("粘贴")} (${shortcutText("V")})`} icon={<ClipboardPaste size={15} />} onClick={onPaste} disabled={state !== "connected"} />
        <span class="ssh-font" role="group" aria-label={t("字号")}>
          <IconButton size="sm" label={t("缩小字号")} icon={<Minus size={14} />} onClick={() => onFont(-1)} />
          <span class="ssh-font-size mono" aria-live="polite">
            {fontSize}
          </span>
          <IconButton size="sm" label={t("放大字号")} icon={<Plus size={14} />} onClick={() => onFont(1)} />
        </span>
        {state === "connected" && (
          <IconButton
            size="sm"
            label={t("文件面板")}
            title={`${t("显示或隐藏文件面板")} (${shortcutText("B")})`}
            icon={<PanelRight size={15} />}
            aria-pressed={filesShown}
            class={filesShown ? "is-on" : undefined}
            onClick={onToggleFiles}
          />
        )}
        {isActive(state) ? (
          <Button size="sm" variant="ghost" icon={<Unplug size={14} />} disabled={state === "disconnecting" || state === "starting" || !session.sessionId} onClick={() => void session.disconnect()}>
            {t("断开")}
          </Button>
        ) : (
          <Button size="sm" variant="secondary" icon={<RotateCw size={14} />} onClick={onReconnect}>
            {t("重新连接")}
          </Button>
        )}
      </div>

      {failure && changed && (
        <div class="ssh-changed" role="alert">
          <ShieldAlert size={22} aria-hidden="true" />
          <div>
            <h3>{t("警告：服务器的主机密钥变了")}</h3>
            <p>
              {t(
                "{0} 出示的主机密钥与之前保存的不同，连接已被阻止。可能有人正在冒充这台服务器截取你的密码和数据（中间人攻击）；也可能是服务器重装或更换了密钥。请先向服务器管理员核实新的指纹，不要轻易继续。",
                `${p.host}:${p.port}`,
              )}
            </p>
            {fingerprints && (
              <dl class="ssh-facts">
                <dt>{t("保存的指纹")}</dt>
                <dd class="mono">{fingerprints.old}</dd>
                <dt>{t("现在的指纹")}</dt>
                <dd class="mono">{fingerprints.new}</dd>
              </dl>
            )}
          </div>
        </div>
      )}
      {failure && !changed && (
        <Notice
          tone="danger"
          class="ssh-failure"
          action={
            !isActive(state) && (
              <Button size="sm" icon={<Plug size={14} />} onClick={onReconnect}>
                {t("重新连接")}
              </Button>
            )
          }
        >
          {errorText(failure)}
        </Notice>
      )}
      {view.note && (
        <Notice tone="warning" class="ssh-failure">
          {t(view.note)}
        </Notice>
      )}

      <div class="ssh-term-wrap" data-pane>
        {findOpen && <FindBar session={session} onClose={() => onFindOpen(false)} />}
        <div class="ssh-term" ref={slot} />
      </div>
    </div>
  );
}

const DECORATIONS = {
  matchBackground: "#e3b34155",
  matchOverviewRuler: "#e3b341",
  activeMatchBackground: "#f0883e",
  activeMatchColorOverviewRuler: "#f0883e",
};

function FindBar({ session, onClose }: { session: TerminalSession; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [result, setResult] = useState<{ index: number; count: number } | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
    const sub = session.search.onDidChangeResults((r) => setResult({ index: r.resultIndex, count: r.resultCount }));
    return () => {
      sub.dispose();
      session.search.clearDecorations();
    };
  }, [session]);
  const find = (forward: boolean, incremental = false) => {
    if (!query) return setResult(null);
    const options = { decorations: DECORATIONS, incremental };
    if (forward) session.search.findNext(query, options);
    else session.search.findPrevious(query, options);
  };
  useEffect(() => {
    if (query) find(true, true);
    else {
      session.search.clearDecorations();
      setResult(null);
    }
  }, [query]);
  const close = () => {
    onClose();
    session.term.focus();
  };
  return (
    <div class="ssh-find" role="search">
      <Search size={14} aria-hidden="true" class="muted" />
      <input
        ref={input}
        class="input"
        type="search"
        aria-label={t("在终端输出中搜索")}
        placeholder={t("搜索输出")}
        value={query}
        onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            find(!e.shiftKey);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            close();
          }
        }}
      />
      <span class="ssh-find-count mono" aria-live="polite">
        {query ? (result && result.count > 0 ? `${result.index + 1}/${result.count}` : t("无结果")) : ""}
      </span>
      <IconButton size="sm" label={t("上一个")} icon={<ChevronUp size={15} />} onClick={() => find(false)} />
      <IconButton size="sm" label={t("下一个")} icon={<ChevronDown size={15} />} onClick={() => find(true)} />
      <IconButton size="sm" label={t("关闭搜索")} icon={<X size={15} />} onClick={close} />
    </div>
  );
}
