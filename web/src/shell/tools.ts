// The interface's copy of the tool manifest: the same file the native side embeds.
import manifest from "../../../tool-manifest.json";

export type ToolId = "markdown" | "api" | "database" | "network" | "json" | "developer" | "ssh";

export interface Tool {
  id: ToolId;
  /** Chinese source name (also the native window title); show it through t(). */
  name: string;
  /** Chinese source summary; show it through t(). */
  summary: string;
  accent: string;
  available: boolean;
}

export const TOOLS: readonly Tool[] = manifest as Tool[];

/** The short titles on the tool windows' close buttons; Markdown has none (it keeps its window open itself). */
export const SHORT_TITLES: Readonly<Partial<Record<ToolId, string>>> = {
  api: "API 调试",
  network: "网络抓包",
  json: "JSON / YAML",
  developer: "开发者工具箱",
  database: "数据库",
  ssh: "SSH / SFTP",
};

export function installedTools(): Tool[] {
  return TOOLS.filter((t) => t.available);
}

export function furtherTools(): Tool[] {
  return TOOLS.filter((t) => !t.available);
}

/** The available tool with exactly this id, or null. */
export function availableTool(id: string | null | undefined): Tool | null {
  return TOOLS.find((t) => t.id === id && t.available) ?? null;
}
