// The answer of the last send of a tab: status, time, size and truncation, then the
// body (pretty JSON, raw, Base64 with an image preview), headers and cookies.
import { useMemo, useRef, useState } from "preact/hooks";
import { Copy, Search } from "lucide-preact";
import type { EditorView } from "@codemirror/view";
import { Button, EngineMessage, ExplainedMessage, Notice, SegmentedControl, Spinner, Tabs } from "../../components";
import { t } from "../../i18n";
import type { ApiResponseOutput } from "./api";
import { CodeEditor, openSearchPanel } from "./CodeEditor";
import { contentType, displayText, formatBytes, formatDuration, prettyJson, responseCookies, statusTone } from "./response";

export type RunState =
  | { kind: "idle" }
  | { kind: "sending"; requestId: string; since: number }
  | { kind: "done"; response: ApiResponseOutput }
  | { kind: "failed"; error: string }
  | { kind: "cancelled" };

type Part = "body" | "headers" | "cookies";
type View = "pretty" | "raw" | "preview";

export function ResponseView({ run, onCancel, nativeText }: { run: RunState; onCancel: () => void; nativeText: (text: string) => string }) {
  return (
    <section class="response-view" aria-label={t("响应")}>
      {run.kind === "idle" && <div class="response-empty muted">{t("按 Ctrl+Enter 或点“发送”查看响应。")}</div>}
      {run.kind === "sending" && (
        <div class="response-empty" role="status">
          <Spinner size={18} />
          <span>{t("正在等待响应…")}</span>
          <Button size="sm" onClick={onCancel}>
            {t("取消请求")}
          </Button>
        </div>
      )}
      {run.kind === "cancelled" && (
        <div class="response-empty muted" role="status">
          {t("请求已取消。")}
        </div>
      )}
      {run.kind === "failed" && (
        <div class="response-failed">
          <Notice tone="danger">
            <EngineMessage text={run.error} translate={nativeText} />
          </Notice>
        </div>
      )}
      {run.kind === "done" && <ResponseBody response={run.response} />}
    </section>
  );
}

