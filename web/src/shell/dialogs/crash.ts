// Placeholder: the crash-report check replaces this file.

/** A pending crash report as the native side keeps it. */
export type CrashReport = Record<string, unknown>;

/** The pending actionable crash report, or null. Called once by the home window, in the desktop shell only. */
export async function checkCrashReport(): Promise<CrashReport | null> {
  return null;
}
