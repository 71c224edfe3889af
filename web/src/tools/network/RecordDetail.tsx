// One record in full: what it was (URL, status, kind, sizes), then its request and its
// response, each with the recorded head and the body preview as text, pretty JSON or
// Base64. Secret header values arrive masked from the decrypting engine and are shown
// as such; nothing here unmasks or re-masks.
import type { Ref } from "preact";
import { useMemo, useState } from "preact/hooks";
import { Copy, X } from "lucide-preact";
import { Button, IconButton, Notice, SegmentedControl, Tabs } from "../../components";
import { t } from "../../i18n";
import type { CaptureRecord } from "./api";
import { kindLabel } from "./RecordList";
import { nativeText } from "./native-text";
import { BINARY, MASKED, base64Utf8, decodeChunked, formatBytes, formatDuration, isChunked, parseHead, prettyJson, statusGroup } from "./model";

export type Side = "request" | "response";
type View = "text" | "json" | "base64" | "framed";

interface Props {
  record: CaptureRecord;
  live: boolean;
  side: Side;
  onSide: (side: Side) => void;
  onClose: () => void;
  headingRef?: Ref<HTMLHeadingElement>;
}

export function RecordDetail({ record: r, live, side, onSide, onClose, headingRef }: Props) {
  const busy = live && r.active;
  const duration = formatDuration(r);
  return (
    <section class="net-detail" aria-label={t("记录详情")}>
      <header class="net-detail-head">
        <h2 class="net-detail-title" tabIndex={-1} ref={headingRef}>
          <span class="net-method">{r.method}</span>
          <span class="net-detail-url mono" title={r.url}>
            {r.url}
          </span>
        </h2>
        <CopyButton text={r.url} label={t("复制地址")} />
        <IconButton label={t("关闭详情")} icon={<X size={16} />} size="sm" onClick={onClose} title={`${t("关闭详情")} (Esc)`} />
      </header>
      <dl class="net-facts">
        <div>
          <dt>{t("状态")}</dt>
          <dd class={`net-status s-${statusGroup(r.status)}`}>{r.status ?? (busy ? t("进行中") : t("无响应"))}</dd>
        </div>
        <div>
          <dt>{t("类型")}</dt>
          <dd>
            <span class={`net-kind k-${r.kind}`}>{kindLabel(r)}</span>
          </dd>
        </div>
        <div>
          <dt>{t("时间")}</dt>
          <dd title={r.timestamp}>{new Date(r.timestamp).toLocaleString()}</dd>
        </div>
        <div>
          <dt>{t("用时")}</dt>
          <dd>{duration ?? <span class="muted">{t("不计时")}</span>}</dd>
        </div>
        <div>
          <dt>{t("请求大小")}</dt>
          <dd>{formatBytes(r.request_bytes)}</dd>
        </div>
        <div>
          <dt>{t("响应大小")}</dt>
          <dd>{formatBytes(r.response_bytes)}</dd>
        </div>
      </dl>
      {r.error && (
        <Notice tone="warning" class="net-detail-error">
          {nativeText(r.error)}
        </Notice>
      )}
      {r.kind === "connect" ? (
        <div class="net-detail-body">
          <Notice tone="info">
            {t("这是一条 HTTPS 隧道：内容是加密的，代理只记下了目标和字节数。要看请求和响应，打开“解密 HTTPS”后重新开始抓包，并让客户端信任导出的 CA 证书。")}
          </Notice>
        </div>
      ) : (
        <Tabs
          label={t("请求和响应")}
          value={side}
          onChange={onSide}
          class="net-detail-tabs"
          items={[
            { key: "request", label: t("请求") },
            { key: "response", label: t("响应") },
          ]}
        >
          {side === "request" ? (
            <Message
              key={`${r.id}-request`}
              head={r.request_headers}
              body={r.request_body_preview}
              truncated={r.request_body_truncated}
              bytes={r.request_bytes}
              headLabel={t("请求头")}
              bodyLabel={t("请求正文")}
              emptyBody={t("请求没有正文。")}
              missingHead={t("没有记录到请求头。")}
            />
          ) : r.response_headers === null && r.response_body_preview === null ? (
            <div class="net-detail-body">
              <p class="muted">
                {r.method === "CONNECT"
                  ? t("这是客户端打开的隧道；隧道里的每个请求各自列为一条记录。")
                  : busy
                    ? t("还在等待响应…")
                    : r.error
                      ? t("服务器没有给出响应，原因见上方。")
                      : r.status === 502
                        ? t("代理没能连到服务器，返回了 502。")
                        : t("没有记录到响应。")}
              </p>
            </div>
          ) : (
            <Message
              key={`${r.id}-response`}
              head={r.response_headers}
              body={r.response_body_preview}
              truncated={r.response_body_truncated}
              bytes={r.response_bytes}
              headLabel={t("响应头")}
              bodyLabel={t("响应正文")}
              emptyBody={t("响应没有正文。")}
              missingHead={t("没有记录到响应头。")}
            />
          )}
        </Tabs>
      )}
    </section>
  );
}

