// Placeholder: the sign-in dialog (phone code, e-mail and password) replaces this file.
import { Dialog } from "../../components";
import { t } from "../../i18n";

export interface SignInDialogProps {
  open: boolean;
  onClose: () => void;
}

export function SignInDialog({ open, onClose }: SignInDialogProps) {
  return (
    <Dialog open={open} title={t("登录")} onClose={onClose}>
      <p class="muted">{t("登录后可跨设备同步软件配置")}</p>
    </Dialog>
  );
}
