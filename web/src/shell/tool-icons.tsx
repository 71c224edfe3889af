import type { ComponentType } from "preact";
import { Braces, Database, FileText, Network, Send, SquareTerminal, Wrench } from "lucide-preact";
import type { ToolId } from "./tools";

type IconProps = { size?: number; strokeWidth?: number; class?: string; "aria-hidden"?: boolean };

const ICONS: Record<ToolId, ComponentType<IconProps>> = {
  markdown: FileText,
  api: Send,
  database: Database,
  network: Network,
  json: Braces,
  developer: Wrench,
  ssh: SquareTerminal,
};

export function ToolIcon({ id, size = 20 }: { id: ToolId; size?: number }) {
  const Icon = ICONS[id] ?? Wrench;
  return <Icon size={size} strokeWidth={1.75} aria-hidden />;
}
