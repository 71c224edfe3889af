// Pure helpers of the Markdown page: path pieces, draft titles, image links and the
// rewriting of links when a document's images move.

export function baseName(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

export function dirName(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

/** The file name without its last extension ("notes.v2.md" → "notes.v2"). */
export function stem(name: string): string {
  const i = name.lastIndexOf(".");
  return i <= 0 ? name : name.slice(0, i);
}

/** A draft's title: its first non-empty line without heading marks, at most 60 characters. */
export function draftTitle(body: string): string {
  // Line by line from the start: a long document is not split whole on every change.
  for (let from = 0; from <= body.length; ) {
    let end = body.indexOf("\n", from);
    if (end < 0) end = body.length;
    // A title shows 60 characters: a long line's end does not matter.
    const raw = body.slice(from, Math.min(end, from + 1000));
    from = end + 1;
    const line = raw.replace(/^\s{0,3}(#{1,6}\s+|>\s*|[-*+]\s+)/, "").replace(/\s+#+\s*$/, "").trim();
    if (line) return [...line].slice(0, 60).join("");
  }
  return "";
}

/** A file name for saving a draft: its title without characters file systems refuse. */
export function suggestedFileName(title: string): string {
  const clean = title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, " ").replace(/\s+/g, " ").trim();
  return `${clean || "untitled"}.md`;
}

function hasScheme(src: string): boolean {
  return /^[a-z][a-z0-9+.-]*:/i.test(src);
}

/**
 * The local file an image link of the preview shows: an absolute path as it is, a
 * relative one against the document's folder (a draft has none, so only absolute links
 * show). The link is read as a browser resolves it to a file: the path ends at the first
 * "?" or "#", and each of its segments is percent-decoded ("q%231.assets" names the
 * folder "q#1.assets"). Web addresses, data, and segments that do not decode or decode
 * to a "/" are not local files: null.
 */
export function localImagePath(documentPath: string | null, src: string): string | null {
  let s = src.trim();
  if (!s || hasScheme(s) || s.startsWith("//") || s.startsWith("#")) return null;
  s = s.replace(/[?#][\s\S]*$/, "");
  const pieces: string[] = [];
  for (const raw of s.split("/")) {
    let piece: string;
    try {
      piece = decodeURIComponent(raw);
    } catch {
      return null;
    }
    if (piece.includes("/") || piece.includes("\0")) return null;
    pieces.push(piece);
  }
  if (s.startsWith("/")) return pieces.join("/");
  if (!documentPath) return null;
  const parts = dirName(documentPath).split("/");
  for (const piece of pieces) {
    if (piece === "" || piece === ".") continue;
    if (piece === "..") {
      if (parts.length > 1) parts.pop();
    } else parts.push(piece);
  }
  return parts.join("/") || "/";
}

/**
 * A file or folder name as one segment of a link path that every CommonMark reader
 * resolves back to the name: blanks, control characters, "#", "?", "%" and what a
 * destination reads specially percent-encoded; other characters, non-ASCII letters
 * included, as they are. The native side writes moved links the same way.
 */
export function encodeLinkSegment(name: string): string {
  return name.replace(/[\u0000-\u0020\u007f#?%<>\\&()`:]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
}

/** A link target of "/"-separated names as Markdown writes it: each name encoded, in angle brackets when anything was. */
export function linkDestination(target: string): string {
  const encoded = target.split("/").map(encodeLinkSegment).join("/");
  return encoded === target ? target : `<${encoded}>`;
}

export function imageMarkdown(alt: string, target: string): string {
  return `![${alt.replace(/[[\]]/g, "")}](${linkDestination(target)})`;
}

/** The alternative text of an image link made from a pasted file ("Screen Shot.png" → "Screen Shot"). */
export function imageAlt(fileName: string): string {
  return stem(baseName(fileName)) || "image";
}

/**
 * The image links of a document (their destinations as written, angle brackets taken
 * off), each once, in order. Code spans and fenced blocks are skipped.
 */
export function imageTargets(body: string): string[] {
  const found: string[] = [];
  const text = body.replace(/^(```|~~~)[^\n]*\n[\s\S]*?^\1[^\n]*$/gm, "").replace(/`[^`\n]*`/g, "");
  const pattern = /!\[[^\]\n]*\]\(\s*(<[^>\n]*>|[^\s)]+)/g;
  for (const m of text.matchAll(pattern)) {
    let dest = m[1]!;
    if (dest.startsWith("<")) dest = dest.slice(1, -1);
    if (!found.includes(dest)) found.push(dest);
  }
  return found;
}

/**
 * Replaces each mapped link destination (plain or in angle brackets) right after "](" by
 * its new target, written as a destination.
 */
export function replaceLinkTargets(body: string, mappings: readonly { source: string; target: string }[]): string {
  let out = body;
  for (const { source, target } of mappings) {
    if (source === target) continue;
    const dest = linkDestination(target);
    const src = escapeRegExp(source);
    // Only a whole destination: followed by the link's end or its title.
    out = out.replace(new RegExp(`\\]\\((?:<${src}>|${src}(?=[\\s)]))`, "g"), () => `](${dest}`);
  }
  return out;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

/**
 * Han characters count one each, other words one per run of letters or digits. One pass
 * without copies: the count of a long document runs beside the typing.
 */
export function countWords(text: string): number {
  let count = 0;
  let inWord = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    let letter: boolean;
    if (c < 0x80) letter = (c >= 0x30 && c <= 0x39) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a);
    else if ((c >= 0x3400 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff)) {
      count++;
      inWord = false;
      continue;
    } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      letter = LETTER_OR_DIGIT.test(text.slice(i, i + 2));
      i++;
    } else letter = LETTER_OR_DIGIT.test(text[i]!);
    if (letter && !inWord) count++;
    inWord = letter;
  }
  return count;
}
