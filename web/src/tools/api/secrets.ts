// Secret parts of requests and environments go to the system's secret store, one item
// per request ("request:{id}") and per environment ("environment:{id}") holding a JSON
// text of its secret fields; the workspace file keeps the rest with those fields empty.
// Pure: the saving code diffs what these answer against what it stored last.
import type { Environment, RequestSetup, Workspace } from "./model";
import { allRequests } from "./model";

export interface RequestSecrets {
  token?: string;
  password?: string;
  proxyUrl?: string;
  /** The request URL as typed, when it holds a password ("https://user:pw@host/…"). */
  url?: string;
  /** Values of the header rows marked secret, by row id. */
  headers?: Record<string, string>;
}
export interface EnvironmentSecrets {
  /** Values of the variables marked secret, by row id. */
  variables: Record<string, string>;
}

export const requestKey = (id: string) => `request:${id}`;
export const environmentKey = (id: string) => `environment:${id}`;

// Scheme and "//", then the user name and password up to the last "@" of the authority.
const USERINFO = /^(\s*[A-Za-z][A-Za-z0-9+.-]*:\/\/)([^/?#]*)@/;

/** A proxy URL that names a user or a password ("http://user:pw@host:8080"). */
export function proxyHasCredentials(url: string): boolean {
  return USERINFO.test(url);
}

/** A URL that holds a password ("https://user:pw@host/…"), which goes out as Basic authentication. */
export function urlHasPassword(url: string): boolean {
  const m = USERINFO.exec(url);
  if (!m) return false;
  const colon = m[2]!.indexOf(":");
  return colon >= 0 && colon < m[2]!.length - 1;
}

/** The URL with its password taken out; the user name stays. */
export function urlWithoutPassword(url: string): string {
  return url.replace(USERINFO, (_whole, head: string, userinfo: string) => `${head}${userinfo.split(":")[0]}@`);
}

/** The request without its secrets, and the secrets (null when it has none). */
export function splitRequest(setup: RequestSetup): [RequestSetup, RequestSecrets | null] {
  const clean = structuredClone(setup);
  const secrets: RequestSecrets = {};
  if (setup.auth.token !== "") {
    secrets.token = setup.auth.token;
    clean.auth.token = "";
  }
  if (setup.auth.password !== "") {
    secrets.password = setup.auth.password;
    clean.auth.password = "";
  }
  if (proxyHasCredentials(setup.proxy.url)) {
    secrets.proxyUrl = setup.proxy.url;
    clean.proxy.url = "";
  }
  if (urlHasPassword(setup.url)) {
    secrets.url = setup.url;
    clean.url = urlWithoutPassword(setup.url);
  }
  for (const row of clean.headers) {
    if (row.secret && row.value !== "") {
      (secrets.headers ??= {})[row.id] = row.value;
      row.value = "";
    }
  }
  return [clean, Object.keys(secrets).length ? secrets : null];
}

/** The request with its stored secrets put back. */
export function joinRequest(clean: RequestSetup, secrets: RequestSecrets | null): RequestSetup {
  if (!secrets) return clean;
  const setup = structuredClone(clean);
  if (typeof secrets.token === "string") setup.auth.token = secrets.token;
  if (typeof secrets.password === "string") setup.auth.password = secrets.password;
  if (typeof secrets.proxyUrl === "string") setup.proxy.url = secrets.proxyUrl;
  // Only over the URL it was taken from: one changed in the file since stays as it is.
  if (typeof secrets.url === "string" && urlWithoutPassword(secrets.url) === setup.url) setup.url = secrets.url;
  for (const row of setup.headers) {
    const value = secrets.headers?.[row.id];
    if (row.secret && typeof value === "string") row.value = value;
  }
  return setup;
}

export function splitEnvironment(env: Environment): [Environment, EnvironmentSecrets | null] {
  const clean = structuredClone(env);
  const variables: Record<string, string> = {};
  for (const v of clean.variables) {
    if (v.secret && v.value !== "") {
      variables[v.id] = v.value;
      v.value = "";
    }
  }
  return [clean, Object.keys(variables).length ? { variables } : null];
}

export function joinEnvironment(clean: Environment, secrets: EnvironmentSecrets | null): Environment {
  if (!secrets) return clean;
  const env = structuredClone(clean);
  for (const v of env.variables) {
    const value = secrets.variables?.[v.id];
    if (v.secret && typeof value === "string") v.value = value;
  }
  return env;
}

/**
 * The workspace as it goes to the file, and every secret item it implies: key to JSON
 * text. A key absent from the map has nothing secret (its item is to be deleted).
 */
export function splitWorkspace(ws: Workspace): { document: Workspace; secrets: Map<string, string> } {
  const document = structuredClone(ws);
  const secrets = new Map<string, string>();
  for (const item of allRequests(document)) {
    const [clean, s] = splitRequest(item.request);
    item.request = clean;
    if (s) secrets.set(requestKey(item.id), JSON.stringify(s));
  }
  document.environments = document.environments.map((env) => {
    const [clean, s] = splitEnvironment(env);
    if (s) secrets.set(environmentKey(env.id), JSON.stringify(s));
    return clean;
  });
  return { document, secrets };
}

/** Reads a stored secret item; anything unreadable counts as none. */
export function parseSecret<T>(text: string | null): T | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as T) : null;
  } catch {
    return null;
  }
}
