import { t } from "../i18n";
import { ENGINE_SUMMARY, engineProblem } from "./engine-errors";

/**
 * A native error text: a summary in the interface language when a library's or engine's
 * words name a common failure, with the full text (through `translate`, which keeps the
 * library's own words) behind a disclosure; otherwise the translated text itself.
 */
export function EngineMessage({ text, translate }: { text: string; translate: (text: string) => string }) {
  const problem = engineProblem(text);
  if (!problem) return <span class="engine-message">{translate(text)}</span>;
  return <ExplainedMessage summary={t(ENGINE_SUMMARY[problem])} raw={translate(text)} />;
}

/** A message in the interface's words, with a library's own words (when there are any) behind a disclosure. */
export function ExplainedMessage({ summary, raw }: { summary: string; raw?: string | null | undefined }) {
  if (!raw) return <span class="engine-message">{summary}</span>;
  return (
    <span class="engine-message">
      <span class="engine-summary">{summary}</span>
      <details class="engine-raw">
        <summary>{t("原始信息")}</summary>
        <span class="engine-raw-text">{raw}</span>
      </details>
    </span>
  );
}
