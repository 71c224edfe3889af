// The Database tool's own records: saved connections, query tabs, history entries and
// hidden tables, as the page keeps them in its four files. Reading is forgiving (a file
// written by an older page still opens); the native side checks what it must on save.
import type { Classification, Engine, QueryOutput, ServerConfig, SslSettings, Target, WriteCount } from "./api";

export const COLORS = ["red", "orange", "yellow", "green", "blue", "purple", "pink"] as const;
export type Color = (typeof COLORS)[number];

export interface Connection {
  id: string;
  name: string;
  engine: Engine;
  group: string;
  color: Color | null;
  host: string;
  port: number | null;
  user: string;
  database: string;
  /** The SQLite file. */
  path: string;
  connect_timeout_ms: number | null;
  ssl: SslSettings | null;
  /** The password lives in the system keychain under the connection's id. */
  remember_password: boolean;
}

export interface QueryTab {
  id: string;
  title: string;
  connectionId: string | null;
  sql: string;
}

export interface HistoryEntry {
  id: string;
  connectionId: string;
  sql: string;
  /** UTC, RFC 3339. */
  at: string;
  ok: boolean;
  duration_ms: number;
  rows: number | null;
  affected_rows: number | null;
  error: string | null;
}

/** connection id → database (or SQLite path) → hidden table names */
export type Hidden = Record<string, Record<string, string[]>>;

export const HISTORY_LIMIT = 500;
export const DEFAULT_PORT: Record<Engine, number | null> = { postgres: 5432, mysql: 3306, sqlite: null };
export const ENGINE_NAME: Record<Engine, string> = { postgres: "PostgreSQL", mysql: "MySQL", sqlite: "SQLite" };

export const newId = (): string => crypto.randomUUID();

export function newConnection(engine: Engine = "postgres"): Connection {
  return {
    id: newId(),
    name: "",
    engine,
    group: "",
    color: null,
    host: engine === "sqlite" ? "" : "127.0.0.1",
    port: null,
    user: "",
    database: "",
    path: "",
    connect_timeout_ms: null,
    ssl: null,
    remember_password: true,
  };
}

const str = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

function readSsl(v: unknown): SslSettings | null {
  const o = obj(v);
  if (!o) return null;
  return {
    enabled: o.enabled === true,
    reject_unauthorized: o.reject_unauthorized !== false,
    ca_path: str(o.ca_path),
    cert_path: str(o.cert_path),
    key_path: str(o.key_path),
  };
}

export function readConnections(doc: unknown): Connection[] {
  const list = obj(doc)?.connections;
  if (!Array.isArray(list)) return [];
  const out: Connection[] = [];
  for (const item of list) {
    const o = obj(item);
    if (!o || typeof o.id !== "string") continue;
    const engine: Engine = o.engine === "mysql" || o.engine === "sqlite" ? o.engine : "postgres";
    out.push({
      id: o.id,
      name: str(o.name),
      engine,
      group: str(o.group),
      color: (COLORS as readonly unknown[]).includes(o.color) ? (o.color as Color) : null,
      host: str(o.host),
      port: typeof o.port === "number" ? o.port : null,
      user: str(o.user),
      database: str(o.database),
      path: str(o.path),
      connect_timeout_ms: typeof o.connect_timeout_ms === "number" ? o.connect_timeout_ms : null,
      ssl: readSsl(o.ssl),
      remember_password: o.remember_password !== false,
    });
  }
  return out;
}

/** The stored form: keys the native side checks are left out when they have no value. */
export function connectionsDocument(list: Connection[]): unknown {
  return {
    version: 1,
    connections: list.map((c) => {
      const { color, connect_timeout_ms, ...rest } = c;
      return { ...rest, ...(color ? { color } : {}), ...(connect_timeout_ms !== null ? { connect_timeout_ms } : {}) };
    }),
  };
}

export function readTabs(doc: unknown): { tabs: QueryTab[]; active: string | null } {
  if (!Array.isArray(doc)) return { tabs: [], active: null };
  const tabs: QueryTab[] = [];
  let active: string | null = null;
  for (const item of doc) {
    const o = obj(item);
    if (!o || typeof o.id !== "string") continue;
    tabs.push({ id: o.id, title: str(o.title), connectionId: typeof o.connectionId === "string" ? o.connectionId : null, sql: str(o.sql) });
    if (o.active === true) active = o.id;
  }
  return { tabs, active: active ?? tabs[0]?.id ?? null };
}

export function tabsDocument(tabs: QueryTab[], active: string | null): unknown {
  return tabs.map((t) => ({ ...t, active: t.id === active }));
}

