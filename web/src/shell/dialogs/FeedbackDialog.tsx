// Feedback to the account server: a description, an optional contact and, when the
// switch is on, the redacted diagnostics of this page.
import { useEffect, useMemo, useState } from "preact/hooks";
import { isDesktop } from "../../bridge";
import { Button, Dialog, Notice, Switch } from "../../components";
import { t, useLanguage } from "../../i18n";
import { currentDiagnostics } from "../diagnostics";
import { sendFeedback } from "./api";
import { Field } from "./Field";
import { errorValueText } from "./sign-in";
import "./dialogs.css";

export interface FeedbackDialogProps {
  open: boolean;
  onClose: () => void;
}

export const MAX_DESCRIPTION = 5000;
export const MAX_CONTACT = 320;

/** The text a failed submission shows: the error's own text, or the fallback. */
export function feedbackErrorText(error: unknown, fallback: string): string {
  const text = errorValueText(error).trim();
  return text && text !== "{}" && text !== "null" ? text : fallback;
}

export function FeedbackDialog({ open, onClose }: FeedbackDialogProps) {
  useLanguage();
  const [message, setMessage] = useState("");
  const [contact, setContact] = useState("");
  const [attach, setAttach] = useState(true);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [fieldError, setFieldError] = useState<{ field: "message" | "contact"; text: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [showData, setShowData] = useState(false);

  useEffect(() => {
    if (!open) return;
    setDone(false);
    setBusy(false);
    setError(null);
    setFieldError(null);
    setShowData(false);
  }, [open]);

  // Read when the dialog opens, so the preview shows what would be sent now.
  const diagnostics = useMemo(() => (open ? currentDiagnostics() : null), [open]);

  const submit = async () => {
    if (busy) return;
    if (done) return onClose();
    const text = message.trim();
    const reach = contact.trim();
    if (!text) return setFieldError({ field: "message", text: t("请填写问题描述") });
    if (text.length > MAX_DESCRIPTION) {
      return setFieldError({ field: "message", text: t("问题描述不能超过 {0} 个字符", MAX_DESCRIPTION) });
    }
    if (reach.length > MAX_CONTACT) {
      return setFieldError({ field: "contact", text: t("联系方式不能超过 {0} 个字符", MAX_CONTACT) });
    }
    setFieldError(null);
    setError(null);
    if (!isDesktop()) {
      setError(t("请在桌面端提交反馈"));
      return;
    }
    setBusy(true);
    try {
      await sendFeedback(text, reach, attach ? currentDiagnostics() : {});
      setDone(true);
      setMessage("");
      setContact("");
    } catch (e) {
      setError(feedbackErrorText(e, t("提交失败，请稍后重试")));
    } finally {
      setBusy(false);
    }
  };

  const errorFor = (field: "message" | "contact") => (fieldError?.field === field ? fieldError.text : undefined);
  const eventCount = diagnostics?.events.length ?? 0;

  return (
    <Dialog
      open={open}
      title={t("反馈问题")}
      description={t("描述遇到的问题，我们会尽快查看。")}
      onClose={onClose}
      onSubmit={() => void submit()}
      dismissible={!busy}
      class="feedback-dialog"
      footer={
        done ? (
          <Button type="submit" variant="primary">
            {t("完成")}
          </Button>
        ) : (
          <>
            <Button onClick={onClose} disabled={busy}>
              {t("取消")}
            </Button>
            <Button type="submit" variant="primary" loading={busy}>
              {busy ? t("提交中…") : t("提交反馈")}
            </Button>
          </>
        )
      }
    >
      {done ? (
        <Notice tone="success">{t("反馈已收到，谢谢")}</Notice>
      ) : (
        <div class="form-stack">
          <Field
            label={t("问题描述")}
            aside={<span class={message.length > MAX_DESCRIPTION ? "over-limit" : undefined}>{`${message.length} / ${MAX_DESCRIPTION}`}</span>}
            error={errorFor("message")}
          >
            {(id, describedBy) => (
              <textarea
                id={id}
                class="input textarea"
                rows={6}
                autoFocus
                placeholder={t("发生了什么？当时在做什么？")}
                value={message}
                aria-invalid={errorFor("message") ? true : undefined}
                aria-describedby={describedBy}
                disabled={busy}
                onInput={(e) => setMessage(e.currentTarget.value)}
                onKeyDown={(e) => {
                  // Enter starts a new line here; Ctrl/⌘+Enter sends.
                  if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                    e.preventDefault();
                    void submit();
                  }
                }}
              />
            )}
          </Field>
          <Field label={t("联系方式（可选）")} error={errorFor("contact")}>
            {(id, describedBy) => (
              <input
                id={id}
                class="input"
                type="text"
                autoComplete="email"
                maxLength={MAX_CONTACT}
                placeholder={t("邮箱或手机号，方便我们回复")}
                value={contact}
                aria-invalid={errorFor("contact") ? true : undefined}
                aria-describedby={describedBy}
                disabled={busy}
                onInput={(e) => setContact(e.currentTarget.value)}
              />
            )}
          </Field>
          <div class="diagnostics-box">
            <Switch
              checked={attach}
              onChange={setAttach}
              disabled={busy}
              label={t("附加诊断信息")}
              hint={
                eventCount > 0
                  ? t("系统平台、界面语言、浏览器标识和最近 {0} 条前端错误，已脱敏", eventCount)
                  : t("系统平台、界面语言和浏览器标识，已脱敏")
              }
            />
            {attach && (
              <button type="button" class="link-button" aria-expanded={showData} onClick={() => setShowData(!showData)}>
                {showData ? t("隐藏诊断信息") : t("查看将发送的诊断信息")}
              </button>
            )}
            {attach && showData && diagnostics && (
              <pre class="data-preview mono selectable" tabIndex={0} aria-label={t("诊断信息")}>
                {JSON.stringify(diagnostics, null, 2)}
              </pre>
            )}
          </div>
        </div>
      )}
      {error && (
        <Notice tone="danger" class="dialog-error">
          {error}
        </Notice>
      )}
    </Dialog>
  );
}
