// The rendered document. The HTML is cleaned with DOMPurify (no scripts, no event
// handlers, no inline styles, which the page's style policy would refuse anyway); local
// images are read through the shell and shown from memory; a click on a link goes to
// `onLink` instead of navigating the window.
import DOMPurify from "dompurify";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { t, useLanguage } from "../../i18n";
import { readFile } from "./api";
import { localImagePath } from "./paths";
import { renderMarkdown } from "./render";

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

export function sanitize(html: string): string {
  return DOMPurify.sanitize(html, { FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select"], FORBID_ATTR: ["style"] });
}

export interface PreviewProps {
  text: string;
  documentPath: string | null;
  onLink: (href: string) => void;
}

export function Preview({ text, documentPath, onLink }: PreviewProps) {
  useLanguage();
  const box = useRef<HTMLDivElement>(null);
  // The preview follows the typing a moment later, so long documents stay smooth.
  const [shown, setShown] = useState(text);
  useEffect(() => {
    if (shown === text) return;
    const timer = setTimeout(() => setShown(text), 120);
    return () => clearTimeout(timer);
  }, [text]);
  const html = useMemo(() => sanitize(renderMarkdown(shown)), [shown]);

  useEffect(() => {
    const root = box.current;
    if (!root) return;
    let live = true;
    for (const img of root.querySelectorAll<HTMLImageElement>("img[data-src]")) {
      const src = img.dataset.src ?? "";
      const path = localImagePath(documentPath, src);
      if (!path) {
        img.classList.add("is-remote");
        img.title = t("预览不加载网络图片：{0}", src);
        continue;
      }
      imageUrl(path).then(
        (url) => {
          if (live) img.src = url;
        },
        () => {
          if (!live) return;
          img.classList.add("is-broken");
          img.title = t("找不到图片：{0}", src);
        },
      );
    }
    return () => {
      live = false;
    };
  }, [html, documentPath]);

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
      box.current?.querySelector(`[id="${CSS.escape(id)}"]`)?.scrollIntoView({ block: "start" });
      return;
    }
    if (href) onLink(href);
  };

  return (
    <article
      class="md-preview"
      aria-label={t("预览")}
      ref={box}
      onClick={click}
      // The HTML comes from the document and has been cleaned by sanitize().
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