export function readHistory(doc: unknown): HistoryEntry[] {
  if (!Array.isArray(doc)) return [];
  const out: HistoryEntry[] = [];
  for (const item of doc) {
    const o = obj(item);
    if (!o || typeof o.id !== "string" || typeof o.sql !== "string") continue;
    out.push({
      id: o.id,
      connectionId: str(o.connectionId),
      sql: o.sql,
      at: str(o.at),
      ok: o.ok === true,
      duration_ms: typeof o.duration_ms === "number" ? o.duration_ms : 0,
      rows: typeof o.rows === "number" ? o.rows : null,
      affected_rows: typeof o.affected_rows === "number" ? o.affected_rows : null,
      error: typeof o.error === "string" ? o.error : null,
    });
  }
  return out;
}

/** Newest first, at most HISTORY_LIMIT entries. */
export function addHistory(list: HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  return [entry, ...list].slice(0, HISTORY_LIMIT);
}

export function readHidden(doc: unknown): Hidden {
  const o = obj(doc);
  if (!o) return {};
  const out: Hidden = {};
  for (const [conn, inner] of Object.entries(o)) {
    const io = obj(inner);
    if (!io) continue;
    out[conn] = {};
    for (const [db, names] of Object.entries(io)) {
      if (Array.isArray(names)) out[conn]![db] = names.filter((n): n is string => typeof n === "string");
    }
  }
  return out;
}

/** The inner key of the hidden tables: the database name, or the file for SQLite. */
export const databaseKey = (c: Connection): string => (c.engine === "sqlite" ? c.path : c.database.trim());

export function hiddenOf(h: Hidden, c: Connection): string[] {
  return h[c.id]?.[databaseKey(c)] ?? [];
}

export function setHidden(h: Hidden, c: Connection, table: string, hide: boolean): Hidden {
  const key = databaseKey(c);
  const now = new Set(hiddenOf(h, c));
  if (hide) now.add(table);
  else now.delete(table);
  const inner = { ...(h[c.id] ?? {}) };
  if (now.size) inner[key] = [...now].sort();
  else delete inner[key];
  const next = { ...h };
  if (Object.keys(inner).length) next[c.id] = inner;
  else delete next[c.id];
  return next;
}

export const displayName = (c: Connection): string =>
  c.name.trim() ||
  (c.engine === "sqlite" ? c.path.split(/[\\/]/).pop() || "" : `${c.user ? c.user + "@" : ""}${c.host}${c.database ? "/" + c.database : ""}`);

/** A one-line address under the name: host:port/db, or the file. */
export const addressOf = (c: Connection): string =>
  c.engine === "sqlite" ? c.path : `${c.host}:${c.port ?? DEFAULT_PORT[c.engine]}${c.database ? "/" + c.database : ""}`;

/** Groups in name order (the unnamed group last), connections in name order inside. */
export function groupConnections(list: Connection[], filter: string): { group: string; items: Connection[] }[] {
  const q = filter.trim().toLowerCase();
  const match = (c: Connection) =>
    !q || [displayName(c), c.host, c.database, c.path, c.group, c.user, c.engine].some((s) => s.toLowerCase().includes(q));
  const groups = new Map<string, Connection[]>();
  for (const c of list.filter(match)) {
    const g = c.group.trim();
    groups.set(g, [...(groups.get(g) ?? []), c]);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => (a === "" ? 1 : b === "" ? -1 : a.localeCompare(b)))
    .map(([group, items]) => ({ group, items: items.sort((a, b) => displayName(a).localeCompare(displayName(b))) }));
}

/** What a command is sent for this connection; the password comes from the keychain or the user. */
export function targetOf(c: Connection, password: string): Target {
  if (c.engine === "sqlite") return { engine: "sqlite", path: c.path };
  const config: ServerConfig = {
    host: c.host.trim(),
    port: c.port ?? DEFAULT_PORT[c.engine]!,
    user: c.user.trim(),
    password,
    database: c.database.trim(),
    ssl: c.ssl && c.ssl.enabled ? c.ssl : null,
  };
  if (c.connect_timeout_ms !== null) config.connect_timeout_ms = c.connect_timeout_ms;
  return { engine: c.engine, config };
}

/** A quoted table name for a quick SELECT, in the engine's quoting. */
export function quoteName(engine: Engine, table: string): string {
  return engine === "mysql" ? "`" + table.replace(/`/g, "``") + "`" : '"' + table.replace(/"/g, '""') + '"';
}

/** Where a tab's statement stands, from the gate's check to its result. */
export type RunState =
  | { kind: "idle" }
  | { kind: "checking"; sql: string }
  | { kind: "confirm"; sql: string; cls: Classification; estimate: WriteCount | { error: string } }
  | { kind: "running"; sql: string; requestId: string; since: number; stopping: boolean; write: boolean }
  | { kind: "done"; sql: string; result: QueryOutput; ms: number; write: boolean }
  | { kind: "cancelled"; sql: string; ms: number }
  /** `raw`: the engine's own text, when the failure came from the engine. */
  | { kind: "failed"; sql: string; error: string; raw?: string; refused: boolean };
