// Placeholder: the crash dialog replaces this file.
import { Dialog } from "../../components";
import { t } from "../../i18n";
import type { CrashReport } from "./crash";

export interface CrashDialogProps {
  report: CrashReport;
  onClose: () => void;
}

export function CrashDialog({ report, onClose }: CrashDialogProps) {
  return (
    <Dialog open title={t("程序上次异常退出")} onClose={onClose}>
      <pre class="mono selectable">{JSON.stringify(report, null, 2)}</pre>
    </Dialog>
  );
}
