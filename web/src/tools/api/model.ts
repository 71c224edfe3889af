// The workspace document the API tool keeps (the native side stores it whole, unread),
// its defaults, how a stored document is read back, and the tree operations. Pure.

export const WORKSPACE_VERSION = 1;

export const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"] as const;

export interface Row {
  id: string;
  key: string;
  value: string;
  enabled: boolean;
}
export interface HeaderRow extends Row {
  /** The value is kept in the secret store, never in the workspace file. */
  secret: boolean;
}
export interface FormRow extends Row {
  valueType: "text" | "file";
}
export type Variable = HeaderRow;

export type AuthType = "none" | "basic" | "bearer";
export type BodyType = "none" | "raw" | "json" | "form" | "multipart";
export type RawLanguage = "text" | "json" | "xml" | "html" | "javascript";
export type ProxyMode = "system" | "custom";

export interface RequestSetup {
  method: string;
  url: string;
  query: Row[];
  headers: HeaderRow[];
  auth: { type: AuthType; token: string; username: string; password: string };
  body: { type: BodyType; raw: string; rawLanguage: RawLanguage; json: string; form: Row[]; multipart: FormRow[] };
  proxy: { mode: ProxyMode; url: string };
  timeoutSeconds: number;
}

export interface RequestItem {
  kind: "request";
  id: string;
  name: string;
  request: RequestSetup;
}
export interface FolderItem {
  kind: "folder";
  id: string;
  name: string;
  items: TreeItem[];
}
export type TreeItem = RequestItem | FolderItem;

export interface Collection {
  id: string;
  name: string;
  items: TreeItem[];
}

export interface Environment {
  id: string;
  name: string;
  variables: Variable[];
}

export interface Workspace {
  version: number;
  collections: Collection[];
  environments: Environment[];
  activeEnvironmentId: string | null;
}

export function newId(): string {
  return crypto.randomUUID();
}

export function emptyRow(): Row {
  return { id: newId(), key: "", value: "", enabled: true };
}

export function newRequestSetup(): RequestSetup {
  return {
    method: "GET",
    url: "",
    query: [],
    headers: [],
    auth: { type: "none", token: "", username: "", password: "" },
    body: { type: "none", raw: "", rawLanguage: "text", json: "", form: [], multipart: [] },
    proxy: { mode: "system", url: "" },
    timeoutSeconds: 30,
  };
}

export function emptyWorkspace(): Workspace {
  return { version: WORKSPACE_VERSION, collections: [], environments: [], activeEnvironmentId: null };
}

// ---- Reading a stored document: anything missing or of the wrong kind takes its default.

type Loose = Record<string, unknown>;
const obj = (v: unknown): Loose => (v && typeof v === "object" && !Array.isArray(v) ? (v as Loose) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);
const bool = (v: unknown, d: boolean): boolean => (typeof v === "boolean" ? v : d);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const id = (v: unknown): string => (typeof v === "string" && /^[A-Za-z0-9_-]{1,64}$/.test(v) ? v : newId());
const oneOf = <T extends string>(v: unknown, options: readonly T[], d: T): T =>
  options.includes(v as T) ? (v as T) : d;

function readRow(v: unknown): Row {
  const o = obj(v);
  return { id: id(o.id), key: str(o.key), value: str(o.value), enabled: bool(o.enabled, true) };
}
function readHeaderRow(v: unknown): HeaderRow {
  return { ...readRow(v), secret: bool(obj(v).secret, false) };
}
function readFormRow(v: unknown): FormRow {
  return { ...readRow(v), valueType: oneOf(obj(v).valueType, ["text", "file"] as const, "text") };
}

