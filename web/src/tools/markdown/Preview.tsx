// The rendered document. The HTML is cleaned with DOMPurify (no scripts, no event
// handlers, no inline styles, which the page's style policy would refuse anyway); local
// images are read through the shell and shown from memory; a click on a link goes to
// `onLink` instead of navigating the window. A long document is drawn near the screen
// only (previewWindow.ts) and says while its newest text is still being rendered.
import { useEffect, useRef } from "preact/hooks";
import { Spinner } from "../../components";
import { t, useLanguage } from "../../i18n";
import { readFile } from "./api";
import { localImagePath } from "./paths";
import { PreviewWindow } from "./preview-window";
import type { RenderedDoc } from "./render";
import type { BlockChange } from "./render-jobs";

export { sanitize } from "./preview-window";

const MIME: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  svg: "image/svg+xml",
  bmp: "image/bmp",
  avif: "image/avif",
};

// One object URL per image file for the page's life; a pasted image gets a new name, so
// nothing here goes stale.
const images = new Map<string, Promise<string>>();
function imageUrl(path: string): Promise<string> {
  let url = images.get(path);
  if (!url) {
    const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
    url = readFile(path).then((bytes) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: MIME[ext] ?? "application/octet-stream" })));
    url.catch(() => images.delete(path));
    images.set(path, url);
  }
  return url;
}

/** Shows the images of a block put into the page: local files from memory, web images not at all. */
function loadImages(block: HTMLElement, documentPath: string | null): void {
  for (const img of block.querySelectorAll<HTMLImageElement>("img[data-src]")) {
    const src = img.dataset.src ?? "";
    const path = localImagePath(documentPath, src);
    if (!path) {
      img.classList.add("is-remote");
      img.title = t("预览不加载网络图片：{0}", src);
      continue;
    }
    imageUrl(path).then(
      (url) => {
        if (img.isConnected) img.src = url;
      },
      () => {
        img.classList.add("is-broken");
        img.title = t("找不到图片：{0}", src);
      },
    );
  }
}

/** How the page keeps the preview and the editor at the same place of the document. */
export interface PreviewControl {
  scrollToLine(line: number): void;
}

export interface PreviewProps {
  /** The newest rendering, null before the first one. */
  doc: RenderedDoc | null;
  /** Which of its blocks differ from the rendering before (null: any may). */
  change: BlockChange | null;
  /** No rendering yet, and the first one takes a moment: it says so. */
  rendering: boolean;
  /** The text has changed since `doc` was rendered. */
  stale: boolean;
  /** A long document: it says when its preview lags behind the text. */
  long: boolean;
  documentPath: string | null;
  onLink: (href: string) => void;
  control: { current: PreviewControl | null };
  /** The reader scrolled the preview; `line` (0-based, fractional) is at its top. */
  onScrolled: (line: number) => void;
  /** The source line the preview should show at its top after a new rendering, if any. */
  followLine: () => number | null;
}

export function Preview({ doc, change, rendering, stale, long, documentPath, onLink, control, onScrolled, followLine }: PreviewProps) {
  useLanguage();
  const scroller = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLElement>(null);
  const win = useRef<PreviewWindow | null>(null);
  const latest = useRef({ documentPath, onScrolled, followLine });
  latest.current = { documentPath, onScrolled, followLine };

  useEffect(() => {
    const w = new PreviewWindow(
      scroller.current!,
      box.current!,
      (block) => loadImages(block, latest.current.documentPath),
      (line) => latest.current.onScrolled(line),
    );
    win.current = w;
    control.current = { scrollToLine: (line) => w.scrollToLine(line) };
    return () => {
      w.destroy();
      win.current = null;
      control.current = null;
    };
  }, []);

  useEffect(() => {
    const w = win.current;
    if (!w) return;
    // Nothing yet of another document: nothing of the last one stays.
    if (!doc) w.clear();
    else w.setDoc(doc, latest.current.followLine(), change);
  }, [doc]);

  const click = (e: MouseEvent) => {
    const a = (e.target as HTMLElement).closest("a");
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute("href") ?? "";
    if (href.startsWith("#")) {
      let id = href.slice(1);
      try {
        id = decodeURIComponent(id);
      } catch {
        // keep it as written
      }
      win.current?.reveal(id);
      return;
    }
    if (href) onLink(href);
  };

  return (
    <div class="md-preview-pane">
      {long && stale && doc && (
        <div class="md-preview-lag" role="status">
          <Spinner size={12} /> {t("文档较长：预览在停止输入后更新…")}
        </div>
      )}
      <div class="md-preview-scroll" ref={scroller}>
        {!doc && rendering && (
          <div class="md-preview-wait" role="status">
            <Spinner size={16} /> {t("正在渲染预览…")}
          </div>
        )}
        <article class="md-preview" aria-label={t("预览")} ref={box} onClick={click} />
      </div>
    </div>
  );
}
