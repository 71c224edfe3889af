// The preview's blocks in the page: a long document is drawn only near what is on screen
// (a screen above and below), with spacers standing in for the rest at their measured or
// estimated heights. What the reader looks at stays in place while blocks come and go,
// change height (an image loads) or the document is rendered again. A short document is
// drawn whole, so the browser's own search finds everything in it.
import DOMPurify from "dompurify";
import { BlockHeights, estimateHeights } from "./block-heights";
import { blockAtLine, blockHtml, lineInBlock, type RenderedDoc } from "./render";
import type { BlockChange } from "./render-jobs";

/** Documents whose HTML is longer than this are drawn near the screen only. */
export const WINDOWED_HTML = 256 * 1024;
/** At most this many blocks are in the page at once. */
const MAX_BLOCKS = 600;
const LINE_HEIGHT = 26;

const PURIFY = { FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select"], FORBID_ATTR: ["style"] };

/** Cleans HTML of the document: no scripts, no event handlers, no inline styles, no forms. */
export function sanitize(html: string): string {
  return DOMPurify.sanitize(html, PURIFY);
}

/**
 * A code block or table wider than the preview scrolls sideways; it then takes the focus,
 * so the keyboard can scroll it as the pointer does.
 */
function keyboardScrollable(block: Element): void {
  for (const el of block.querySelectorAll<HTMLElement>("pre, table")) {
    if (el.scrollWidth > el.clientWidth + 1) el.tabIndex = 0;
    else el.removeAttribute("tabindex");
  }
}

export class PreviewWindow {
  private doc: RenderedDoc | null = null;
  private heights = new BlockHeights(new Float64Array(0));
  /** The blocks in the page, by index. */
  private shown = new Map<number, HTMLElement>();
  private readonly index = new WeakMap<Element, number>();
  private topSpacer: HTMLElement;
  private bottomSpacer: HTMLElement;
  private readonly resize: ResizeObserver;
  private width = 0;
  private frame = 0;
  private settling = false;

  constructor(
    private readonly scroller: HTMLElement,
    private readonly article: HTMLElement,
    /** Called for each block put into the page (images are loaded here). */
    private readonly prepare: (block: HTMLElement) => void,
    /** Called after the reader scrolled, with the source line at the top. */
    private readonly onScrolled: (line: number) => void,
  ) {
    this.topSpacer = spacer();
    this.bottomSpacer = spacer();
    article.replaceChildren(this.topSpacer, this.bottomSpacer);
    this.resize = new ResizeObserver((entries) => this.resized(entries));
    this.resize.observe(scroller);
    scroller.addEventListener("scroll", this.scrolled, { passive: true });
  }

  destroy(): void {
    cancelAnimationFrame(this.frame);
    this.resize.disconnect();
    this.scroller.removeEventListener("scroll", this.scrolled);
  }

  get rendered(): RenderedDoc | null {
    return this.doc;
  }

  /** Forgets the blocks in the page (another document comes). */
  clear(): void {
    for (const el of this.shown.values()) this.drop(el);
    this.shown.clear();
    this.doc = null;
    this.scrollTo(0);
  }

  /**
   * Shows a new rendering; blocks that did not change keep their place in the page and
   * their height. `change`, when known, says which blocks differ from the rendering before.
   */
  setDoc(doc: RenderedDoc, keepLine: number | null, change: BlockChange | null = null): void {
    const old = this.doc;
    const oldHeights = this.heights;
    const line = keepLine ?? this.lineAtTop();
    this.doc = doc;
    const kept = new Map<number, HTMLElement>();
    if (old && change?.before === old) {
      // Only the new blocks are estimated: the others keep their heights, and those in the
      // page stay there (a long document has many thousands of blocks, and this runs after
      // each pause in the typing).
      const { from, removed, added } = change;
      const ratio = Math.min(3, Math.max(0.33, oldHeights.ratio()));
      const estimates = estimateHeights(doc.blocks.slice(from, from + added), doc.starts.subarray(from, from + added), doc.stops.subarray(from, from + added), this.charsPerLine(), LINE_HEIGHT, ratio);
      this.heights = oldHeights.spliced(from, removed, estimates);
      for (const [i, el] of this.shown) {
        const to = i < from ? i : i >= from + removed ? i + added - removed : -1;
        if (to < 0) continue;
        kept.set(to, el);
        this.index.set(el, to);
        this.shown.delete(i);
      }
    } else if (old) {
      this.heights = this.estimate(doc, oldHeights);
      // Unchanged blocks at the start and at the end keep their heights; those in the page
      // stay there when their HTML is the same.
      const { prefix, suffix } = sameBlocks(old, doc);
      const carry = (from: number, to: number) => {
        if (oldHeights.isMeasured(from)) this.heights.measure(to, oldHeights.height(from));
        const el = this.shown.get(from);
        if (el && blockHtml(old, from) === blockHtml(doc, to)) {
          kept.set(to, el);
          this.index.set(el, to);
          this.shown.delete(from);
        }
      };
      for (let i = 0; i < prefix; i++) carry(i, i);
      const shift = doc.blocks.length - old.blocks.length;
      for (let i = old.blocks.length - suffix; i < old.blocks.length; i++) carry(i, i + shift);
    } else this.heights = this.estimate(doc, oldHeights);
    for (const el of this.shown.values()) this.drop(el);
    this.shown = kept;
    if (line !== null && line > 0) this.scrollToLine(line);
    else this.layout(false);
  }

  /** The source line (0-based, fractional) at the top of the preview, or null before any rendering. */
  lineAtTop(): number | null {
    const doc = this.doc;
    if (!doc || doc.blocks.length === 0) return null;
    // From the page where the top is drawn (the model may still have the last width's heights).
    const anchor = this.anchor();
    const top = this.scroller.getBoundingClientRect().top;
    if (anchor && anchor.top <= top) {
      const h = this.shown.get(anchor.block)!.getBoundingClientRect().height;
      return lineInBlock(doc, anchor.block, h > 0 ? (top - anchor.top) / h : 0);
    }
    const y = this.scroller.scrollTop - this.base();
    const block = this.heights.indexAt(y);
    const h = this.heights.height(block);
    return lineInBlock(doc, block, h > 0 ? (y - this.heights.top(block)) / h : 0);
  }

  /** Scrolls so that source line `line` (0-based, fractional) is at the top. */
  scrollToLine(line: number): void {
    const doc = this.doc;
    if (!doc || doc.blocks.length === 0) return;
    if (line <= 0) {
      this.scrollTo(0);
      this.layout(false);
      return;
    }
    const { block, fraction } = blockAtLine(doc, Math.floor(line));
    const within = line - Math.floor(line);
    const target = () => {
      const lines = Math.max(1, doc.stops[block]! - doc.starts[block]!);
      const f = Math.min(1, fraction + within / lines);
      return this.base() + this.heights.top(block) + f * this.heights.height(block);
    };
    // Blocks drawn near the target replace estimates by real heights: a few rounds settle it.
    for (let round = 0; round < 4; round++) {
      const y = target();
      if (round > 0 && Math.abs(this.scroller.scrollTop - y) < 1) break;
      this.scrollTo(y);
      this.layout(false);
    }
  }

  /** Brings the element with this id into view (a heading's anchor), drawing its block first. */
  reveal(id: string): boolean {
    const find = () => this.article.querySelector<HTMLElement>(`[id="${CSS.escape(id)}"]`);
    let el = find();
    const doc = this.doc;
    if (!el && doc) {
      const at = doc.anchors.indexOf(id);
      if (at < 0) return false;
      const block = doc.anchorBlocks[at]!;
      this.scrollToLine(doc.starts[block]!);
      el = find();
      if (!el) {
        // The estimates before it put the block elsewhere: it is drawn where the page is now.
        this.layout(false, block);
        el = find();
      }
    }
    if (!el) return false;
    // Scrolled from here rather than by scrollIntoView: the blocks drawn around the target
    // must not move it, and the editor follows as after the reader's own scrolling.
    this.scrollTo(this.scroller.scrollTop + el.getBoundingClientRect().top - this.scroller.getBoundingClientRect().top);
    this.layout(true);
    const line = this.lineAtTop();
    if (line !== null) this.onScrolled(line);
    return true;
  }

  private scrolled = () => {
    if (this.settling) {
      // The scroll event of our own scrollTop change.
      this.settling = false;
      return;
    }
    cancelAnimationFrame(this.frame);
    this.frame = requestAnimationFrame(() => {
      this.layout(true);
      const line = this.lineAtTop();
      if (line !== null) this.onScrolled(line);
    });
  };

  private resized(entries: ResizeObserverEntry[]): void {
    const doc = this.doc;
    if (!doc) return;
    let changed = false;
    for (const entry of entries) {
      if (entry.target === this.scroller) {
        const width = Math.round(entry.contentRect.width);
        const before = this.width;
        this.width = width;
        if (before === 0 || width === before) continue;
        // Another width: every height is different. The blocks in the page are measured
        // again, the others estimated again, and the same line stays at the top.
        const line = this.lineAtTop();
        this.heights = this.estimate(doc, this.heights);
        for (const [i, el] of this.shown) {
          this.heights.measure(i, el.getBoundingClientRect().height);
          keyboardScrollable(el);
        }
        if (line !== null) this.scrollToLine(line);
        else this.layout(false);
        return;
      }
      const i = this.index.get(entry.target);
      if (i !== undefined && this.shown.get(i) === entry.target) {
        changed = this.heights.measure(i, entry.target.getBoundingClientRect().height) !== 0 || changed;
        keyboardScrollable(entry.target);
      }
    }
    if (changed) this.layout(true);
  }

  /** Puts the blocks near the screen into the page and sizes the spacers, keeping the reader's place when `keep`. */
  private layout(keep: boolean, include = -1): void {
    const doc = this.doc;
    if (!doc) return;
    const n = doc.blocks.length;
    const anchor = keep ? this.anchor() : null;
    let first = 0;
    let last = n - 1;
    if (doc.htmlLength > WINDOWED_HTML) {
      const view = this.scroller.clientHeight || 800;
      const y = this.scroller.scrollTop - this.base();
      first = Math.max(0, this.heights.indexAt(y - view));
      last = Math.min(n - 1, this.heights.indexAt(y + 2 * view), first + MAX_BLOCKS - 1);
      // A block that must be drawn (a link's target) and lies outside: the blocks from it on.
      if (include >= 0 && (include < first || include > last)) {
        first = include;
        last = Math.min(n - 1, include + 40);
      }
    }
    for (const [i, el] of this.shown) {
      if (i < first || i > last) {
        this.drop(el);
        this.shown.delete(i);
      }
    }
    // New blocks go in order between the spacers.
    let next: Element = this.bottomSpacer;
    const added: number[] = [];
    for (let i = last; i >= first; i--) {
      let el = this.shown.get(i);
      if (!el) {
        el = document.createElement("div");
        el.className = "md-block";
        const content = DOMPurify.sanitize(blockHtml(doc, i), { ...PURIFY, RETURN_DOM_FRAGMENT: true });
        if (content) el.append(content);
        this.shown.set(i, el);
        this.index.set(el, i);
        this.prepare(el);
        this.resize.observe(el);
        added.push(i);
      }
      el.classList.toggle("is-first", i === 0);
      if (el.nextElementSibling !== next) this.article.insertBefore(el, next);
      next = el;
    }
    for (const i of added) {
      const el = this.shown.get(i)!;
      this.heights.measure(i, el.getBoundingClientRect().height);
      keyboardScrollable(el);
    }
    const above = this.heights.top(first);
    const below = Math.max(0, this.heights.total() - this.heights.top(last + 1));
    const changed = setHeight(this.topSpacer, above) + setHeight(this.bottomSpacer, below);
    if (changed) {
      this.topSpacer = heightTaken(this.topSpacer, above);
      this.bottomSpacer = heightTaken(this.bottomSpacer, below);
    }
    if (anchor) {
      const el = this.shown.get(anchor.block);
      if (el) {
        const delta = el.getBoundingClientRect().top - anchor.top;
        if (Math.abs(delta) >= 0.5) this.scrollTo(this.scroller.scrollTop + delta);
      }
    }
  }

  /** Scrolls from here, not by the reader: the scroll event that follows is not theirs. */
  private scrollTo(y: number): void {
    const before = this.scroller.scrollTop;
    this.scroller.scrollTop = y;
    if (this.scroller.scrollTop !== before) this.settling = true;
  }

  /** The first block in the page that reaches into the screen, and where it is now. */
  private anchor(): { block: number; top: number } | null {
    const top = this.scroller.getBoundingClientRect().top;
    for (const i of [...this.shown.keys()].sort((a, b) => a - b)) {
      const r = this.shown.get(i)!.getBoundingClientRect();
      if (r.bottom > top) return { block: i, top: r.top };
    }
    return null;
  }

  private drop(el: HTMLElement): void {
    this.resize.unobserve(el);
    el.remove();
  }

  /** Where the first block begins, in the scroller's content. */
  private base(): number {
    return this.topSpacer.getBoundingClientRect().top - this.scroller.getBoundingClientRect().top + this.scroller.scrollTop;
  }

  /** Estimated heights of `doc`'s blocks, guessed as well as those of `before` turned out. */
  private estimate(doc: RenderedDoc, before: BlockHeights): BlockHeights {
    const ratio = Math.min(3, Math.max(0.33, before.ratio()));
    return new BlockHeights(estimateHeights(doc.blocks, doc.starts, doc.stops, this.charsPerLine(), LINE_HEIGHT, ratio));
  }

  private charsPerLine(): number {
    return Math.max(20, Math.min(this.article.clientWidth || 700, 740) / 8.5);
  }
}

/** Sets an element's height; 1 when that changed it, else 0. */
function setHeight(el: HTMLElement, height: number): number {
  const before = el.style.height;
  el.style.height = `${height}px`;
  return el.style.height === before ? 0 : 1;
}

/**
 * The spacer, or a fresh one in its place when it kept its old height. Chromium now and
 * then does that after a jump of millions of pixels (seen going to the end of a 10 MB
 * document: the top one stayed at 0 whatever height it was given, until it was put into
 * the page anew), which leaves the blocks drawn far from where the scroll position is.
 */
function heightTaken(el: HTMLElement, height: number): HTMLElement {
  // (Millions of pixels are measured to a pixel or two.)
  if (Math.abs(el.getBoundingClientRect().height - height) < Math.max(1, height * 1e-6)) return el;
  const fresh = spacer();
  fresh.style.height = `${height}px`;
  el.replaceWith(fresh);
  return fresh;
}

function spacer(): HTMLElement {
  const el = document.createElement("div");
  el.className = "md-spacer";
  el.setAttribute("aria-hidden", "true");
  return el;
}

/**
 * How many blocks at the start and at the end two renderings share, judged by their sizes
 * and source lines (a cheap test; the page compares the HTML of the blocks it keeps).
 */
export function sameBlocks(a: RenderedDoc, b: RenderedDoc): { prefix: number; suffix: number } {
  const size = (d: RenderedDoc, i: number) => d.blocks[i]!.length;
  const lines = (d: RenderedDoc, i: number) => d.stops[i]! - d.starts[i]!;
  const na = a.blocks.length;
  const nb = b.blocks.length;
  let prefix = 0;
  while (prefix < na && prefix < nb && size(a, prefix) === size(b, prefix) && a.starts[prefix] === b.starts[prefix] && lines(a, prefix) === lines(b, prefix)) prefix++;
  let suffix = 0;
  while (
    suffix < na - prefix &&
    suffix < nb - prefix &&
    size(a, na - 1 - suffix) === size(b, nb - 1 - suffix) &&
    lines(a, na - 1 - suffix) === lines(b, nb - 1 - suffix)
  )
    suffix++;
  return { prefix, suffix };
}