function ResponseBody({ response }: { response: ApiResponseOutput }) {
  const [part, setPart] = useState<Part>("body");
  const pretty = useMemo(() => prettyJson(response), [response]);
  const type = contentType(response.headers);
  const isImage = type.startsWith("image/");
  const binary = response.body_encoding === "base64";
  const [view, setView] = useState<View>(isImage ? "preview" : "pretty");
  const cookies = useMemo(() => responseCookies(response.headers), [response]);
  const raw = useMemo(() => displayText(response.body), [response]);
  const editor = useRef<EditorView | null>(null);
  const [copied, setCopied] = useState(false);
  const tone = statusTone(response.status);
  const coding = response.content_coding;

  const views: { value: View; label: string }[] = [
    ...(pretty !== null ? [{ value: "pretty" as const, label: t("美化") }] : []),
    { value: "raw", label: binary ? "Base64" : t("原始") },
    ...(isImage ? [{ value: "preview" as const, label: t("预览") }] : []),
  ];
  const shown: View = views.some((v) => v.value === view) ? view : views[0]!.value;
  const imageSrc = isImage
    ? `data:${type};base64,${binary ? response.body : utf8Base64(response.body)}`
    : "";

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(response.body);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      setCopied(false);
    }
  };

  return (
    <>
      <div class="response-meta" aria-label={t("响应概要")} role="group">
        <span class={`status-pill status-${tone}`} title={t("状态")}>
          {response.status} {response.status_text}
        </span>
        <span class="meta-item">
          <span class="muted">{t("耗时")}</span> <b>{formatDuration(response.duration_ms)}</b>
        </span>
        <span class="meta-item">
          <span class="muted">{t("大小")}</span> <b>{formatBytes(response.size_bytes)}</b>
        </span>
        {coding?.decoded && (
          <span class="meta-tag" title={t("服务器按 {0} 压缩了正文，这里显示解码后的内容。", coding.codings)}>
            {t("{0} 已解码，传输 {1}", coding.codings, formatBytes(coding.received_bytes))}
          </span>
        )}
        {binary && <span class="meta-tag">{t("二进制")}</span>}
      </div>
      {response.truncated && (
        <Notice tone="warning">{t("响应正文超过 5 MiB，只保留了前 {0}。", formatBytes(response.size_bytes))}</Notice>
      )}
      {coding && !coding.decoded && (
        <Notice tone="warning">
          <ExplainedMessage summary={t("正文按 {0} 编码，无法解码；下面是收到的原始字节。", coding.codings)} raw={coding.error} />
        </Notice>
      )}
      <Tabs
        label={t("响应内容")}
        value={part}
        onChange={setPart}
        class="response-tabs"
        items={[
          { key: "body", label: t("正文") },
          { key: "headers", label: t("响应头 ({0})", response.headers.length) },
          { key: "cookies", label: t("Cookie ({0})", cookies.length) },
        ]}
      >
        {part === "body" && (
          <div class="response-body">
            <div class="body-toolbar">
              <SegmentedControl options={views} value={shown} onChange={setView} label={t("正文视图")} />
              <span class="toolbar-gap" />
              {shown !== "preview" && (
                <Button size="sm" variant="ghost" icon={<Search size={14} />} onClick={() => editor.current && openSearchPanel(editor.current)} title="Ctrl+F">
                  {t("搜索")}
                </Button>
              )}
              <Button size="sm" variant="ghost" icon={<Copy size={14} />} onClick={() => void copy()} disabled={response.body === ""}>
                {copied ? t("已复制") : t("复制正文")}
              </Button>
            </div>
            {shown === "raw" && raw.split && <p class="section-note muted">{t("超长的行分成了多行显示；复制正文得到原文。")}</p>}
            {shown === "preview" ? (
              <div class="image-preview">
                <img src={imageSrc} alt={t("响应图片预览")} />
              </div>
            ) : response.body === "" ? (
              <p class="muted body-empty">{t("响应没有正文。")}</p>
            ) : (
              <div class="body-editor">
                <CodeEditor
                  viewRef={editor}
                  readOnly
                  language={shown === "pretty" ? "json" : "text"}
                  label={t("响应正文")}
                  value={shown === "pretty" ? pretty! : raw.text}
                />
              </div>
            )}
          </div>
        )}
        {part === "headers" && (
          <table class="kv-table" aria-label={t("响应头")}>
            <thead>
              <tr>
                <th>{t("名称")}</th>
                <th>{t("值")}</th>
              </tr>
            </thead>
            <tbody>
              {response.headers.map((h, i) => (
                <tr key={i}>
                  <td class="mono">{h.key}</td>
                  <td class="mono">{h.value}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {part === "cookies" &&
          (cookies.length === 0 ? (
            <p class="muted body-empty">{t("响应没有设置 Cookie。")}</p>
          ) : (
            <table class="kv-table" aria-label="Cookie">
              <thead>
                <tr>
                  <th>{t("名称")}</th>
                  <th>{t("值")}</th>
                  <th>Domain</th>
                  <th>Path</th>
                  <th>{t("过期")}</th>
                  <th>HttpOnly</th>
                  <th>Secure</th>
                </tr>
              </thead>
              <tbody>
                {cookies.map((c, i) => (
                  <tr key={i}>
                    <td class="mono">{c.name}</td>
                    <td class="mono">{c.value}</td>
                    <td class="mono">{c.domain}</td>
                    <td class="mono">{c.path}</td>
                    <td class="mono">{c.expires}</td>
                    <td>{c.httpOnly ? "✓" : ""}</td>
                    <td>{c.secure ? "✓" : ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ))}
      </Tabs>
    </>
  );
}

function utf8Base64(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}
