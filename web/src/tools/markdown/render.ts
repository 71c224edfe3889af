// Markdown to HTML for the preview: CommonMark with tables, strikethrough and bare links
// (markdown-it). Raw HTML in a document is allowed here and cleaned by the preview with
// DOMPurify before it enters the page. Images keep their link in data-src: the preview
// loads local files through the shell and shows them as blob URLs, since the window may
// not fetch file paths itself.
import MarkdownIt from "markdown-it";

const md = new MarkdownIt({ html: true, linkify: true, typographer: false });

md.renderer.rules.image = (tokens, idx, options, _env, self) => {
  const token = tokens[idx]!;
  const src = token.attrGet("src") ?? "";
  token.attrs = (token.attrs ?? []).filter(([name]) => name !== "src");
  token.attrSet("data-src", src);
  token.attrSet("alt", self.renderInlineAsText(token.children ?? [], options, _env));
  return self.renderToken(tokens, idx, options);
};

/** A heading's anchor, as links inside a document write it ("#安装-步骤"). */
export function slug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, "")
    .replace(/\s+/g, "-");
}

// Headings get ids, so that "#part" links move the preview to them.
md.core.ruler.push("heading_ids", (state) => {
  const seen = new Map<string, number>();
  const tokens = state.tokens;
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i]!.type !== "heading_open") continue;
    const base = slug(tokens[i + 1]?.content ?? "") || "section";
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    tokens[i]!.attrSet("id", n ? `${base}-${n}` : base);
  }
});

/** The document as HTML, not yet cleaned. */
export function renderMarkdown(text: string): string {
  return md.render(text);
}
