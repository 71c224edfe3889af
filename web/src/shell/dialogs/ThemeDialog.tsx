// The small appearance dialog of the top bar and the tool windows.
import { Button, Dialog } from "../../components";
import { t, useLanguage } from "../../i18n";
import { AppearancePicker } from "./AppearancePicker";

export interface ThemeDialogProps {
  open: boolean;
  onClose: () => void;
}

export function ThemeDialog({ open, onClose }: ThemeDialogProps) {
  useLanguage();
  return (
    <Dialog
      open={open}
      title={t("主题")}
      description={t("外观会同步到所有已打开的窗口。")}
      onClose={onClose}
      onSubmit={onClose}
      size="lg"
      class="theme-dialog"
      footer={
        <Button type="submit" variant="primary">
          {t("完成")}
        </Button>
      }
    >
      <AppearancePicker autoFocus />
    </Dialog>
  );
}
