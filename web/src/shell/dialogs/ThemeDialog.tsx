// Placeholder: the theme dialog replaces this file.
import { Dialog } from "../../components";
import { t } from "../../i18n";
import { AppearancePicker } from "./AppearancePicker";

export interface ThemeDialogProps {
  open: boolean;
  onClose: () => void;
}

export function ThemeDialog({ open, onClose }: ThemeDialogProps) {
  return (
    <Dialog open={open} title={t("主题")} onClose={onClose} size="lg">
      <AppearancePicker />
    </Dialog>
  );
}
