// The left column: saved connections (searchable, grouped, with their colours) above the
// tables of the chosen connection, each table with its columns and a hide switch.
import { useState } from "preact/hooks";
import { ChevronDown, ChevronRight, Eye, EyeOff, KeyRound, Pencil, Plus, RefreshCw, Search, Table2 } from "lucide-preact";
import { Button, IconButton, Notice, Spinner } from "../../components";
import { t } from "../../i18n";
import type { DatabaseColumn } from "./api";
import { addressOf, displayName, ENGINE_NAME, groupConnections, type Connection } from "./model";

export type TablesState =
  | { kind: "none" }
  | { kind: "loading" }
  | { kind: "failed"; error: string }
  | { kind: "ready"; tables: string[] };

export type ColumnsState = { kind: "loading" } | { kind: "failed"; error: string } | { kind: "ready"; columns: DatabaseColumn[] };

export interface SidebarProps {
  connections: Connection[];
  selected: string | null;
  onSelect: (id: string) => void;
  onEdit: (id: string) => void;
  onNew: () => void;
  tables: TablesState;
  hidden: string[];
  columns: Record<string, ColumnsState>;
  onRefresh: () => void;
  onToggleTable: (table: string) => void;
  onHide: (table: string, hide: boolean) => void;
  onQueryTable: (table: string) => void;
}

const ENGINE_SHORT = { postgres: "PG", mysql: "My", sqlite: "SQ" } as const;