export function readRequestSetup(v: unknown): RequestSetup {
  const o = obj(v);
  const d = newRequestSetup();
  const auth = obj(o.auth);
  const body = obj(o.body);
  const proxy = obj(o.proxy);
  const timeout = typeof o.timeoutSeconds === "number" && Number.isFinite(o.timeoutSeconds) ? o.timeoutSeconds : 30;
  return {
    method: str(o.method, d.method) || d.method,
    url: str(o.url),
    query: list(o.query).map(readRow),
    headers: list(o.headers).map(readHeaderRow),
    auth: {
      type: oneOf(auth.type, ["none", "basic", "bearer"] as const, "none"),
      token: str(auth.token),
      username: str(auth.username),
      password: str(auth.password),
    },
    body: {
      type: oneOf(body.type, ["none", "raw", "json", "form", "multipart"] as const, "none"),
      raw: str(body.raw),
      rawLanguage: oneOf(body.rawLanguage, ["text", "json", "xml", "html", "javascript"] as const, "text"),
      json: str(body.json),
      form: list(body.form).map(readRow),
      multipart: list(body.multipart).map(readFormRow),
    },
    proxy: { mode: oneOf(proxy.mode, ["system", "custom"] as const, "system"), url: str(proxy.url) },
    timeoutSeconds: clampTimeout(timeout),
  };
}

function readItem(v: unknown): TreeItem | null {
  const o = obj(v);
  if (o.kind === "folder") return { kind: "folder", id: id(o.id), name: str(o.name), items: readItems(o.items) };
  if (o.kind === "request") return { kind: "request", id: id(o.id), name: str(o.name), request: readRequestSetup(o.request) };
  return null;
}
function readItems(v: unknown): TreeItem[] {
  return list(v).map(readItem).filter((x): x is TreeItem => x !== null);
}

/** A workspace from whatever the file held (null, or a document of an older page). */
export function readWorkspace(v: unknown): Workspace {
  const o = obj(v);
  const environments = list(o.environments).map((e) => {
    const eo = obj(e);
    return { id: id(eo.id), name: str(eo.name), variables: list(eo.variables).map(readHeaderRow) };
  });
  const active = str(o.activeEnvironmentId);
  return {
    version: WORKSPACE_VERSION,
    collections: list(o.collections).map((c) => {
      const co = obj(c);
      return { id: id(co.id), name: str(co.name), items: readItems(co.items) };
    }),
    environments,
    activeEnvironmentId: environments.some((e) => e.id === active) ? active : null,
  };
}

export function clampTimeout(seconds: number): number {
  if (!Number.isFinite(seconds)) return 30;
  return Math.min(120, Math.max(1, Math.round(seconds)));
}

// ---- The tree. A node is a collection, a folder or a request; each has a unique id.

export type NodeKind = "collection" | "folder" | "request";

export interface Located {
  kind: NodeKind;
  node: Collection | TreeItem;
  /** The list holding the node (the collections list for a collection). */
  siblings: (Collection | TreeItem)[];
  index: number;
  /** Ids from the collection down to the node's parent. */
  path: string[];
}

export function locate(ws: Workspace, nodeId: string): Located | null {
  const walk = (items: TreeItem[], path: string[]): Located | null => {
    for (let i = 0; i < items.length; i++) {
      const item = items[i]!;
      if (item.id === nodeId) return { kind: item.kind, node: item, siblings: items, index: i, path };
      if (item.kind === "folder") {
        const found = walk(item.items, [...path, item.id]);
        if (found) return found;
      }
    }
    return null;
  };
  for (let i = 0; i < ws.collections.length; i++) {
    const c = ws.collections[i]!;
    if (c.id === nodeId) return { kind: "collection", node: c, siblings: ws.collections, index: i, path: [] };
    const found = walk(c.items, [c.id]);
    if (found) return found;
  }
  return null;
}

/** Every request in the workspace, in tree order. */
export function allRequests(ws: Workspace): RequestItem[] {
  const out: RequestItem[] = [];
  const walk = (items: TreeItem[]) => {
    for (const item of items) item.kind === "request" ? out.push(item) : walk(item.items);
  };
  for (const c of ws.collections) walk(c.items);
  return out;
}

/** The requests inside a node (the node itself when it is a request). */
export function requestsUnder(node: Collection | TreeItem): RequestItem[] {
  if ("kind" in node && node.kind === "request") return [node];
  return allRequests({ ...emptyWorkspace(), collections: [{ id: "", name: "", items: (node as FolderItem).items }] });
}

