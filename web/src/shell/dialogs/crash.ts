// The crash report of the previous run: looked up once after the home window has
// rendered, then sent as feedback or deleted from the crash dialog.
import { isDesktop } from "../../bridge";
import { clearEvents, currentDiagnostics, type Diagnostics } from "../diagnostics";
import { clearCrashReport, pendingCrashReport, sendFeedback } from "./api";

/** A pending crash report as the native side keeps it. */
export type CrashReport = Record<string, unknown>;

/** What the crash dialog shows and sends: this page's diagnostics plus the report. */
export type CrashDiagnostics = Diagnostics & { crash_report: CrashReport };

// Goes to the account server with the report; not shown in the interface.
export const CRASH_FEEDBACK_MESSAGE = "应用上次运行时发生了原生崩溃，已附上崩溃报告。";

/**
 * The pending actionable crash report, or null. Called once by the home window, in the
 * desktop shell only; a failure counts as no report.
 */
export async function checkCrashReport(): Promise<CrashReport | null> {
  if (!isDesktop()) return null;
  try {
    const report = await pendingCrashReport();
    return report && typeof report === "object" && !Array.isArray(report) ? (report as CrashReport) : null;
  } catch {
    return null;
  }
}

export function crashDiagnostics(report: CrashReport): CrashDiagnostics {
  return { ...currentDiagnostics(), crash_report: report };
}

/** Sends the report and the diagnostics as feedback, with an empty contact. */
export async function sendCrashFeedback(diagnostics: CrashDiagnostics): Promise<void> {
  await sendFeedback(CRASH_FEEDBACK_MESSAGE, "", diagnostics);
}

/** Deletes the report and the recent-error list. */
export async function dismissCrashReport(): Promise<void> {
  await clearCrashReport();
  clearEvents(localStorage);
}