export function Sidebar(p: SidebarProps) {
  const [filter, setFilter] = useState("");
  const [tableFilter, setTableFilter] = useState("");
  const [showHidden, setShowHidden] = useState(false);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const groups = groupConnections(p.connections, filter);
  const selected = p.connections.find((c) => c.id === p.selected) ?? null;
  const hiddenSet = new Set(p.hidden);

  const toggleGroup = (g: string) =>
    setCollapsed((s) => {
      const n = new Set(s);
      n.has(g) ? n.delete(g) : n.add(g);
      return n;
    });

  let tableList: string[] = [];
  if (p.tables.kind === "ready") {
    const q = tableFilter.trim().toLowerCase();
    tableList = p.tables.tables.filter((n) => (showHidden || !hiddenSet.has(n)) && (!q || n.toLowerCase().includes(q)));
  }
  const hiddenCount = p.tables.kind === "ready" ? p.tables.tables.filter((n) => hiddenSet.has(n)).length : 0;

  return (
    <aside class="db-sidebar" aria-label={t("连接和表")}>
      <section class="db-side-section db-conns">
        <div class="db-side-head">
          <h2>{t("已保存的连接")}</h2>
          <IconButton size="sm" label={t("新建连接")} icon={<Plus size={15} />} onClick={p.onNew} />
        </div>
        {p.connections.length > 0 && (
          <label class="db-search search-box">
            <Search size={13} aria-hidden="true" />
            <input class="db-search-input" type="search" placeholder={t("搜索连接")} aria-label={t("搜索连接")} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
          </label>
        )}
        <div class="db-conn-list">
          {p.connections.length === 0 && (
            <div class="db-side-empty">
              <p class="muted">{t("还没有保存的连接")}</p>
              <Button size="sm" variant="primary" icon={<Plus size={14} />} onClick={p.onNew}>
                {t("新建连接")}
              </Button>
            </div>
          )}
          {p.connections.length > 0 && groups.length === 0 && <p class="muted db-side-note">{t("没有匹配的连接")}</p>}
          {groups.length > 0 && (
            <div role="list" aria-label={t("已保存的连接")}>
              {groups.map(({ group, items }) => (
                <div class="db-group" key={group} role="listitem">
                  {(groups.length > 1 || group) && (
                    <button type="button" class="db-group-head" aria-expanded={!collapsed.has(group)} onClick={() => toggleGroup(group)}>
                      {collapsed.has(group) ? <ChevronRight size={13} /> : <ChevronDown size={13} />}
                      <span>{group || t("未分组")}</span>
                      <span class="db-count">{items.length}</span>
                    </button>
                  )}
                  {!collapsed.has(group) && (
                    <ul class="db-conn-items">
                      {items.map((c) => (
                        <li key={c.id} class={`db-conn${c.id === p.selected ? " is-active" : ""}`}>
                          <button
                            type="button"
                            class="db-conn-main"
                            aria-current={c.id === p.selected ? "true" : undefined}
                            onClick={() => p.onSelect(c.id)}
                            onDblClick={() => p.onEdit(c.id)}
                          >
                            <span class={`db-dot db-color-${c.color ?? "none"}`} aria-hidden="true" />
                            <span class="db-conn-text">
                              <span class="db-conn-name">{displayName(c)}</span>
                              <span class="db-conn-addr">{addressOf(c)}</span>
                            </span>
                            <span class={`db-engine db-engine-${c.engine}`} title={ENGINE_NAME[c.engine]}>
                              {ENGINE_SHORT[c.engine]}
                            </span>
                          </button>
                          <IconButton size="sm" class="db-row-action" label={t("编辑 {0}", displayName(c))} icon={<Pencil size={13} />} onClick={() => p.onEdit(c.id)} />
                        </li>
                      ))}
                    </ul>
                  )}
                </div>
              ))}
            </div>
          )}
        </div>
      </section>

      <section class="db-side-section db-tables" aria-label={t("表")}>
        <div class="db-side-head">
          <h2>{selected ? t("表 · {0}", displayName(selected)) : t("表")}</h2>
          {selected && <IconButton size="sm" label={t("刷新表")} icon={<RefreshCw size={13} />} onClick={p.onRefresh} disabled={p.tables.kind === "loading"} />}
        </div>
        {p.tables.kind === "ready" && p.tables.tables.length > 0 && (
          <label class="db-search search-box">
            <Search size={13} aria-hidden="true" />
            <input class="db-search-input" type="search" placeholder={t("筛选表")} aria-label={t("筛选表")} value={tableFilter} onInput={(e) => setTableFilter((e.target as HTMLInputElement).value)} />
          </label>
        )}
        <div class="db-table-list">
          {p.tables.kind === "none" && <p class="muted db-side-note">{selected ? "" : t("选择一个连接查看它的表")}</p>}
          {p.tables.kind === "loading" && (
            <p class="muted db-side-note" role="status">
              <Spinner size={13} /> {t("正在读取表…")}
            </p>
          )}
          {p.tables.kind === "failed" && (
            <Notice tone="danger" class="db-side-notice">
              {p.tables.error}
            </Notice>
          )}
          {p.tables.kind === "ready" && p.tables.tables.length === 0 && <p class="muted db-side-note">{t("这个数据库里没有表")}</p>}
          {p.tables.kind === "ready" && (
            <ul class="db-table-items" aria-label={t("表列表")}>
              {tableList.map((name) => {
                const cols = p.columns[name];
                const isHidden = hiddenSet.has(name);
                return (
                  <li key={name} class={`db-table${isHidden ? " is-hidden" : ""}`}>
                    <div class="db-table-row">
                      <button type="button" class="db-table-main" aria-expanded={!!cols} onClick={() => p.onToggleTable(name)} onDblClick={() => p.onQueryTable(name)} title={t("双击查询前 100 行")}>
                        {cols ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
                        <Table2 size={13} class="db-table-icon" aria-hidden="true" />
                        <span class="db-table-name">{name}</span>
                      </button>
                      <IconButton
                        size="sm"
                        class="db-row-action"
                        label={isHidden ? t("取消隐藏 {0}", name) : t("隐藏 {0}", name)}
                        icon={isHidden ? <Eye size={13} /> : <EyeOff size={13} />}
                        onClick={() => p.onHide(name, !isHidden)}
                      />
                    </div>
                    {cols && (
                      <ul class="db-columns" aria-label={t("{0} 的字段", name)}>
                        {cols.kind === "loading" && (
                          <li class="muted">
                            <Spinner size={12} />
                          </li>
                        )}
                        {cols.kind === "failed" && <li class="db-error-text">{cols.error}</li>}
                        {cols.kind === "ready" && cols.columns.length === 0 && <li class="muted">{t("没有字段")}</li>}
                        {cols.kind === "ready" &&
                          cols.columns.map((col) => (
                            <li key={col.name} class="db-column">
                              {col.primary_key ? <KeyRound size={11} class="db-pk" aria-label={t("主键")} /> : <span class="db-col-gap" />}
                              <span class="db-col-name">{col.name}</span>
                              <span class="db-col-type">
                                {col.data_type}
                                {col.nullable ? "" : " · NOT NULL"}
                              </span>
                            </li>
                          ))}
                      </ul>
                    )}
                  </li>
                );
              })}
            </ul>
          )}
          {hiddenCount > 0 && (
            <button type="button" class="db-hidden-toggle" aria-pressed={showHidden} onClick={() => setShowHidden((v) => !v)}>
              {showHidden ? <EyeOff size={12} /> : <Eye size={12} />}
              {showHidden ? t("不显示隐藏的表") : t("显示隐藏的表（{0}）", hiddenCount)}
            </button>
          )}
        </div>
      </section>
    </aside>
  );
}
