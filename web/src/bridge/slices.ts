// Long work on the page's thread done in slices: after a slice's worth of time the work
// waits for the next task, so that input and paints come in between.

/** The page time one slice may take. */
export const SLICE_MS = 30;

export class Slices {
  private from = performance.now();

  /** Resolves at once while the slice has time left; otherwise in the next task. */
  async next(): Promise<void> {
    if (performance.now() - this.from < SLICE_MS) return;
    await new Promise((resolve) => setTimeout(resolve, 0));
    this.from = performance.now();
  }
}