interface MessageProps {
  head: string | null;
  body: string | null;
  truncated: boolean;
  bytes: number;
  headLabel: string;
  bodyLabel: string;
  emptyBody: string;
  missingHead: string;
}

function Message({ head, body, truncated, bytes, headLabel, bodyLabel, emptyBody, missingHead }: MessageProps) {
  const parsed = useMemo(() => parseHead(head), [head]);
  // A chunked body is recorded with its framing; the views show what it carries, and
  // the framing as it travelled stays one click away.
  const payload = useMemo(() => (body !== null && isChunked(parsed) ? decodeChunked(body, truncated) : null), [body, parsed, truncated]);
  const content = payload ?? body;
  const pretty = useMemo(() => prettyJson(content, truncated), [content, truncated]);
  const [view, setView] = useState<View>(pretty !== null ? "json" : "text");
  const views: { value: View; label: string }[] = [
    { value: "text", label: t("文本") },
    ...(pretty !== null ? [{ value: "json" as const, label: "JSON" }] : []),
    { value: "base64", label: "Base64" },
    ...(payload !== null ? [{ value: "framed" as const, label: t("分块原文") }] : []),
  ];
  const shown: View = views.some((v) => v.value === view) ? view : "text";
  const text =
    body === null || content === null
      ? ""
      : shown === "json"
        ? pretty!
        : shown === "base64"
          ? base64Utf8(content)
          : shown === "framed"
            ? body
            : content;

  return (
    <div class="net-detail-body">
      <h3 class="net-section-title">{headLabel}</h3>
      {parsed.startLine && <p class="net-start-line mono">{parsed.startLine}</p>}
      {parsed.headers.length === 0 && !parsed.startLine ? (
        <p class="muted">{missingHead}</p>
      ) : (
        parsed.headers.length > 0 && (
          <table class="net-headers" aria-label={headLabel}>
            <tbody>
              {parsed.headers.map((h, i) => (
                <tr key={i}>
                  <th scope="row" class="mono">
                    {h.name}
                  </th>
                  <td class="mono">
                    {h.value === MASKED ? (
                      <span class="net-mask">{t("已遮罩")}</span>
                    ) : h.value === BINARY ? (
                      <span class="net-mask">{t("二进制值")}</span>
                    ) : (
                      h.value
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )
      )}

      <div class="net-body-bar">
        <h3 class="net-section-title">{bodyLabel}</h3>
        {body !== null && body !== "" && (
          <>
            <SegmentedControl options={views} value={shown} onChange={setView} label={t("正文视图")} />
            <span class="net-gap" />
            <CopyButton text={text} label={t("复制正文")} withText />
          </>
        )}
      </div>
      {truncated && <Notice tone="warning">{t("正文共 {0}，这里只显示前 64 KiB。", formatBytes(bytes))}</Notice>}
      {shown === "base64" && body && <p class="muted net-note">{t("Base64 按 UTF-8 编码预览文本；无法解码的字节已显示为 �。")}</p>}
      {body === null || body === "" ? (
        <p class="muted">{emptyBody}</p>
      ) : (
        <pre class={`net-body mono${shown === "base64" ? " is-base64" : ""}`} tabIndex={0} aria-label={bodyLabel}>
          {text}
        </pre>
      )}
    </div>
  );
}

function CopyButton({ text, label, withText }: { text: string; label: string; withText?: boolean }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setDone(true);
      setTimeout(() => setDone(false), 1500);
    } catch {
      setDone(false);
    }
  };
  if (withText)
    return (
      <Button size="sm" variant="ghost" icon={<Copy size={14} />} onClick={() => void copy()}>
        {done ? t("已复制") : label}
      </Button>
    );
  return <IconButton size="sm" label={done ? t("已复制") : label} icon={<Copy size={14} />} onClick={() => void copy()} />;
}
