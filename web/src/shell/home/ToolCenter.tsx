import { t } from "../../i18n";
import { furtherTools, installedTools } from "../tools";
import { AddToolTile, ToolTile } from "./ToolTile";
import { ViewHeader } from "./ViewHeader";

export function ToolCenter() {
  const installed = installedTools();
  const further = furtherTools();
  return (
    <>
      <ViewHeader title={t("工具中心")} subtitle={t("本地优先的开发者工作台")} />
      <section class="view-section" aria-labelledby="section-everyday">
        <div class="section-head">
          <h2 id="section-everyday" class="section-title">
            {t("常用工具")}
          </h2>
          <span class="section-count">{t("{0} 个已安装", installed.length)}</span>
        </div>
        <div class="tile-grid">
          {installed.map((tool) => (
            <ToolTile key={tool.id} tool={tool} />
          ))}
        </div>
      </section>
      <section class="view-section" aria-labelledby="section-more">
        <div class="section-head">
          <h2 id="section-more" class="section-title">
            {t("更多工具")}
          </h2>
        </div>
        <div class="tile-grid">
          {further.map((tool) => (
            <ToolTile key={tool.id} tool={tool} />
          ))}
          <AddToolTile />
        </div>
      </section>
    </>
  );
}
