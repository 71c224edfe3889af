// One file pane: a path bar, a sortable list of the folder's entries and, on the server
// side, new folder, rename in place and delete. A row's actions are in its menu (the
// right button, the row's "more" mark, the menu key or Shift+F10); F2 and Delete rename
// and delete the focused row directly. Pages are fetched as the list scrolls
// towards the end of what is loaded; only the rows in view (plus a margin) are in the
// DOM, so a folder of 10000 entries scrolls as lightly as one of ten.
import type { ComponentChildren, InputHTMLAttributes } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { ArrowUp, Ellipsis, Eye, EyeOff, File, FileSymlink, Folder, FolderPlus, House, RefreshCw } from "lucide-preact";
import { Button, Dialog, IconButton, Menu, Spinner, type MenuItem } from "../../../components";
import { t } from "../../../i18n";
import { asSshError, type FileEntry } from "../api";
import { childOf, fileErrorText, nameProblem, parentOf, sizeText, sortEntries, timeText, type SortKey, type SortOrder } from "./model";
import type { FileSource } from "./source";
import { acceptDrop, dragTypeOf, encodeDrag, type DragPayload } from "../transfers/model";

const ROW = 26;
const OVERSCAN = 8;
/** Fetch the next page once the view comes this many rows near the end of what is loaded. */
const PREFETCH = 60;

interface Listing {
  path: string;
  entries: FileEntry[];
  next: string | number | null;
  capped: boolean;
  skipped: number;
}

type Editing = { mode: "rename"; name: string } | { mode: "new" } | null;

/** Where the pane is and what is chosen in it, for the transfer buttons around it. */
export interface PaneState {
  /** The listed folder (canonical), or null before the first listing. */
  path: string | null;
  /** The chosen entries, in list order. */
  chosen: FileEntry[];
}

export interface PaneTransfers {
  /** Panes of one session share the group; entries are dragged only within it. */
  group: string;
  /** Buttons in the pane's head for the current folder and choice. */
  actions?: (state: PaneState) => ComponentChildren;
  /** The same transfers as items of a row's menu, for the current folder and choice. */
  menuItems?: (state: PaneState) => MenuItem[];
  /** Entries dropped from the other pane into this one's folder. */
  onDrop?: (from: DragPayload, into: string) => void;
  /** What a drop does, said while entries are dragged over the pane. */
  dropHint?: string;
  /** Each change reloads the folder (files arrived), keeping the choice. */
  reload?: number;
  onState?: (state: PaneState) => void;
}

