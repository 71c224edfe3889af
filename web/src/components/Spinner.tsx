/** A small busy indicator. With `label` it is announced; otherwise it is decorative. */
export function Spinner({ size = 16, label }: { size?: number; label?: string }) {
  const px = `${size}px`;
  return (
    <span
      class="spinner"
      role={label ? "status" : undefined}
      aria-label={label || undefined}
      aria-hidden={label ? undefined : "true"}
      ref={(el) => {
        // Sized through the CSS object model: the page's policy forbids style attributes.
        if (el) {
          el.style.width = px;
          el.style.height = px;
        }
      }}
    />
  );
}
