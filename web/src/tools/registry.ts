// Each tool page is its own chunk, loaded only by its tool window.
import type { ToolId } from "../shell/tools";
import type { ToolPage } from "./types";

type PageModule = { default: ToolPage };
type Loader = () => Promise<PageModule>;

export const TOOL_PAGES: Readonly<Record<ToolId, Loader>> = {
  markdown: () => import("./markdown/index.tsx"),
  api: () => import("./api/index.tsx"),
  database: () => import("./database/index.tsx"),
  network: () => import("./network/index.tsx"),
  json: () => import("./json/index.tsx"),
  developer: () => import("./developer/index.tsx"),
  ssh: () => import("./ssh/index.tsx"),
};

const loading = new Map<ToolId, Promise<PageModule>>();

/**
 * The page of tool `id`, fetched once per window: the entry starts it beside the shell's
 * own chunk and the tool frame takes the same promise. A failed load is forgotten, so
 * that a retry fetches again.
 */
export function loadToolPage(id: ToolId): Promise<PageModule> {
  let page = loading.get(id);
  if (!page) {
    page = TOOL_PAGES[id]();
    loading.set(id, page);
    page.catch(() => loading.delete(id));
  }
  return page;
}

export function isToolPageId(id: string): id is ToolId {
  return Object.prototype.hasOwnProperty.call(TOOL_PAGES, id);
}
