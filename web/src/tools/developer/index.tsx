// The developer toolkit: a filterable list of small tools on the left, the chosen tool on
// the right. Everything runs in the page; the shell is asked only to open, read and save
// files the user picks.
import { useEffect, useRef, useState } from "preact/hooks";
import { Binary, Braces, Clock, Code, FileCode2, Fingerprint, Hash, KeyRound, Link, Search, Type } from "lucide-preact";
import { t, useLanguage } from "../../i18n";
import { ToolTitle } from "../ToolFrame";
import type { ToolPageProps } from "../types";
import { filterTools, TOOL_ENTRIES, TOOL_KEYS, type ToolKey } from "./catalog";
import { CodecTool } from "./CodecTool";
import { FileTool } from "./FileTool";
import { HashTool } from "./HashTool";
import { JwtTool } from "./JwtTool";
import { saveTool, savedTool } from "./persist";
import { TimeTool } from "./TimeTool";
import { UuidTool } from "./UuidTool";
import "./developer.css";

const ICONS: Record<ToolKey, typeof KeyRound> = {
  jwt: KeyRound,
  base64: Binary,
  url: Link,
  html: Code,
  hex: Hash,
  unicode: Type,
  "base64-file": FileCode2,
  timestamp: Clock,
  hash: Fingerprint,
  uuid: Braces,
};

function ToolBody({ tool }: { tool: ToolKey }) {
  switch (tool) {
    case "jwt":
      return <JwtTool />;
    case "base64-file":
      return <FileTool />;
    case "timestamp":
      return <TimeTool />;
    case "hash":
      return <HashTool />;
    case "uuid":
      return <UuidTool />;
    default:
      return <CodecTool codec={tool} />;
  }
}

function typingIn(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

export default function DeveloperPage({ tool, actions }: ToolPageProps) {
  useLanguage();
  const [current, setCurrent] = useState<ToolKey>(() => {
    const saved = savedTool();
    return TOOL_KEYS.includes(saved as ToolKey) ? (saved as ToolKey) : "jwt";
  });
  const [query, setQuery] = useState("");
  // Tools stay mounted once opened, so a token or a key typed there survives a look elsewhere.
  const [opened, setOpened] = useState<ToolKey[]>([current]);
  const filter = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const shown = filterTools(query);
  const entry = TOOL_ENTRIES.find((e) => e.key === current)!;

  const choose = (key: ToolKey) => {
    setCurrent(key);
    setOpened((list) => (list.includes(key) ? list : [...list, key]));
    saveTool(key);
  };

  // Ctrl+K anywhere, or "/" outside a text field, goes to the filter.
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      const k = (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === "k" || e.key === "K");
      const slash = e.key === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !typingIn(e.target);
      if (!k && !slash) return;
      if (document.querySelector("dialog[open]")) return;
      e.preventDefault();
      filter.current?.focus();
      filter.current?.select();
    };
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  const focusOption = (key: ToolKey) => list.current?.querySelector<HTMLElement>(`[data-tool="${key}"]`)?.focus();

  const moveIn = (e: KeyboardEvent) => {
    if (!shown.length) return;
    const index = shown.findIndex((x) => x.key === current);
    let next = index;
    if (e.key === "ArrowDown") next = index < 0 ? 0 : Math.min(shown.length - 1, index + 1);
    else if (e.key === "ArrowUp") next = index < 0 ? shown.length - 1 : Math.max(0, index - 1);
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = shown.length - 1;
    else return;
    e.preventDefault();
    const key = shown[next]!.key;
    choose(key);
    focusOption(key);
  };

  const onFilterKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "Enter") {
      e.preventDefault();
      const target = shown.some((x) => x.key === current) ? current : shown[0]?.key;
      if (!target) return;
      choose(target);
      if (e.key === "ArrowDown") focusOption(target);
      else document.getElementById("dev-main")?.querySelector<HTMLElement>("textarea, input, button, select")?.focus();
    } else if (e.key === "Escape" && query) {
      e.preventDefault();
      setQuery("");
    }
  };

  return (
    <div class="tool-page dev-page">
      <header class="tool-toolbar">
        <ToolTitle tool={tool} />
        <div class="tool-toolbar-actions">{actions}</div>
      </header>
      <div class="dev-body">
        <nav class="dev-nav" aria-label={t("工具列表")}>
          <div class="dev-filter">
            <Search size={14} aria-hidden="true" />
            <input
              ref={filter}
              type="search"
              value={query}
              placeholder={t("筛选工具")}
              aria-label={t("筛选工具")}
              aria-keyshortcuts="Control+K /"
              spellcheck={false}
              onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
              onKeyDown={onFilterKey}
            />
            <kbd aria-hidden="true">Ctrl K</kbd>
          </div>
          <div class="dev-list" role="listbox" aria-label={t("工具")} ref={list} onKeyDown={moveIn}>
            {shown.map((e) => {
              const Icon = ICONS[e.key];
              const selected = e.key === current;
              return (
                <div
                  role="option"
                  aria-selected={selected}
                  tabIndex={selected || (!shown.some((x) => x.key === current) && e === shown[0]) ? 0 : -1}
                  data-tool={e.key}
                  class={`dev-item${selected ? " is-selected" : ""}`}
                  onClick={() => choose(e.key)}
                >
                  <Icon size={16} aria-hidden="true" />
                  <span class="dev-item-text">
                    <span class="dev-item-name">{e.name()}</span>
                    <span class="dev-item-summary">{e.summary()}</span>
                  </span>
                </div>
              );
            })}
            {shown.length === 0 && <p class="dev-empty">{t("没有匹配的工具")}</p>}
          </div>
          <p class="dev-offline">{t("全部在本机计算，不联网")}</p>
        </nav>
        <main class="dev-main" id="dev-main" aria-labelledby="dev-tool-title">
          <div class="dev-main-inner">
            <header class="dev-head">
              <h2 id="dev-tool-title">{entry.name()}</h2>
              <p class="muted">{entry.summary()}</p>
            </header>
            {opened.map((key) => (
              <div key={key} hidden={key !== current}>
                <ToolBody tool={key} />
              </div>
            ))}
          </div>
        </main>
      </div>
    </div>
  );
}
