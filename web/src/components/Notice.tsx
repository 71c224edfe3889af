import type { ComponentChildren } from "preact";
import { CircleAlert, CircleCheck, Info, TriangleAlert } from "lucide-preact";

export type NoticeTone = "info" | "success" | "warning" | "danger";

const ICONS = { info: Info, success: CircleCheck, warning: TriangleAlert, danger: CircleAlert } as const;

/** An inline message bar with an optional action (a button). Errors are announced as alerts. */
export function Notice({ tone = "info", children, action, class: cls }: { tone?: NoticeTone; children: ComponentChildren; action?: ComponentChildren; class?: string }) {
  const Icon = ICONS[tone];
  return (
    <div class={`notice notice-${tone}${cls ? " " + cls : ""}`} role={tone === "danger" || tone === "warning" ? "alert" : "status"}>
      <span class="notice-icon" aria-hidden="true">
        <Icon size={16} strokeWidth={2} />
      </span>
      <div class="notice-text">{children}</div>
      {action && <div class="notice-action">{action}</div>}
    </div>
  );
}
