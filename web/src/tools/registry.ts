// Each tool page is its own chunk, loaded only by its tool window.
import type { ToolId } from "../shell/tools";
import type { ToolPage } from "./types";

type Loader = () => Promise<{ default: ToolPage }>;

export const TOOL_PAGES: Readonly<Record<ToolId, Loader>> = {
  markdown: () => import("./markdown/index.tsx"),
  api: () => import("./api/index.tsx"),
  database: () => import("./database/index.tsx"),
  network: () => import("./network/index.tsx"),
  json: () => import("./json/index.tsx"),
  developer: () => import("./developer/index.tsx"),
  ssh: () => import("./ssh/index.tsx"),
};
