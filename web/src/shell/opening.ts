// Opening a tool from the home window: one at a time; a failure is shown until the next attempt.
import { invoke, isDesktop } from "../bridge";
import { readRecent, recordRecent, RECENT_KEY } from "./recent";
import { createStore, useStore } from "./store";
import type { Tool, ToolId } from "./tools";

export interface OpeningState {
  /** The tool being opened now; every tile is disabled meanwhile. */
  opening: ToolId | null;
  /** The tool whose last opening failed, until the next attempt. */
  failed: Tool | null;
}

export const openingStore = createStore<OpeningState>({ opening: null, failed: null });
export const recentStore = createStore<string[]>(typeof window === "undefined" ? [] : readRecent());

if (typeof window !== "undefined") {
  window.addEventListener("storage", (e) => {
    if (e.key === RECENT_KEY || e.key === null) recentStore.set(readRecent());
  });
}

export async function openTool(tool: Tool): Promise<void> {
  if (!tool.available || openingStore.get().opening !== null) return;
  if (!isDesktop()) {
    recentStore.set(recordRecent(tool.id));
    location.href = `/?tool=${encodeURIComponent(tool.id)}`;
    return;
  }
  openingStore.set({ opening: tool.id, failed: null });
  try {
    await invoke("open_tool_window", { toolId: tool.id });
    recentStore.set(recordRecent(tool.id));
    openingStore.set({ opening: null, failed: null });
  } catch {
    openingStore.set({ opening: null, failed: tool });
  }
}

export function useOpening(): OpeningState {
  return useStore(openingStore);
}

export function useRecent(): string[] {
  return useStore(recentStore);
}
