// The crash report of the previous run: shown with exactly what would be sent, then
// sent as feedback or deleted. Escape and a click outside delete it as well.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { isDesktop } from "../../bridge";
import { Button, Dialog, Notice } from "../../components";
import { t, useLanguage } from "../../i18n";
import { crashDiagnostics, dismissCrashReport, sendCrashFeedback, type CrashReport } from "./crash";
import { feedbackErrorText } from "./FeedbackDialog";
import "./dialogs.css";

export interface CrashDialogProps {
  report: CrashReport;
  onClose: () => void;
}

export function CrashDialog({ report, onClose }: CrashDialogProps) {
  useLanguage();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The feedback went out but deleting the report failed: a retry only deletes.
  const sent = useRef(false);
  const anchor = useRef<HTMLDivElement>(null);
  const busyRef = useRef(busy);
  busyRef.current = busy;

  const data = useMemo(() => crashDiagnostics(report), [report]);

  const run = async (action: () => Promise<void>, fallback: string) => {
    if (busyRef.current) return;
    setBusy(true);
    setError(null);
    try {
      await action();
      onClose();
    } catch (e) {
      setError(feedbackErrorText(e, fallback));
      setBusy(false);
    }
  };

  const send = () => {
    if (!isDesktop()) {
      setError(t("请在桌面端提交反馈"));
      return;
    }
    void run(async () => {
      if (!sent.current) {
        await sendCrashFeedback(data);
        sent.current = true;
      }
      await dismissCrashReport();
    }, t("发送失败，请稍后重试"));
  };

  const discard = () => void run(dismissCrashReport, t("删除失败，请稍后重试"));
  const discardRef = useRef(discard);
  discardRef.current = discard;

  // A click on the backdrop (outside the dialog's box) deletes the report, like Escape.
  useEffect(() => {
    const dialog = anchor.current?.closest("dialog");
    if (!dialog) return;
    const onClick = (e: MouseEvent) => {
      if (e.target !== dialog) return;
      const box = dialog.getBoundingClientRect();
      const inside = e.clientX >= box.left && e.clientX <= box.right && e.clientY >= box.top && e.clientY <= box.bottom;
      if (!inside) discardRef.current();
    };
    dialog.addEventListener("click", onClick);
    return () => dialog.removeEventListener("click", onClick);
  }, []);

  return (
    <Dialog
      open
      title={t("应用发生严重错误")}
      description={t("上次运行时，应用的原生部分发生了崩溃。")}
      onClose={() => {
        if (!busyRef.current) discard();
      }}
      dismissible={!busy}
      class="crash-dialog"
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={discard}>
            {t("删除报告")}
          </Button>
          <Button variant="primary" loading={busy} onClick={send}>
            {busy ? t("处理中…") : t("发送崩溃报告")}
          </Button>
        </>
      }
    >
      <div class="form-stack" ref={anchor}>
        <p class="crash-note">{t("只有点击“发送崩溃报告”后才会上传。报告仅包含版本、系统信息和错误位置。")}</p>
        <div class="field">
          <div class="field-head">
            <span class="field-label">{t("将要发送的内容")}</span>
          </div>
          <pre class="data-preview mono selectable" tabIndex={0} aria-label={t("将要发送的内容")}>
            {JSON.stringify(data, null, 2)}
          </pre>
        </div>
        {error && <Notice tone="danger">{error}</Notice>}
      </div>
    </Dialog>
  );
}
