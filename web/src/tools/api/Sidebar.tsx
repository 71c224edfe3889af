// The collections tree: collections, folders and requests, each with a menu to add,
// rename, duplicate, move and delete. Keyboard: F2 renames, Delete deletes,
// Alt+Up/Down moves, Enter opens a request or toggles a folder.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ChevronDown, ChevronRight, FilePlus, Folder, FolderPlus, Layers, MoreHorizontal } from "lucide-preact";
import { Button, IconButton } from "../../components";
import { t } from "../../i18n";
import type { Collection, NodeKind, TreeItem, Workspace } from "./model";

export type TreeAction = "new-request" | "new-folder" | "rename" | "duplicate" | "up" | "down" | "delete";

export interface SidebarProps {
  ws: Workspace;
  activeRequestId: string | null;
  /** The node being renamed inline. */
  renaming: string | null;
  onRenameDone: (id: string, name: string | null) => void;
  onOpen: (requestId: string) => void;
  onAction: (id: string, kind: NodeKind, action: TreeAction) => void;
  onNewCollection: () => void;
  /** A request without choosing its place first (the page decides where it goes). */
  onNewRequest: () => void;
  footer: ComponentChildren;
}

export function Sidebar({ ws, activeRequestId, renaming, onRenameDone, onOpen, onAction, onNewCollection, onNewRequest, footer }: SidebarProps) {
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [menu, setMenu] = useState<{ id: string; kind: NodeKind } | null>(null);
  // A node named with Enter (or left with Escape) takes the focus back from its field.
  const focusAfterRename = useRef<string | null>(null);
  const tree = useRef<HTMLUListElement>(null);
  useEffect(() => {
    const id = focusAfterRename.current;
    if (!id || renaming === id) return;
    focusAfterRename.current = null;
    tree.current?.querySelector<HTMLElement>(`.tree-row[data-node="${CSS.escape(id)}"]`)?.focus();
  });
  const toggle = (id: string) =>
    setCollapsed((s) => {
      const next = new Set(s);
      next.has(id) ? next.delete(id) : next.add(id);
      return next;
    });

  const node = (n: Collection | TreeItem, kind: NodeKind, depth: number) => {
    const open = !collapsed.has(n.id);
    const isRequest = kind === "request";
    const req = isRequest ? (n as Extract<TreeItem, { kind: "request" }>) : null;
    const items = isRequest ? [] : (n as Collection).items;
    const onKey = (e: KeyboardEvent) => {
      if (e.target !== e.currentTarget) return;
      if (e.key === "F2") onAction(n.id, kind, "rename");
      else if (e.key === "Delete") onAction(n.id, kind, "delete");
      else if (e.altKey && e.key === "ArrowUp") onAction(n.id, kind, "up");
      else if (e.altKey && e.key === "ArrowDown") onAction(n.id, kind, "down");
      else if (e.key === "Enter" || e.key === " ") isRequest ? onOpen(n.id) : toggle(n.id);
      else if (!isRequest && e.key === "ArrowRight" && !open) toggle(n.id);
      else if (!isRequest && e.key === "ArrowLeft" && open) toggle(n.id);
      else return;
      e.preventDefault();
    };
    const name = n.name || (isRequest ? t("未命名请求") : t("未命名"));
    return (
      // The row is the tree item (it has the focus); its label is the name it shows, the method
      // badge drawn by the style sheet.
      <li role="none" key={n.id}>
        <div
          role="treeitem"
          aria-label={name}
          aria-level={depth + 1}
          aria-expanded={isRequest ? undefined : open}
          aria-selected={req ? req.id === activeRequestId : undefined}
          class={`tree-row tree-${kind}${req && req.id === activeRequestId ? " is-active" : ""}${menu?.id === n.id ? " is-menu-open" : ""}`}
          style={{ paddingLeft: `${8 + depth * 14}px` }}
          data-node={n.id}
          tabIndex={0}
          onKeyDown={onKey}
          onClick={() => (isRequest ? onOpen(n.id) : toggle(n.id))}
          onDblClick={() => onAction(n.id, kind, "rename")}
          onContextMenu={(e) => {
            e.preventDefault();
            setMenu({ id: n.id, kind });
          }}
        >
          <span class="tree-icon" aria-hidden="true">
            {isRequest ? (
              <span class={`method-badge method-${req!.request.method.toLowerCase()}`} data-method={shortMethod(req!.request.method)} />
            ) : (
              <>
                {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
                {kind === "collection" ? <Layers size={14} /> : <Folder size={14} />}
              </>
            )}
          </span>
          {renaming === n.id ? (
            <RenameField
              initial={n.name}
              label={t("新名称")}
              onDone={(v, byKey) => {
                if (byKey) focusAfterRename.current = n.id;
                onRenameDone(n.id, v);
              }}
            />
          ) : (
            <span class="tree-name">{name}</span>
          )}
          <span class="tree-more">
            <IconButton
              size="sm"
              label={t("{0} 的操作", name)}
              icon={<MoreHorizontal size={14} />}
              aria-haspopup="menu"
              aria-expanded={menu?.id === n.id}
              onClick={(e) => {
                e.stopPropagation();
                setMenu(menu?.id === n.id ? null : { id: n.id, kind });
              }}
            />
          </span>
        </div>
        {!isRequest && open && items.length > 0 && (
          <ul role="group">{items.map((child) => node(child, child.kind, depth + 1))}</ul>
        )}
      </li>
    );
  };

  return (
    <aside class="api-sidebar" aria-label={t("集合")}>
      <div class="api-sidebar-head">
        <h2>{t("集合")}</h2>
        <IconButton size="sm" label={t("新建请求")} title={t("新建请求") + " (Ctrl+Alt+N)"} icon={<FilePlus size={15} />} onClick={onNewRequest} />
        <IconButton size="sm" label={t("新建集合")} icon={<FolderPlus size={15} />} onClick={onNewCollection} />
      </div>
      {ws.collections.length === 0 ? (
        <div class="api-sidebar-empty">
          <p class="muted">{t("还没有集合。集合把相关的请求放在一起。")}</p>
          <Button size="sm" icon={<FolderPlus size={14} />} onClick={onNewCollection}>
            {t("新建集合")}
          </Button>
        </div>
      ) : (
        <ul class="api-tree" role="tree" aria-label={t("集合")} ref={tree}>
          {ws.collections.map((c) => node(c, "collection", 0))}
        </ul>
      )}
      {/* Outside the tree: a row's name is its own visible text, and a tree holds only its items. */}
      {menu && (
        <NodeMenu
          kind={menu.kind}
          anchor={tree.current?.querySelector<HTMLElement>(`[data-node="${CSS.escape(menu.id)}"]`) ?? null}
          onClose={(byKey) => {
            const row = tree.current?.querySelector<HTMLElement>(`[data-node="${CSS.escape(menu.id)}"]`);
            setMenu(null);
            if (byKey) row?.focus();
          }}
          onPick={(a) => onAction(menu.id, menu.kind, a)}
        />
      )}
      <div class="api-sidebar-foot">{footer}</div>
    </aside>
  );
}

function shortMethod(m: string): string {
  const up = m.toUpperCase();
  return up === "DELETE" ? "DEL" : up === "OPTIONS" ? "OPT" : up.slice(0, 5);
}

/** `onDone(name, byKey)`: the new name (null: unchanged); `byKey` when Enter or Escape ended it. */
function RenameField({ initial, label, onDone }: { initial: string; label: string; onDone: (v: string | null, byKey: boolean) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (v: string | null, byKey = false) => {
    if (done.current) return;
    done.current = true;
    onDone(v, byKey);
  };
  return (
    <input
      ref={ref}
      class="field tree-rename"
      defaultValue={initial}
      aria-label={label}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") finish((e.target as HTMLInputElement).value.trim() || initial, true);
        else if (e.key === "Escape") finish(null, true);
      }}
      onBlur={(e) => finish((e.target as HTMLInputElement).value.trim() || initial)}
    />
  );
}