export function FilePane({ source, title, id, transfers }: { source: FileSource; title: string; id: string; transfers?: PaneTransfers }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [typed, setTyped] = useState(source.start);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [order, setOrder] = useState<SortOrder>({ key: "name", ascending: true });
  const [showHidden, setShowHidden] = useState(false);
  // `selected` is the focused row; `chosen` the rows a transfer takes (Ctrl/⌘ and Shift add).
  const [selected, setSelected] = useState<string | null>(null);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [dropping, setDropping] = useState(false);
  const [editing, setEditing] = useState<Editing>(null);
  const [draftName, setDraftName] = useState("");
  const [editError, setEditError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<FileEntry | null>(null);
  // The row whose menu is open, and where the menu stands.
  const [menu, setMenu] = useState<{ name: string; at: { x: number; y: number } } | null>(null);
  const [busy, setBusy] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(300);
  const listRef = useRef<HTMLDivElement>(null);
  // Answers to an older request (another folder, a refresh) are dropped.
  const generation = useRef(0);
  const loadingMore = useRef(false);
  const revealPending = useRef(false);

  const rows = useMemo(() => (listing ? sortEntries(listing.entries, order, showHidden) : []), [listing, order, showHidden]);
  const selectedIndex = selected === null ? -1 : rows.findIndex((r) => r.name === selected);
  const chosenRows = useMemo(() => rows.filter((r) => chosen.has(r.name)), [rows, chosen]);
  const paneState = useMemo<PaneState>(() => ({ path: listing?.path ?? null, chosen: chosenRows }), [listing?.path, chosenRows]);
  useEffect(() => transfers?.onState?.(paneState), [paneState]);
  const anchor = useRef<string | null>(null);

  function pick(name: string | null) {
    setSelected(name);
    setChosen(new Set(name === null ? [] : [name]));
    anchor.current = name;
  }

  function clickRow(entry: FileEntry, index: number, e: MouseEvent) {
    const from = anchor.current === null ? -1 : rows.findIndex((r) => r.name === anchor.current);
    if (e.shiftKey && from >= 0) {
      const [lo, hi] = from < index ? [from, index] : [index, from];
      setChosen(new Set(rows.slice(lo, hi + 1).map((r) => r.name)));
      setSelected(entry.name);
    } else if (e.ctrlKey || e.metaKey) {
      setChosen((c) => {
        const next = new Set(c);
        if (!next.delete(entry.name)) next.add(entry.name);
        return next;
      });
      setSelected(entry.name);
      anchor.current = entry.name;
    } else {
      pick(entry.name);
    }
  }

  // Entries leave by drag for the other pane of the session: the chosen ones when the
  // drag starts on one of them, else the row itself.
  function dragStart(entry: FileEntry, e: DragEvent) {
    if (!transfers || !listing || !e.dataTransfer) return;
    let names = [entry.name];
    if (chosen.has(entry.name)) names = chosenRows.map((r) => r.name);
    else pick(entry.name);
    e.dataTransfer.setData(dragTypeOf(source.side), encodeDrag({ group: transfers.group, side: source.side, directory: listing.path, names }));
    e.dataTransfer.effectAllowed = "copy";
  }

  const takesDrop = (e: DragEvent) => !!transfers?.onDrop && !!listing && !!e.dataTransfer?.types.includes(dragTypeOf(source.side === "remote" ? "local" : "remote"));

  function dragOver(e: DragEvent) {
    if (!takesDrop(e)) return;
    e.preventDefault();
    e.dataTransfer!.dropEffect = "copy";
    setDropping(true);
  }

  function dragLeave(e: DragEvent) {
    const to = e.relatedTarget as Node | null;
    if (!to || !(e.currentTarget as HTMLElement).contains(to)) setDropping(false);
  }

  function drop(e: DragEvent) {
    setDropping(false);
    if (!takesDrop(e)) return;
    e.preventDefault();
    const other = source.side === "remote" ? "local" : "remote";
    const payload = acceptDrop(e.dataTransfer!.getData(dragTypeOf(other)), transfers!.group, source.side);
    if (payload) transfers!.onDrop!(payload, listing!.path);
  }

  useEffect(() => {
    if (transfers?.reload && listing) void open(listing.path, selected);
  }, [transfers?.reload]);

  async function open(path: string, select: string | null = null) {
    const gen = ++generation.current;
    loadingMore.current = false;
    setLoading(true);
    setError(null);
    setEditing(null);
    setMenu(null);
    try {
      const page = await source.list(path, null);
      if (gen !== generation.current) return;
      setListing({ path: page.path, entries: page.entries, next: page.next, capped: page.capped, skipped: page.skipped });
      setTyped(page.path);
      pick(select);
      revealPending.current = select !== null;
      if (listRef.current && select === null) listRef.current.scrollTop = 0;
    } catch (e) {
      if (gen !== generation.current) return;
      setError(fileErrorText(source.side, asSshError(e)));
      setTyped(listing?.path ?? path);
    } finally {
      if (gen === generation.current) setLoading(false);
    }
  }

  async function loadMore() {
    if (!listing || listing.next === null || loadingMore.current) return;
    const gen = generation.current;
    loadingMore.current = true;
    setLoading(true);
    try {
      const page = await source.list(listing.path, listing.next);
      if (gen !== generation.current) return;
      setListing((l) =>
        l ? { ...l, entries: l.entries.concat(page.entries), next: page.next, capped: page.capped, skipped: page.skipped } : l,
      );
    } catch (e) {
      if (gen !== generation.current) return;
      setError(fileErrorText(source.side, asSshError(e)));
      setListing((l) => (l ? { ...l, next: null } : l));
    } finally {
      if (gen === generation.current) {
        loadingMore.current = false;
        setLoading(false);
      }
    }
  }

  useEffect(() => {
    void open(source.start);
  }, [source]);

  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setHeight(el.clientHeight));
    observer.observe(el);
    setHeight(el.clientHeight);
    return () => observer.disconnect();
  }, []);

  const first = Math.max(0, Math.floor(scrollTop / ROW) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((scrollTop + height) / ROW) + OVERSCAN);

  // Keep pages coming while the view is near the end of the loaded rows.
  useEffect(() => {
    if (listing?.next != null && !loadingMore.current && last + PREFETCH >= rows.length) void loadMore();
  }, [last, rows.length, listing]);

  function reveal(index: number) {
    const el = listRef.current;
    if (!el) return;
    const top = index * ROW;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW - el.clientHeight;
  }

  // A fresh listing that names an entry to select (after a rename, going up) shows it.
  useEffect(() => {
    if (!revealPending.current || selectedIndex < 0) return;
    revealPending.current = false;
    reveal(selectedIndex);
  }, [rows, selectedIndex]);

  function move(index: number) {
    if (rows.length === 0) return;
    const i = Math.max(0, Math.min(rows.length - 1, index));
    pick(rows[i]!.name);
    reveal(i);
  }

  function activate(entry: FileEntry) {
    if (!listing) return;
    if (entry.kind === "directory" || entry.kind === "symlink") void open(childOf(listing.path, entry.name));
  }

  function goUp() {
    if (!listing) return;
    const here = listing.path.replace(/\/+$/, "").split("/").pop() ?? null;
    void open(parentOf(listing.path), here || null);
  }

  // A row's menu acts on the chosen rows when it opens on one of them, else on the row alone.
  function openMenu(entry: FileEntry, at: { x: number; y: number }) {
    if (menuItems(entry).length === 0) return;
    if (!chosen.has(entry.name)) pick(entry.name);
    else setSelected(entry.name);
    listRef.current?.focus();
    setMenu({ name: entry.name, at });
  }

  function openMenuAtRow(index: number) {
    const entry = rows[index];
    const row = listRef.current?.querySelector(`#${CSS.escape(`${id}-row-${index}`)}`);
    if (!entry || !row) return;
    const box = row.getBoundingClientRect();
    openMenu(entry, { x: box.left + 24, y: box.bottom });
  }

  function menuItems(entry: FileEntry): MenuItem[] {
    const items: MenuItem[] = [];
    if (entry.kind === "directory" || entry.kind === "symlink") items.push({ label: t("打开"), shortcut: "Enter", onSelect: () => activate(entry) });
    for (const [i, item] of (transfers?.menuItems?.(paneState) ?? []).entries()) items.push({ ...item, separated: i === 0 });
    if (source.edit) {
      items.push({ label: t("重命名"), shortcut: "F2", separated: true, onSelect: () => startRename(entry) });
      items.push({ label: t("删除"), shortcut: "Delete", danger: true, onSelect: () => setConfirm(entry) });
    }
    return items;
  }

  function startRename(entry: FileEntry) {
    if (!source.edit) return;
    setEditing({ mode: "rename", name: entry.name });
    setDraftName(entry.name);
    setEditError(null);
  }

  function startNew() {
    if (!source.edit || !listing) return;
    setEditing({ mode: "new" });
    setDraftName("");
    setEditError(null);
  }

  async function commitEdit() {
    if (!editing || !listing || !source.edit) return;
    const name = draftName;
    const problem = nameProblem(name);
    if (problem) return setEditError(problem);
    if (editing.mode === "rename" && name === editing.name) return setEditing(null);
    setBusy(true);
    try {
      if (editing.mode === "new") await source.edit.makeDirectory(listing.path, name);
      else await source.edit.rename(listing.path, editing.name, name);
      setEditing(null);
      await open(listing.path, name);
      listRef.current?.focus();
    } catch (e) {
      setEditError(fileErrorText(source.side, asSshError(e)));
    } finally {
      setBusy(false);
    }
  }

  function cancelEdit() {
    setEditing(null);
    setEditError(null);
    listRef.current?.focus();
  }

  async function remove() {
    if (!confirm || !listing || !source.edit) return;
    setBusy(true);
    try {
      await source.edit.remove(listing.path, confirm.name, confirm.kind === "directory");
      const at = rows.findIndex((r) => r.name === confirm.name);
      const neighbour = rows[at + 1] ?? rows[at - 1] ?? null;
      setConfirm(null);
      await open(listing.path, neighbour?.name ?? null);
      listRef.current?.focus();
    } catch (e) {
      setConfirm(null);
      setError(fileErrorText(source.side, asSshError(e)));
    } finally {
      setBusy(false);
    }
  }

  function onKeyDown(e: KeyboardEvent) {
    if (editing) return;
    const page = Math.max(1, Math.floor(height / ROW) - 1);
    const entry = selectedIndex >= 0 ? rows[selectedIndex]! : null;
    switch (e.key) {
      case "ArrowDown":
        move(selectedIndex + 1);
        break;
      case "ArrowUp":
        move(selectedIndex < 0 ? 0 : selectedIndex - 1);
        break;
      case "Home":
        move(0);
        break;
      case "End":
        move(rows.length - 1);
        break;
      case "PageDown":
        move(selectedIndex + page);
        break;
      case "PageUp":
        move(selectedIndex - page);
        break;
      case "Enter":
        if (entry) activate(entry);
        break;
      case "Backspace":
        goUp();
        break;
      case "F2":
        if (entry) startRename(entry);
        break;
      case "Delete":
        if (entry && source.edit) setConfirm(entry);
        break;
      case "F10":
        if (!e.shiftKey) return;
        if (selectedIndex >= 0) openMenuAtRow(selectedIndex);
        break;
      case "ContextMenu":
        if (selectedIndex >= 0) openMenuAtRow(selectedIndex);
        break;
      case "a":
        if (!(e.ctrlKey || e.metaKey)) return;
        setChosen(new Set(rows.map((r) => r.name)));
        break;
      default:
        return;
    }
    e.preventDefault();
  }

  function sortBy(key: SortKey) {
    setOrder((o) => (o.key === key ? { key, ascending: !o.ascending } : { key, ascending: true }));
  }

  // The list is a list box, not a grid: the column heads are sort buttons that say their order.
  const header = (key: SortKey, label: string) => (
    <div class={`files-col files-col-${key}`}>
      <button type="button" class="files-sort" aria-pressed={order.key === key} onClick={() => sortBy(key)}>
        {label}
        {order.key === key && <span aria-hidden="true">{order.ascending ? " ↑" : " ↓"}</span>}
        {order.key === key && <span class="visually-hidden">{order.ascending ? t("（升序）") : t("（降序）")}</span>}
      </button>
    </div>
  );

  const nameEditor = (
    <span class="files-edit">
      <AutoFocusInput
        class="input files-edit-input"
        aria-label={editing?.mode === "new" ? t("新文件夹名称") : t("新名称")}
        aria-invalid={editError ? true : undefined}
        value={draftName}
        disabled={busy}
        onInput={(e: Event) => {
          setDraftName((e.target as HTMLInputElement).value);
          setEditError(null);
        }}
        onKeyDown={(e: KeyboardEvent) => {
          e.stopPropagation();
          if (e.key === "Enter") void commitEdit();
          else if (e.key === "Escape") cancelEdit();
        }}
      />
    </span>
  );

  const activeId = selectedIndex >= 0 ? `${id}-row-${selectedIndex}` : undefined;

  return (
    <section
      class={`files-pane${dropping ? " is-dropping" : ""}`}
      aria-label={title}
      data-pane
      data-side={source.side}
      onDragOver={dragOver}
      onDragEnter={dragOver}
      onDragLeave={dragLeave}
      onDrop={drop}
    >
      <div class="files-head">
        <span class="files-title">{title}</span>
        <IconButton size="sm" label={t("上一级")} title={t("上一级")} icon={<ArrowUp size={14} />} disabled={!listing || listing.path === "/"} onClick={goUp} />
        <IconButton size="sm" label={t("主目录")} title={t("主目录")} icon={<House size={14} />} onClick={() => void open(source.home)} />
        <IconButton size="sm" label={t("刷新")} title={t("刷新")} icon={<RefreshCw size={14} />} onClick={() => listing && void open(listing.path, selected)} />
        {source.edit && <IconButton size="sm" label={t("新建文件夹")} title={t("新建文件夹")} icon={<FolderPlus size={14} />} disabled={!listing} onClick={startNew} />}
        <IconButton
          size="sm"
          label={t("显示隐藏文件")}
          title={t("显示隐藏文件")}
          aria-pressed={showHidden}
          class={showHidden ? "is-on" : undefined}
          icon={showHidden ? <Eye size={14} /> : <EyeOff size={14} />}
          onClick={() => setShowHidden((v) => !v)}
        />
        {transfers?.actions && <span class="files-transfer-actions">{transfers.actions(paneState)}</span>}
      </div>
      <form
        class="files-path"
        onSubmit={(e) => {
          e.preventDefault();
          if (typed.trim()) void open(typed.trim());
        }}
      >
        <input class="input files-path-input" aria-label={t("{0}路径", title)} value={typed} spellcheck={false} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
        {loading && <Spinner size={14} />}
      </form>
      {error && (
        <div class="files-error" role="alert">
          {error}
        </div>
      )}
      {editing?.mode === "new" && (
        <div class="files-new">
          <Folder size={14} aria-hidden="true" />
          {nameEditor}
        </div>
      )}
      {editError && (
        <div class="files-error" role="alert">
          {editError}
        </div>
      )}
      <div class="files-header">
        {header("name", t("名称"))}
        {header("size", t("大小"))}
        {header("modified", t("修改时间"))}
        <span class="files-col-more" aria-hidden="true" />
      </div>
      <div
        ref={listRef}
        class="files-list"
        // An empty folder has no options: then the list is a plain group with its message.
        role={rows.length ? "listbox" : "group"}
        aria-multiselectable={transfers && rows.length ? true : undefined}
        tabIndex={0}
        aria-label={t("{0}中的项目", title)}
        aria-activedescendant={activeId}
        onScroll={(e) => setScrollTop((e.target as HTMLDivElement).scrollTop)}
        onKeyDown={onKeyDown}
        onContextMenu={(e) => {
          e.preventDefault();
          const row = (e.target as HTMLElement).closest<HTMLElement>('[role="option"]');
          const index = row ? Number(row.dataset.index) : -1;
          if (index >= 0 && rows[index]) openMenu(rows[index]!, { x: e.clientX, y: e.clientY });
          // From the keyboard (the menu key, Shift+F10) the event names the list: the focused row's menu.
          else if (!row && e.button !== 2 && !menu && selectedIndex >= 0) openMenuAtRow(selectedIndex);
        }}
      >
        <div class="files-spacer" style={{ height: `${rows.length * ROW}px` }}>
          {rows.slice(first, last).map((entry, k) => {
            const i = first + k;
            const renaming = editing?.mode === "rename" && editing.name === entry.name;
            return (
              <div
                key={entry.name}
                id={`${id}-row-${i}`}
                data-index={i}
                role="option"
                aria-selected={chosen.has(entry.name)}
                class={`files-row${chosen.has(entry.name) ? " is-selected" : ""}${i === selectedIndex ? " is-focused" : ""}`}
                style={{ top: `${i * ROW}px` }}
                draggable={!!transfers && !renaming}
                onDragStart={(e) => dragStart(entry, e)}
                onClick={(e) => clickRow(entry, i, e)}
                onDblClick={() => activate(entry)}
              >
                <span class="files-col files-col-name">
                  <KindIcon kind={entry.kind} />
                  {renaming ? nameEditor : <span class="files-name" title={entry.name}>{entry.name}</span>}
                </span>
                <span class="files-col files-col-size">{sizeText(entry)}</span>
                <span class="files-col files-col-modified">{timeText(entry.modified_at)}</span>
                {/* For the mouse: an option holds no controls; the keyboard opens the same menu with the menu key or Shift+F10. */}
                {!renaming && (
                  <span
                    class="files-row-more"
                    aria-hidden="true"
                    title={t("{0} 的操作", entry.name)}
                    onMouseDown={(e) => e.preventDefault()}
                    onClick={(e) => {
                      e.stopPropagation();
                      const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
                      openMenu(entry, { x: box.left, y: box.bottom });
                    }}
                  >
                    <Ellipsis size={14} />
                  </span>
                )}
              </div>
            );
          })}
        </div>
        {listing && rows.length === 0 && !loading && <div class="files-empty">{t("空文件夹")}</div>}
      </div>
      <div class="files-foot">
        <span>{listing ? (listing.next !== null ? t("已载入 {0} 项", rows.length) : t("{0} 项", rows.length)) : ""}</span>
        {chosen.size > 1 && <span class="files-chosen">{t("已选择 {0} 项", chosen.size)}</span>}
        {listing?.capped && <span class="files-capped">{t("只显示前 10000 项")}</span>}
        {listing && listing.skipped > 0 && (
          <span class="files-capped" title={t("名称不是 UTF-8 的项无法显示或传输")}>
            {t("已隐藏 {0} 个名称无法识别的项", listing.skipped)}
          </span>
        )}
      </div>
      {dropping && transfers?.dropHint && (
        <div class="files-drop" aria-hidden="true">
          {transfers.dropHint}
        </div>
      )}
      {menu && rows.some((r) => r.name === menu.name) && (
        <Menu label={t("{0} 的操作", menu.name)} at={menu.at} items={menuItems(rows.find((r) => r.name === menu.name)!)} onClose={() => setMenu(null)} />
      )}
      <Dialog
        open={confirm !== null}
        title={confirm?.kind === "directory" ? t("删除文件夹？") : t("删除文件？")}
        description={
          confirm && listing
            ? confirm.kind === "directory"
              ? t("将从服务器删除文件夹“{0}”及其中的全部内容：{1}", confirm.name, childOf(listing.path, confirm.name))
              : t("将从服务器删除“{0}”：{1}", confirm.name, childOf(listing.path, confirm.name))
            : undefined
        }
        onClose={() => setConfirm(null)}
        dismissible={!busy}
        size="sm"
        footer={
          <>
            <Button onClick={() => setConfirm(null)} disabled={busy}>
              {t("取消")}
            </Button>
            <Button variant="danger" loading={busy} onClick={() => void remove()}>
              {t("删除")}
            </Button>
          </>
        }
      />
    </section>
  );
}

function KindIcon({ kind }: { kind: FileEntry["kind"] }) {
  if (kind === "directory") return <Folder size={14} class="files-icon is-folder" aria-hidden="true" />;
  if (kind === "symlink") return <FileSymlink size={14} class="files-icon" aria-hidden="true" />;
  return <File size={14} class="files-icon" aria-hidden="true" />;
}

/** The name field of a new folder or a rename: it takes the keyboard when it appears. */
function AutoFocusInput(props: InputHTMLAttributes<HTMLInputElement>) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return <input ref={ref} {...props} />;
}
