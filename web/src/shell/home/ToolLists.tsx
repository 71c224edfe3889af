import { t } from "../../i18n";
import { useRecent } from "../opening";
import { visibleRecent } from "../recent";
import { installedTools, TOOLS } from "../tools";
import { ToolRow } from "./ToolTile";
import { ViewHeader } from "./ViewHeader";

export function InstalledView() {
  return (
    <>
      <ViewHeader kicker="Installed" title={t("已安装工具")} />
      <ul class="tool-list" aria-label={t("已安装工具")}>
        {installedTools().map((tool) => (
          <ToolRow key={tool.id} tool={tool} />
        ))}
      </ul>
    </>
  );
}

export function RecentView() {
  const recent = visibleRecent(useRecent(), TOOLS);
  return (
    <>
      <ViewHeader kicker="Recent" title={t("最近使用")} />
      {recent.length === 0 ? (
        <div class="empty-state">
          <p>{t("还没有最近使用的工具")}</p>
        </div>
      ) : (
        <ul class="tool-list" aria-label={t("最近使用")}>
          {recent.map((tool) => (
            <ToolRow key={tool.id} tool={tool} />
          ))}
        </ul>
      )}
    </>
  );
}
