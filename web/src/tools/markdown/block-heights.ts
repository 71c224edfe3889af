// The heights of a rendered document's blocks for the windowed preview: measured for the
// blocks that were on screen, estimated for the others. Measuring a block moves only the
// blocks after it, so the blocks before the ones on screen never move under the reader.
// Offsets are from the top of the first block.

export class BlockHeights {
  private heights: Float64Array;
  private estimates: Float64Array;
  private measured: Uint8Array;
  private tops: Float64Array;
  private dirty = true;
  private measuredSum = 0;
  private measuredEstimate = 0;
  /** The first block whose top is out of date. */
  private from = 0;

  constructor(estimates: Float64Array) {
    this.estimates = estimates;
    this.heights = estimates.slice();
    this.measured = new Uint8Array(estimates.length);
    this.tops = new Float64Array(estimates.length + 1);
  }

  /**
   * The heights after blocks from..from + removed were replaced by blocks estimated at
   * `estimates`: the others keep their heights, measured or not, and the blocks before
   * `from` their places.
   */
  spliced(from: number, removed: number, estimates: Float64Array): BlockHeights {
    const n = this.count - removed + estimates.length;
    const rest = from + removed;
    const join = <T extends Float64Array | Uint8Array>(into: T, old: T, added: T): T => {
      into.set(old.subarray(0, from));
      into.set(added, from);
      into.set(old.subarray(rest), from + added.length);
      return into;
    };
    const out = new BlockHeights(new Float64Array(0));
    out.estimates = join(new Float64Array(n), this.estimates, estimates);
    out.heights = join(new Float64Array(n), this.heights, estimates);
    out.measured = join(new Uint8Array(n), this.measured, new Uint8Array(estimates.length));
    out.tops = new Float64Array(n + 1);
    this.refresh();
    out.tops.set(this.tops.subarray(0, from + 1));
    out.dirty = true;
    out.from = from;
    out.measuredSum = this.measuredSum;
    out.measuredEstimate = this.measuredEstimate;
    for (let i = from; i < rest; i++) {
      if (!this.measured[i]) continue;
      out.measuredSum -= this.heights[i]!;
      out.measuredEstimate -= this.estimates[i]!;
    }
    return out;
  }

  get count(): number {
    return this.estimates.length;
  }

  isMeasured(i: number): boolean {
    return this.measured[i] === 1;
  }

  height(i: number): number {
    this.refresh();
    return this.heights[i] ?? 0;
  }

  /** Records block i's real height; answers by how much its height changed. */
  measure(i: number, height: number): number {
    const before = this.heights[i]!;
    if (this.measured[i]) this.measuredSum += height - before;
    else {
      this.measured[i] = 1;
      this.measuredSum += height;
      this.measuredEstimate += this.estimates[i]!;
    }
    this.heights[i] = height;
    if (height !== before) this.invalidate(i);
    return height - before;
  }

  /** How much taller the measured blocks are than their estimates (1 before any measurement). */
  ratio(): number {
    return this.measuredEstimate > 0 ? this.measuredSum / this.measuredEstimate : 1;
  }

  /** Where block i begins (i = count: the end of the document). */
  top(i: number): number {
    this.refresh();
    return this.tops[Math.max(0, Math.min(i, this.count))]!;
  }

  total(): number {
    return this.top(this.count);
  }

  /** The block at `offset` (the last one below the end, the first one above the start). */
  indexAt(offset: number): number {
    this.refresh();
    const n = this.count;
    if (n === 0) return -1;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.tops[mid]! <= offset) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  private invalidate(i: number): void {
    if (!this.dirty || i < this.from) this.from = i;
    this.dirty = true;
  }

  private refresh(): void {
    if (!this.dirty) return;
    this.dirty = false;
    let y = this.tops[this.from]!;
    for (let i = this.from; i < this.count; i++) {
      this.tops[i] = y;
      y += this.heights[i]!;
    }
    this.tops[this.count] = y;
  }
}

/**
 * A first guess of each block's height in pixels: its source lines, or its HTML's length
 * spread over lines of `charsPerLine`, whichever is more, plus the gap after a block; all
 * times `ratio`, how far off such guesses were for the blocks measured so far.
 */
export function estimateHeights(blocks: readonly string[], starts: Uint32Array, stops: Uint32Array, charsPerLine: number, lineHeight: number, ratio = 1): Float64Array {
  const out = new Float64Array(blocks.length);
  for (let i = 0; i < blocks.length; i++) {
    const chars = blocks[i]!.length;
    const lines = Math.max(1, stops[i]! - starts[i]!, Math.ceil(chars / 1.4 / Math.max(20, charsPerLine)));
    out[i] = (lines * lineHeight + lineHeight * 0.6) * ratio;
  }
  return out;
}
