// A page that shows one dialog of the shell on its own, for screenshots and for
// looking at a dialog's states without the home window around it. Served by the Vite
// dev server; "?show=" picks the dialog.
import { render } from "preact";
import { initLanguage, t } from "../../src/i18n";
import { initAppearance } from "../../src/shell/appearance";
import { initAccount } from "../../src/shell/account";
import { installDiagnostics } from "../../src/shell/diagnostics";
import { SignInDialog } from "../../src/shell/dialogs/SignInDialog";
import { ThemeDialog } from "../../src/shell/dialogs/ThemeDialog";
import { FeedbackDialog } from "../../src/shell/dialogs/FeedbackDialog";
import { CrashDialog } from "../../src/shell/dialogs/CrashDialog";
import { checkCrashReport } from "../../src/shell/dialogs/crash";
import { UpdateSection } from "../../src/shell/dialogs/UpdateSection";
import { UpdateNotice } from "../../src/shell/dialogs/UpdateNotice";
import { AppearancePicker } from "../../src/shell/dialogs/AppearancePicker";
import "../../src/styles/tokens.css";
import "../../src/styles/base.css";
import "../../src/styles/components.css";
import "../../src/styles/shell.css";
import "./gallery.css";

initLanguage();
initAppearance();
installDiagnostics();
initAccount({ periodic: false });

const show = new URLSearchParams(location.search).get("show") ?? "signin";
const closed = () => document.body.setAttribute("data-closed", "true");
const root = document.getElementById("app")!;

async function main() {
  switch (show) {
    case "signin":
      render(<SignInDialog open onClose={closed} />, root);
      break;
    case "theme":
      render(<ThemeDialog open onClose={closed} />, root);
      break;
    case "feedback":
      render(<FeedbackDialog open onClose={closed} />, root);
      break;
    case "crash": {
      const report = await checkCrashReport();
      render(report ? <CrashDialog report={report} onClose={closed} /> : <p>no report</p>, root);
      break;
    }
    case "updates":
      render(
        <div class="gallery-page">
          <UpdateNotice />
          <section class="gallery-card">
            <h2>{t("应用更新")}</h2>
            <UpdateSection />
          </section>
          <section class="gallery-card">
            <h2>{t("外观")}</h2>
            <AppearancePicker />
          </section>
        </div>,
        root,
      );
      break;
  }
}
void main();
