// Tells, on the console, that a window's own controls are on screen (the frame after the
// one that drew them). The window benchmark (bench/window_weight_bench.cpp) reads it from
// the web view's console output, which the desktop shell writes out only when
// KAVO_WEB_CONSOLE is set; anywhere else it is one quiet console line.
export function markDrawn(what: string): void {
  requestAnimationFrame(() => setTimeout(() => console.info(`kavo-page-drawn ${what}`)));
}
