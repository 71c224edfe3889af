// The Database tool's only door to the native side: typed wrappers of its commands, one
// set per engine behind a common shape, and the records they answer (snake_case keys).
import { invoke } from "../../bridge";
import { openFilesDialog, type FileFilter } from "../../bridge/files";

export type Engine = "postgres" | "mysql" | "sqlite";

export type DatabaseCell =
  | { kind: "null" }
  | { kind: "text" | "number" | "blob"; value: string; size_bytes: number; truncated: boolean };

export interface DatabaseColumn {
  name: string;
  data_type: string;
  nullable: boolean;
  primary_key: boolean;
}

export interface QueryOutput {
  columns: string[];
  rows: DatabaseCell[][];
  truncated: boolean;
  truncation: { rows: boolean; bytes: boolean; cells: boolean };
  returned_bytes: number;
  affected_rows: number | null;
}

export interface Classification {
  kind: "read" | "write" | "refused";
  operation: string | null;
  table: string | null;
  reason: string | null;
}

export interface WriteCount {
  estimated_rows: number | null;
  note: string | null;
}

/** TLS settings as the server commands read them. */
export interface SslSettings {
  enabled: boolean;
  reject_unauthorized: boolean;
  ca_path: string;
  cert_path: string;
  key_path: string;
}

/** The "config" argument of the PostgreSQL and MySQL commands. */
export interface ServerConfig {
  host: string;
  port: number;
  user: string;
  password: string;
  database: string;
  connect_timeout_ms?: number;
  ssl: SslSettings | null;
}

/** Where a command goes: a SQLite file, or a server with its settings. */
export type Target = { engine: "sqlite"; path: string } | { engine: "postgres" | "mysql"; config: ServerConfig };

/** The text every engine answers when a query was stopped. */
export const CANCELLED_TEXT = "查询已取消";

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

const base = (t: Target) => (t.engine === "sqlite" ? { path: t.path } : { config: t.config });
const name = (t: Target, sqlite: string, server: string) =>
  t.engine === "sqlite" ? sqlite : `database_${t.engine}_${server}`;

export function testConnection(t: Target): Promise<string> {
  return invoke<string>(t.engine === "sqlite" ? "database_test_sqlite" : `database_test_${t.engine}`, base(t));
}

export function listTables(t: Target): Promise<string[]> {
  return invoke<string[]>(name(t, "database_tables", "tables"), base(t));
}

export function listColumns(t: Target, table: string): Promise<DatabaseColumn[]> {
  return invoke<DatabaseColumn[]>(name(t, "database_columns", "columns"), { ...base(t), table });
}

export function runQuery(t: Target, sql: string, confirmed: boolean, requestId: string): Promise<QueryOutput> {
  return invoke<QueryOutput>(name(t, "database_query", "query"), { ...base(t), sql, confirmed, requestId });
}

export function writeCount(t: Target, sql: string): Promise<WriteCount> {
  return invoke<WriteCount>(name(t, "database_write_count", "write_count"), { ...base(t), sql });
}

export function classifySql(engine: Engine, sql: string): Promise<Classification> {
  return invoke<Classification>("database_classify_sql", { engine, sql });
}

export function cancelQuery(requestId: string): Promise<void> {
  return invoke<null>("cancel_database_query", { requestId }).then(() => undefined);
}

export const loadConnections = () => invoke<unknown>("load_database_connections");
export const saveConnections = (payload: unknown) => invoke<null>("save_database_connections", { payload });
export const loadTabs = () => invoke<unknown>("load_database_tabs");
export const saveTabs = (tabs: unknown) => invoke<null>("save_database_tabs", { tabs });
export const loadHidden = () => invoke<unknown>("load_database_hidden");
export const saveHidden = (hidden: unknown) => invoke<null>("save_database_hidden", { hidden });
export const loadHistory = () => invoke<unknown>("load_database_history");
export const saveHistory = (history: unknown) => invoke<null>("save_database_history", { history });

export const getPassword = (connectionId: string) => invoke<string | null>("get_database_password", { connectionId });
export const setPassword = (connectionId: string, password: string) =>
  invoke<null>("set_database_password", { connectionId, password });
export const deletePassword = (connectionId: string) => invoke<null>("delete_database_password", { connectionId });

/** The native open dialog for one file; null when cancelled. */
export async function chooseFile(title: string, filters?: FileFilter[]): Promise<string | null> {
  const paths = await openFilesDialog({ title, multiple: false, ...(filters?.length ? { filters } : {}) });
  return paths[0] ?? null;
}
