import type { ComponentChildren } from "preact";

export function ViewHeader({ kicker, title, subtitle, children }: { kicker?: string; title: string; subtitle?: string; children?: ComponentChildren }) {
  return (
    <header class="view-header">
      <div>
        {kicker && <p class="view-kicker">{kicker}</p>}
        <h1 class="view-title">{title}</h1>
        {subtitle && <p class="view-subtitle">{subtitle}</p>}
      </div>
      {children}
    </header>
  );
}