function NodeMenu({ kind, anchor, onPick, onClose }: { kind: NodeKind; anchor: HTMLElement | null; onPick: (a: TreeAction) => void; onClose: (byKey?: boolean) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  // Under its row's right end, kept inside the window.
  const box = anchor?.getBoundingClientRect();
  const place = box ? { top: `${Math.min(box.bottom - 2, window.innerHeight - 260)}px`, left: `${Math.max(4, box.right - 154)}px` } : undefined;
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const away = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, []);
  const items: [TreeAction, string][] = [
    ...(kind !== "request"
      ? ([
          ["new-request", t("新建请求")],
          ["new-folder", t("新建文件夹")],
        ] as [TreeAction, string][])
      : []),
    ["rename", t("重命名")],
    ["duplicate", t("复制一份")],
    ["up", t("上移")],
    ["down", t("下移")],
    ["delete", t("删除")],
  ];
  const onKey = (e: KeyboardEvent) => {
    const list = [...(ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const i = list.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") onClose(true);
    else if (e.key === "ArrowDown") list[(i + 1) % list.length]?.focus();
    else if (e.key === "ArrowUp") list[(i - 1 + list.length) % list.length]?.focus();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div class="tree-menu" role="menu" ref={ref} style={place} onKeyDown={onKey} onClick={(e) => e.stopPropagation()}>
      {items.map(([action, label]) => (
        <button
          type="button"
          role="menuitem"
          class={`tree-menu-item${action === "delete" ? " is-danger" : ""}`}
          key={action}
          onClick={() => {
            onClose();
            onPick(action);
          }}
        >
          {label}
        </button>
      ))}
    </div>
  );
}
