// The build gives each tool page its own copy of its icons: the import rewriting.
import { describe, expect, it } from "vitest";
import { iconFiles, rewriteIconImports } from "../vite-plugins/page-icons";

const index = [
  "import * as index from './icons/index.mjs';",
  "export { default as LucideSquare, default as Square, default as SquareIcon } from './icons/square.mjs';",
  "export { default as Copy, default as CopyIcon } from './icons/copy.mjs';",
  "export { default as createLucideIcon } from './createLucideIcon.mjs';",
].join("\n");

describe("page icons", () => {
  const files = iconFiles(index);

  it("knows every export name of an icon, aliases included, and nothing else", () => {
    expect([...files]).toEqual([
      ["LucideSquare", "square.mjs"],
      ["Square", "square.mjs"],
      ["SquareIcon", "square.mjs"],
      ["Copy", "copy.mjs"],
      ["CopyIcon", "copy.mjs"],
    ]);
  });

  it("imports each icon from the page's own copy, keeps other names and other imports", () => {
    const code = [
      'import { useState } from "preact/hooks";',
      'import { Copy as CopyMark, Square, createLucideIcon } from "lucide-preact";',
      "import {",
      "  SquareIcon,",
      "} from 'lucide-preact'",
      "const x = 1;",
    ].join("\n");
    expect(rewriteIconImports(code, "network", files)).toBe(
      [
        'import { useState } from "preact/hooks";',
        'import CopyMark from "virtual:page-icon/network/copy.mjs"; import Square from "virtual:page-icon/network/square.mjs"; import { createLucideIcon } from "lucide-preact";',
        'import SquareIcon from "virtual:page-icon/network/square.mjs";',
        "const x = 1;",
      ].join("\n"),
    );
    expect(rewriteIconImports('import { createLucideIcon } from "lucide-preact";', "api", files)).toBeNull();
    expect(rewriteIconImports('import { h } from "preact";', "api", files)).toBeNull();
  });
});
