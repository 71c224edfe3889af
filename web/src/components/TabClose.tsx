import { X } from "lucide-preact";

/**
 * The close mark of a closable tab. A tab list holds only tabs, so this is for the mouse
 * alone (no button, out of the Tab order, hidden from assistive technology); the keyboard
 * closes the focused tab with Delete, which `closeOnDelete` gives the tab, and the tab's
 * `aria-keyshortcuts` announces.
 */
export function TabClose({ title, onClose, size = 12 }: { title: string; onClose: () => void; size?: number }) {
  return (
    <span
      class="tab-close"
      aria-hidden="true"
      title={title}
      onMouseDown={(e) => e.preventDefault()}
      onClick={(e) => {
        e.stopPropagation();
        onClose();
      }}
    >
      <X size={size} />
    </span>
  );
}

/** The keyboard side of a closable tab: spread onto the tab element. */
export function closeOnDelete(onClose: () => void) {
  return {
    "aria-keyshortcuts": "Delete",
    onKeyDown: (e: KeyboardEvent) => {
      if (e.key !== "Delete" || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      e.preventDefault();
      onClose();
    },
  };
}
