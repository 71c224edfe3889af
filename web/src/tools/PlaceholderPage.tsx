// The frame every placeholder tool page shares until the tool's own page exists.
import { t, useLanguage } from "../i18n";
import type { ToolPageProps } from "./types";
import "./placeholder.css";
import { ToolTitle } from "./ToolFrame";

export function PlaceholderPage({ tool, actions }: ToolPageProps) {
  useLanguage();
  return (
    <div class="tool-page">
      <header class="tool-toolbar">
        <ToolTitle tool={tool} />
        <div class="tool-toolbar-actions">{actions}</div>
      </header>
      <main class="tool-placeholder">
        <p class="muted">{t("这个工具的页面还在建设中。")}</p>
      </main>
    </div>
  );
}
