// The frame every placeholder tool page shares until the tool's own page exists.
import { t, useLanguage } from "../i18n";
import { ToolIcon } from "../shell/toolIcons";
import type { ToolPageProps } from "./types";
import "./placeholder.css";

export function PlaceholderPage({ tool, actions }: ToolPageProps) {
  useLanguage();
  return (
    <div class="tool-page">
      <header class="tool-toolbar">
        <div class="tool-toolbar-title">
          <span class="tool-toolbar-icon" style={{ "--tool-accent": tool.accent } as Record<string, string>}>
            <ToolIcon id={tool.id} size={18} />
          </span>
          <h1>{t(tool.name)}</h1>
        </div>
        <div class="tool-toolbar-actions">{actions}</div>
      </header>
      <main class="tool-placeholder">
        <p class="muted">{t("这个工具的页面还在建设中。")}</p>
      </main>
    </div>
  );
}
