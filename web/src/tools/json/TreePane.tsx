// The structure browser: a tree of the last valid document that draws only the rows in
// view (a million nodes scroll like ten), kept in step with the editor's cursor, with
// path and value copying and a filter over keys and values.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ChevronDown, ChevronRight, ChevronsDownUp, ChevronsUpDown, Copy, Search, X } from "lucide-preact";
import { IconButton, Spinner } from "../../components";
import { t } from "../../i18n";
import { decodeJsonString, jsonPath, jsPath, keyOf, KIND, pathOf, valueTextAt, visibleRows, type Source, type Tree } from "./tree";

const ROW = 24;
const OVERSCAN = 8;
/** The filter lists at most this many matches. */
export const MAX_MATCHES = 5000;

export function kindName(kind: number): string {
  switch (kind) {
    case KIND.object:
      return t("对象");
    case KIND.array:
      return t("数组");
    case KIND.string:
      return t("字符串");
    case KIND.number:
      return t("数字");
    case KIND.boolean:
      return t("布尔");
    default:
      return "null";
  }
}

/** A scalar's text for display: a string decoded, anything else as written. */
export function scalarPreview(tree: Tree, source: Source, i: number, max = 120): string {
  if (tree.values) return (valueTextAt(tree, source, i) ?? "").slice(0, max);
  const from = tree.start[i]!;
  const to = tree.end[i]!;
  if (tree.kind[i] !== KIND.string) return source.slice(from, Math.min(to, from + max));
  if (to - from <= max * 2 + 2) return decodeJsonString(source.slice(from, to)).slice(0, max);
  // A long string: decode a head of it, cut before any escape the cut would split.
  let head = source.slice(from, from + max * 2);
  const slash = head.lastIndexOf("\\");
  if (slash > head.length - 7) head = head.slice(0, slash);
  return decodeJsonString(head + '"').slice(0, max) + "…";
}

/** The value of node `i` to copy: a string's text, anything else as written in the source. */
export function valueText(tree: Tree, source: Source, i: number): string {
  if (tree.kind[i] === KIND.string) return tree.values ? (valueTextAt(tree, source, i) ?? "") : decodeJsonString(source.slice(tree.start[i]!, tree.end[i]!));
  return source.slice(tree.start[i]!, tree.end[i]!);
}

function rowLabel(tree: Tree, source: Source, i: number): string {
  if (i === 0) return "$";
  const p = tree.parent[i]!;
  return tree.kind[p] === KIND.array ? `[${tree.index[i]}]` : (keyOf(tree, source, i) ?? "");
}

function copy(text: string, what: () => string, onCopied: (say: () => string, ok: boolean) => void) {
  void navigator.clipboard.writeText(text).then(
    () => onCopied(() => t("已复制{0}", what()), true),
    () => onCopied(() => t("无法写入剪贴板"), false),
  );
}

export interface TreePaneProps {
  tree: Tree | null;
  source: Source;
  selected: number;
  onSelect: (i: number, focusEditor: boolean) => void;
  /** A short message after a copy, worded when shown; `ok` false when the copy failed. */
  onMessage: (say: () => string, ok: boolean) => void;
  /** True while the tree shows an older text than the editor's. */
  stale: boolean;
  /** The rows of a new tree are on the screen. */
  onRendered?: () => void;
  filterRef: { current: HTMLInputElement | null };
}

