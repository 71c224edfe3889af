import { ArrowRight, ChevronRight, Plus } from "lucide-preact";
import { Spinner } from "../../components";
import { t } from "../../i18n";
import { openTool, useOpening } from "../opening";
import { ToolIcon } from "../tool-icons";
import type { Tool } from "../tools";

function accentVars(tool: Tool) {
  // A CSS variable set through the style object (the CSS object model), which the page's policy allows.
  return { "--tool-accent": tool.accent } as Record<string, string>;
}

/** A large tile of the tool centre, named by what it shows (name, summary, action). */
export function ToolTile({ tool }: { tool: Tool }) {
  const { opening } = useOpening();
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
      <div class="tile-summary">{t(tool.summary)}</div>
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

/** The disabled tile that stands for the coming tool market; its summary stays outside the
 * button, whose label then holds all the button shows. */
export function AddToolTile() {
  return (
    <div class="tile tile-add">
      <button type="button" class="tile-add-button" disabled aria-label={t("添加工具，尚未开放")}>
        <span class="tile-head">
          <span class="tile-icon tile-icon-add">
            <Plus size={20} strokeWidth={1.75} aria-hidden />
          </span>
        </span>
        <span class="tile-name">{t("添加工具")}</span>
      </button>
      <div class="tile-summary">{t("工具市场即将开放")}</div>
    </div>
  );
}

/** A row of the compact lists (installed, recent). */
export function ToolRow({ tool }: { tool: Tool }) {
  const { opening } = useOpening();
  const busy = opening === tool.id;
  return (
    <li>
      <button
        type="button"
        class={`tool-row${busy ? " is-opening" : ""}`}
        style={accentVars(tool)}
        aria-busy={busy || undefined}
        disabled={opening !== null}
        onClick={() => void openTool(tool)}
      >
        <span class="tile-icon tile-icon-sm">
          <ToolIcon id={tool.id} size={16} />
        </span>
        <span class="tool-row-name">{t(tool.name)}</span>
        <span class="tool-row-summary">{t(tool.summary)}</span>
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
