// Sizes of text in UTF-8, counted without encoding it. It imports nothing, so a worker can
// use it without taking the bridge along.

/** The size of `s[from, to)` in UTF-8 (a lone surrogate counts as U+FFFD's three bytes). */
export function utf8Length(s: string, from = 0, to = s.length): number {
  let n = to - from;
  for (let i = from; i < to; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < to && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 2;
      i++;
    } else n += 2;
  }
  return n;
}