export function TreePane({ tree, source, selected, onSelect, onMessage, stale, onRendered, filterRef }: TreePaneProps) {
  const [open, setOpen] = useState<Uint8Array>(() => new Uint8Array(0));
  const [openVersion, setOpenVersion] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(400);
  const [filter, setFilter] = useState("");
  const [matches, setMatches] = useState<{ list: number[]; done: boolean; more: boolean } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);

  // A new tree opens its first two levels (all of a small one).
  useEffect(() => {
    if (!tree) return;
    const o = new Uint8Array(tree.count);
    const all = tree.count <= 2000;
    for (let i = 0; i < tree.count; i++) if (all || tree.depth[i]! < 2) o[i] = 1;
    setOpen(o);
    setOpenVersion((v) => v + 1);
  }, [tree]);

  const rows = useMemo(() => (tree && open.length === tree.count ? visibleRows(tree, open) : new Int32Array(0)), [tree, open, openVersion]);

  useEffect(() => {
    if (rows.length) onRendered?.();
  }, [rows]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    setHeight(el.clientHeight);
    return () => ro.disconnect();
  }, []);

  // The filter runs in slices, so a big tree never blocks the page.
  useEffect(() => {
    const query = filter.trim().toLowerCase();
    if (!tree || !query) {
      setMatches(null);
      return;
    }
    let stopped = false;
    const found: number[] = [];
    let i = 0;
    const step = () => {
      if (stopped) return;
      const until = performance.now() + 8;
      for (; i < tree.count && found.length <= MAX_MATCHES; i++) {
        if ((i & 1023) === 0 && performance.now() > until) break;
        const key = i > 0 && tree.kind[tree.parent[i]!] === KIND.object ? (keyOf(tree, source, i) ?? "") : "";
        const k = tree.kind[i];
        const value = k === KIND.object || k === KIND.array ? "" : scalarPreview(tree, source, i, 400);
        if (key.toLowerCase().includes(query) || value.toLowerCase().includes(query)) found.push(i);
      }
      const done = i >= tree.count || found.length > MAX_MATCHES;
      setMatches({ list: found.slice(0, MAX_MATCHES), done, more: found.length > MAX_MATCHES });
      if (!done) setTimeout(step, 0);
    };
    const timer = setTimeout(step, 120);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [tree, source, filter]);

  // The selected node: its ancestors open, its row in view.
  useEffect(() => {
    if (!tree || selected < 0 || selected >= tree.count || open.length !== tree.count) return;
    let changed = false;
    for (let p = tree.parent[selected]!; p >= 0; p = tree.parent[p]!) {
      if (!open[p]) {
        open[p] = 1;
        changed = true;
      }
    }
    if (changed) setOpenVersion((v) => v + 1);
  }, [selected, tree]);

  const showing = matches ? matches.list : rows;
  const rowIndex = useMemo(() => {
    if (matches) return matches.list.indexOf(selected);
    let lo = 0;
    let hi = rows.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (rows[mid] === selected) return mid;
      if (rows[mid]! < selected) lo = mid + 1;
      else hi = mid - 1;
    }
    return -1;
  }, [rows, matches, selected]);

  useEffect(() => {
    const el = scroller.current;
    if (!el || rowIndex < 0) return;
    const top = rowIndex * ROW;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW - el.clientHeight;
  }, [rowIndex]);

  const toggle = (i: number, to?: boolean) => {
    if (!tree || tree.children[i] === 0) return;
    open[i] = to === undefined ? (open[i] ? 0 : 1) : to ? 1 : 0;
    setOpenVersion((v) => v + 1);
  };
  const setAll = (value: 0 | 1) => {
    if (!tree) return;
    // Opening everything of a huge tree would make a list of a million rows: the first
    // levels only, then.
    const limit = value && tree.count > 200_000 ? 4 : Infinity;
    for (let i = 0; i < tree.count; i++) open[i] = i === 0 ? 1 : value && tree.depth[i]! < limit ? 1 : 0;
    setOpenVersion((v) => v + 1);
  };

  const keyDown = (e: KeyboardEvent) => {
    if (!tree || showing.length === 0) return;
    const at = Math.max(0, rowIndex);
    const current = showing[at]!;
    const go = (index: number) => {
      const n = showing[Math.max(0, Math.min(showing.length - 1, index))]!;
      onSelect(n, false);
    };
    const page = Math.max(1, Math.floor(height / ROW) - 1);
    switch (e.key) {
      case "ArrowDown":
        go(rowIndex < 0 ? 0 : at + 1);
        break;
      case "ArrowUp":
        go(at - 1);
        break;
      case "PageDown":
        go(at + page);
        break;
      case "PageUp":
        go(at - page);
        break;
      case "Home":
        go(0);
        break;
      case "End":
        go(showing.length - 1);
        break;
      case "ArrowRight":
        if (matches) return;
        if (tree.children[current]! > 0 && !open[current]) toggle(current, true);
        else if (tree.children[current]! > 0) onSelect(current + 1, false);
        break;
      case "ArrowLeft":
        if (matches) return;
        if (tree.children[current]! > 0 && open[current]) toggle(current, false);
        else if (current > 0) onSelect(tree.parent[current]!, false);
        break;
      case "Enter":
        onSelect(current, true);
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const first = Math.max(0, Math.floor(scrollTop / ROW) - OVERSCAN);
  const last = Math.min(showing.length, Math.ceil((scrollTop + height) / ROW) + OVERSCAN);
  const drawn: number[] = [];
  for (let r = first; r < last; r++) drawn.push(showing[r]!);
  const hasNode = tree !== null && selected >= 0 && selected < tree.count;

  return (
    <section class="jy-tree" aria-label={t("结构")}>
      <div class="jy-tree-head">
        <label class="jy-filter">
          <Search size={14} aria-hidden="true" />
          <input
            ref={filterRef}
            type="search"
            value={filter}
            placeholder={t("筛选键和值")}
            aria-label={t("筛选键和值")}
            title={t("筛选键和值") + " (Ctrl+Shift+F)"}
            onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Escape" && filter) {
                e.preventDefault();
                setFilter("");
              } else if (e.key === "ArrowDown" || e.key === "Enter") {
                e.preventDefault();
                list.current?.focus();
                if (matches?.list.length && rowIndex < 0) onSelect(matches.list[0]!, false);
              }
            }}
          />
          {filter && <IconButton size="sm" label={t("清除筛选")} icon={<X size={13} />} onClick={() => setFilter("")} />}
        </label>
        <IconButton size="sm" label={t("全部展开")} icon={<ChevronsUpDown size={15} />} disabled={!tree || !!matches} onClick={() => setAll(1)} />
        <IconButton size="sm" label={t("全部折叠")} icon={<ChevronsDownUp size={15} />} disabled={!tree || !!matches} onClick={() => setAll(0)} />
      </div>
      <div class="jy-tree-actions" role="toolbar" aria-label={t("节点操作")}>
        <button type="button" class="jy-chip" disabled={!hasNode} onClick={() => copy(jsonPath(pathOf(tree!, source, selected)), () => "JSONPath", onMessage)}>
          <Copy size={12} aria-hidden="true" /> JSONPath
        </button>
        <button type="button" class="jy-chip" disabled={!hasNode} onClick={() => copy(jsPath(pathOf(tree!, source, selected)), () => t("JS 路径"), onMessage)}>
          <Copy size={12} aria-hidden="true" /> {t("JS 路径")}
        </button>
        <button type="button" class="jy-chip" disabled={!hasNode} onClick={() => copy(valueText(tree!, source, selected), () => t("值"), onMessage)}>
          <Copy size={12} aria-hidden="true" /> {t("值")}
        </button>
        {hasNode && (
          <code class="jy-path" title={jsonPath(pathOf(tree!, source, selected))}>
            {jsonPath(pathOf(tree!, source, selected))}
          </code>
        )}
      </div>
      {matches && (
        <div class="jy-tree-note" role="status">
          {!matches.done && <Spinner size={12} />}
          {matches.more ? t("前 {0} 个匹配", matches.list.length) : t("{0} 个匹配", matches.list.length)}
        </div>
      )}
      {stale && tree && (
        <div class="jy-tree-note is-stale" role="status">
          {t("显示的是上一次有效的内容")}
        </div>
      )}
      <div
        class="jy-tree-scroll"
        ref={scroller}
        onScroll={(e) => setScrollTop((e.target as HTMLDivElement).scrollTop)}
      >
        {!tree ? (
          <p class="jy-tree-empty">{t("有效的文档会在这里显示结构")}</p>
        ) : (
          <div
            class="jy-tree-rows"
            ref={list}
            role={matches ? "listbox" : "tree"}
            aria-label={matches ? t("匹配的路径") : t("文档结构")}
            tabIndex={0}
            aria-activedescendant={rowIndex >= first && rowIndex < last ? `jy-row-${selected}` : undefined}
            onKeyDown={keyDown}
            style={{ height: `${showing.length * ROW}px` }}
          >
            {drawn.map((i, n) => {
              const r = first + n;
              const k = tree.kind[i]!;
              const container = k === KIND.object || k === KIND.array;
              const count = tree.children[i]!;
              const top = { transform: `translateY(${r * ROW}px)` };
              if (matches) {
                return (
                  <div
                    key={i}
                    id={`jy-row-${i}`}
                    role="option"
                    aria-selected={i === selected}
                    class={`jy-row jy-match${i === selected ? " is-selected" : ""}`}
                    style={top}
                    onClick={() => onSelect(i, false)}
                  >
                    <code class="jy-match-path">{jsonPath(pathOf(tree, source, i))}</code>
                    <span class={`jy-value k-${k}`}>{container ? (k === KIND.object ? `{${count}}` : `[${count}]`) : scalarPreview(tree, source, i)}</span>
                  </div>
                );
              }
              const depth = tree.depth[i]!;
              return (
                <div
                  key={i}
                  id={`jy-row-${i}`}
                  role="treeitem"
                  aria-level={depth + 1}
                  aria-expanded={container && count > 0 ? !!open[i] : undefined}
                  aria-selected={i === selected}
                  class={`jy-row${i === selected ? " is-selected" : ""}`}
                  style={top}
                  onClick={() => onSelect(i, false)}
                >
                  <span class="jy-indent" style={{ width: `${Math.min(depth, 40) * 14}px` }} />
                  <span
                    class={`jy-twisty${container && count > 0 ? "" : " is-leaf"}`}
                    aria-hidden="true"
                    onClick={(e) => {
                      e.stopPropagation();
                      toggle(i);
                    }}
                  >
                    {container && count > 0 ? open[i] ? <ChevronDown size={13} /> : <ChevronRight size={13} /> : null}
                  </span>
                  <span class={`jy-key${i > 0 && tree.kind[tree.parent[i]!] === KIND.array ? " is-index" : ""}`}>{rowLabel(tree, source, i)}</span>
                  {container ? (
                    <span class="jy-count">{k === KIND.object ? t("{0} 个键", count) : t("{0} 个元素", count)}</span>
                  ) : (
                    <span class={`jy-value k-${k}`}>{k === KIND.string ? `"${scalarPreview(tree, source, i)}"` : scalarPreview(tree, source, i)}</span>
                  )}
                  <span class="jy-type">{kindName(k)}</span>
                </div>
              );
            })}
          </div>
        )}
      </div>
    </section>
  );
}
