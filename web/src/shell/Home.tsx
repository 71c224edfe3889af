import { t, useLanguage } from "../i18n";
import { installedTools } from "./tools";

export function Home() {
  useLanguage();
  return (
    <main class="home-scaffold">
      <h1>{t("工具中心")}</h1>
      <ul>
        {installedTools().map((tool) => (
          <li>{t(tool.name)}</li>
        ))}
      </ul>
    </main>
  );
}