// Every change works on a deep copy, so the page's state stays immutable.
function copy(ws: Workspace): Workspace {
  return structuredClone(ws);
}

export function addCollection(ws: Workspace, name: string): [Workspace, Collection] {
  const next = copy(ws);
  const c: Collection = { id: newId(), name, items: [] };
  next.collections.push(c);
  return [next, c];
}

/**
 * Adds a request made without choosing a place: beside the request `nearId` (in its
 * folder or collection) when there is one, else at the end of the first collection, else
 * in a new collection called `collectionName`.
 */
export function addRequestNear(ws: Workspace, nearId: string | null, item: RequestItem, collectionName: string): Workspace {
  const near = nearId ? locate(ws, nearId) : null;
  const parentId = near?.kind === "request" ? near.path.at(-1) : ws.collections[0]?.id;
  if (parentId) return addItem(ws, parentId, item);
  const [next, c] = addCollection(ws, collectionName);
  c.items.push(item);
  return next;
}

/** Adds an item to a collection or folder (at its end). */
export function addItem(ws: Workspace, parentId: string, item: TreeItem): Workspace {
  const next = copy(ws);
  const parent = locate(next, parentId);
  if (!parent || parent.kind === "request") return ws;
  (parent.node as Collection | FolderItem).items.push(item);
  return next;
}

export function renameNode(ws: Workspace, nodeId: string, name: string): Workspace {
  const next = copy(ws);
  const found = locate(next, nodeId);
  if (!found) return ws;
  found.node.name = name;
  return next;
}

export function removeNode(ws: Workspace, nodeId: string): Workspace {
  const next = copy(ws);
  const found = locate(next, nodeId);
  if (!found) return ws;
  found.siblings.splice(found.index, 1);
  return next;
}

/** A copy with fresh ids throughout, named "{name} 副本" by the caller. */
function withFreshIds<T extends Collection | TreeItem>(node: T): T {
  const clone = structuredClone(node);
  const renew = (n: Collection | TreeItem) => {
    n.id = newId();
    if ("items" in n) n.items.forEach(renew);
    if ("kind" in n && n.kind === "request") {
      const r = n.request;
      for (const rows of [r.query, r.headers, r.body.form, r.body.multipart]) rows.forEach((row) => (row.id = newId()));
    }
  };
  renew(clone);
  return clone;
}

/**
 * Inserts a copy of the node right after it. Answers the new workspace, the copy and a
 * map from each old request id to its copy's id (the secrets are copied along it).
 */
export function duplicateNode(ws: Workspace, nodeId: string, name: string): [Workspace, Collection | TreeItem | null, Map<string, string>] {
  const next = copy(ws);
  const found = locate(next, nodeId);
  const ids = new Map<string, string>();
  if (!found) return [ws, null, ids];
  const clone = withFreshIds(found.node);
  clone.name = name;
  const before = requestsUnder(found.node);
  const after = requestsUnder(clone);
  before.forEach((r, i) => ids.set(r.id, after[i]!.id));
  found.siblings.splice(found.index + 1, 0, clone);
  return [next, clone, ids];
}

/** Moves a node one place up (-1) or down (+1) among its siblings. */
export function moveNode(ws: Workspace, nodeId: string, delta: -1 | 1): Workspace {
  const next = copy(ws);
  const found = locate(next, nodeId);
  if (!found) return ws;
  const to = found.index + delta;
  if (to < 0 || to >= found.siblings.length) return ws;
  const [node] = found.siblings.splice(found.index, 1);
  found.siblings.splice(to, 0, node!);
  return next;
}

/** Replaces the saved request of `requestId` (its name stays). */
export function updateRequest(ws: Workspace, requestId: string, request: RequestSetup): Workspace {
  const next = copy(ws);
  const found = locate(next, requestId);
  if (!found || found.kind !== "request") return ws;
  (found.node as RequestItem).request = structuredClone(request);
  return next;
}
