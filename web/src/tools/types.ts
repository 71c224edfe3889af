import type { ComponentChildren, ComponentType } from "preact";
import type { Tool } from "../shell/tools";

export interface ToolPageProps {
  tool: Tool;
  /**
   * The window's action area (appearance, account and, except for Markdown, the close
   * button). The page places it at the right end of its own toolbar.
   */
  actions: ComponentChildren;
}

export type ToolPage = ComponentType<ToolPageProps>;
