import { useId } from "preact/hooks";
import { ArrowRight, ChevronRight, Plus } from "lucide-preact";
import { Spinner } from "../../components";
import { t } from "../../i18n";
import { openTool, useOpening } from "../opening";
import { ToolIcon } from "../toolIcons";
import type { Tool } from "../tools";

function accentVars(tool: Tool) {
  // A CSS variable set through the style object (the CSS object model), which the page's policy allows.
  return { "--tool-accent": tool.accent } as Record<string, string>;
}

/** A large tile of the tool centre. */
export function ToolTile({ tool }: { tool: Tool }) {
  const { opening } = useOpening();
  const summaryId = useId();
  const name = t(tool.name);
  if (!tool.available) {
    return (
      <div class="tile is-unavailable" style={accentVars(tool)} role="group" aria-label={name}>
        <div class="tile-head">
          <span class="tile-icon">
            <ToolIcon id={tool.id} />
          </span>
        </div>
        <div class="tile-name">{name}</div>
        <div class="tile-summary">{t(tool.summary)}</div>
        <div class="tile-foot">
          <span class="tile-soon">{t("即将推出")}</span>
        </div>
      </div>
    );
  }
  const busy = opening === tool.id;
  return (
    <button
      type="button"
      class={`tile${busy ? " is-opening" : ""}`}
      style={accentVars(tool)}
      aria-label={name}
      aria-describedby={summaryId}
      aria-busy={busy || undefined}
      disabled={opening !== null}
      onClick={() => void openTool(tool)}
    >
      <div class="tile-head">
        <span class="tile-icon">
          <ToolIcon id={tool.id} />
        </span>
      </div>
      <div class="tile-name">{name}</div>
      <div class="tile-summary" id={summaryId}>
        {t(tool.summary)}
      </div>
      <div class="tile-foot">
        {busy ? (
          <span class="tile-action">
            <Spinner size={12} />
            {t("打开中…")}
          </span>
        ) : (
          <span class="tile-action">
            {t("打开")}
            <ArrowRight size={14} aria-hidden />
          </span>
        )}
      </div>
    </button>
  );
}

/** The disabled tile that stands for the coming tool market. */
export function AddToolTile() {
  return (
    <button type="button" class="tile tile-add" disabled aria-label={t("添加工具，尚未开放")}>
      <div class="tile-head">
        <span class="tile-icon tile-icon-add">
          <Plus size={20} strokeWidth={1.75} aria-hidden />
        </span>
      </div>
      <div class="tile-name">{t("添加工具")}</div>
      <div class="tile-summary">{t("工具市场即将开放")}</div>
    </button>
  );
}

/** A row of the compact lists (installed, recent). */
export function ToolRow({ tool }: { tool: Tool }) {
  const { opening } = useOpening();
  const summaryId = useId();
  const busy = opening === tool.id;
  return (
    <li>
      <button
        type="button"
        class={`tool-row${busy ? " is-opening" : ""}`}
        style={accentVars(tool)}
        aria-label={t(tool.name)}
        aria-describedby={summaryId}
        aria-busy={busy || undefined}
        disabled={opening !== null}
        onClick={() => void openTool(tool)}
      >
        <span class="tile-icon tile-icon-sm">
          <ToolIcon id={tool.id} size={16} />
        </span>
        <span class="tool-row-name">{t(tool.name)}</span>
        <span class="tool-row-summary" id={summaryId}>
          {t(tool.summary)}
        </span>
        <span class="tool-row-action">
          {busy ? (
            <>
              <Spinner size={12} />
              {t("打开中…")}
            </>
          ) : (
            <>
              {t("打开")}
              <ChevronRight size={14} aria-hidden />
            </>
          )}
        </span>
      </button>
    </li>
  );
}
