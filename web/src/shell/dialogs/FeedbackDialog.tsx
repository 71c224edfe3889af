// Placeholder: the feedback dialog (with the diagnostics switch) replaces this file.
import { Dialog } from "../../components";
import { t } from "../../i18n";

export interface FeedbackDialogProps {
  open: boolean;
  onClose: () => void;
}

export function FeedbackDialog({ open, onClose }: FeedbackDialogProps) {
  return (
    <Dialog open={open} title={t("反馈问题")} onClose={onClose}>
      <p class="muted">{t("可以附加脱敏诊断信息，帮助定位异常。")}</p>
    </Dialog>
  );
}
