// The left column: drafts, the open files (newest first; those that cannot be read are
// marked), and the Markdown files beside the open document.
import type { ComponentChildren } from "preact";
import { FileText, FolderOpen, PenLine, Plus, Trash2, X } from "lucide-preact";
import { IconButton } from "../../components";
import { t } from "../../i18n";
import type { DraftRecord } from "./api";
import { baseName, dirName } from "./paths";

export interface OpenFileEntry {
  path: string;
  /** False when the file could not be read; null until checked. */
  available: boolean | null;
}

export interface SidebarProps {
  drafts: DraftRecord[];
  openFiles: OpenFileEntry[];
  folder: string[];
  currentDraft: string | null;
  currentPath: string | null;
  onNewDraft: () => void;
  onOpenDraft: (id: string) => void;
  onDeleteDraft: (id: string) => void;
  onOpenFile: (path: string) => void;
  onForgetFile: (path: string) => void;
  onChooseFiles: () => void;
}

function Section({ title, action, children, empty }: { title: string; action?: ComponentChildren; children: ComponentChildren[]; empty: string }) {
  return (
    <section class="md-side-section" aria-label={title}>
      <header class="md-side-head">
        <h2>{title}</h2>
        {action}
      </header>
      {children.length ? <ul class="md-side-list">{children}</ul> : <p class="md-side-empty">{empty}</p>}
    </section>
  );
}

export function timeLabel(iso: string): string {
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return "";
  const d = new Date(at);
  const now = new Date();
  const pad = (n: number) => String(n).padStart(2, "0");
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return d.toDateString() === now.toDateString() ? time : `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
}

export function Sidebar(p: SidebarProps) {
  return (
    <nav class="md-sidebar" aria-label={t("文档")}>
      <Section
        title={t("草稿")}
        empty={t("还没有草稿")}
        action={<IconButton size="sm" label={t("新建草稿")} title={t("新建草稿") + " (Ctrl+N)"} icon={<Plus size={14} />} onClick={p.onNewDraft} />}
      >
        {p.drafts.map((d) => {
          const name = d.data.title || t("未命名草稿");
          return (
            <li key={d.record_id} class={`md-side-item${d.record_id === p.currentDraft ? " is-current" : ""}`}>
              <button type="button" class="md-side-main" aria-current={d.record_id === p.currentDraft || undefined} onClick={() => p.onOpenDraft(d.record_id)}>
                <PenLine size={14} aria-hidden="true" />
                <span class="md-side-name">{name}</span>
                <span class="md-side-meta">{timeLabel(d.updated_at)}</span>
              </button>
              <IconButton size="sm" class="md-side-extra" label={t("删除草稿 {0}", name)} icon={<Trash2 size={13} />} onClick={() => p.onDeleteDraft(d.record_id)} />
            </li>
          );
        })}
      </Section>
      <Section
        title={t("打开的文件")}
        empty={t("用“打开”选择磁盘上的 Markdown 文件")}
        action={<IconButton size="sm" label={t("打开文件")} title={t("打开文件") + " (Ctrl+O)"} icon={<FolderOpen size={14} />} onClick={p.onChooseFiles} />}
      >
        {p.openFiles.map((f) => {
          const name = baseName(f.path);
          const missing = f.available === false;
          return (
            <li key={f.path} class={`md-side-item${f.path === p.currentPath ? " is-current" : ""}${missing ? " is-missing" : ""}`}>
              <button
                type="button"
                class="md-side-main"
                title={f.path}
                aria-current={f.path === p.currentPath || undefined}
                aria-label={missing ? t("{0}（不可用）", name) : name}
                onClick={() => p.onOpenFile(f.path)}
              >
                <FileText size={14} aria-hidden="true" />
                <span class="md-side-name">{name}</span>
                {/* Drawn by the style sheet: the label says the state, the title the folder. */}
                {missing ? <span class="md-side-badge" data-text={t("不可用")} /> : <span class="md-side-meta" data-text={baseName(dirName(f.path))} />}
              </button>
              <IconButton size="sm" class="md-side-extra" label={t("从列表移除 {0}", name)} icon={<X size={13} />} onClick={() => p.onForgetFile(f.path)} />
            </li>
          );
        })}
      </Section>
      {p.currentPath && (
        <Section title={t("同一文件夹")} empty={t("没有其他 Markdown 文件")}>
          {p.folder.map((path) => (
            <li key={path} class={`md-side-item${path === p.currentPath ? " is-current" : ""}`}>
              <button type="button" class="md-side-main" title={path} aria-current={path === p.currentPath || undefined} onClick={() => p.onOpenFile(path)}>
                <FileText size={14} aria-hidden="true" />
                <span class="md-side-name">{baseName(path)}</span>
              </button>
            </li>
          ))}
        </Section>
      )}
    </nav>
  );
}
