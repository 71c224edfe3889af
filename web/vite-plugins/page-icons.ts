// Icons travel with the page that draws them. The bundler puts a module that two tool
// pages share into a chunk of its own, so every tool page fetched its few icons as that
// many small files after the page itself (the Stop button of the network page came up
// bare). With this plugin each tool page gets its own copy of the icons it imports: in
// src/tools/<page>/, `import { Square } from "lucide-preact"` becomes an import of a module
// private to that page, which the bundler keeps inside the page's chunk. The shell and
// the shared components keep the package's own modules, so the home window carries its
// own icons only. An icon is a few hundred bytes; a copy per page costs less than a request.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import type { Plugin } from "vite";

const SPECIFIER = "virtual:page-icon/";
const RESOLVED = "\0page-icon/";

/** Export name -> icon file name ("square.mjs"), from the package's index module. */
export function iconFiles(index: string): Map<string, string> {
  const files = new Map<string, string>();
  for (const m of index.matchAll(/export\s*\{([^}]*)\}\s*from\s*'\.\/icons\/([\w-]+\.mjs)'/g)) {
    for (const clause of m[1]!.split(",")) {
      const name = /^\s*default\s+as\s+(\w+)\s*$/.exec(clause)?.[1];
      if (name) files.set(name, m[2]!);
    }
  }
  return files;
}

/**
 * The module's imports from "lucide-preact" as one import per icon of `page`'s own copy;
 * null when there is nothing to change. A name the index does not know (a type, a helper)
 * stays imported from the package.
 */
export function rewriteIconImports(code: string, page: string, files: ReadonlyMap<string, string>): string | null {
  let changed = false;
  const out = code.replace(/import\s*\{([^}]*)\}\s*from\s*(["'])lucide-preact\2[ \t]*;?/g, (whole, list: string) => {
    const own: string[] = [];
    const kept: string[] = [];
    for (const raw of list.split(",")) {
      const binding = raw.trim();
      if (!binding) continue;
      const m = /^(\w+)(?:\s+as\s+(\w+))?$/.exec(binding);
      const file = m && files.get(m[1]!);
      if (!m || !file) {
        kept.push(binding);
        continue;
      }
      own.push(`import ${m[2] ?? m[1]} from "${SPECIFIER}${page}/${file}";`);
    }
    if (!own.length) return whole;
    changed = true;
    if (kept.length) own.push(`import { ${kept.join(", ")} } from "lucide-preact";`);
    return own.join(" ");
  });
  return changed ? out : null;
}

export function pageIcons(): Plugin {
  const require = createRequire(import.meta.url);
  // The package exports its entry only: its ES module folder is found from there.
  const esm = path.join(path.dirname(require.resolve("lucide-preact")), "..", "esm");
  let files: Map<string, string> | null = null;
  return {
    name: "kavo-page-icons",
    apply: "build",
    enforce: "pre",
    transform(code, id) {
      const page = /[\\/]src[\\/]tools[\\/]([\w-]+)[\\/][^?]*\.tsx?(?:\?|$)/.exec(id)?.[1];
      if (!page || !code.includes("lucide-preact")) return null;
      files ??= iconFiles(readFileSync(path.join(esm, "lucide-preact.mjs"), "utf8"));
      const out = rewriteIconImports(code, page, files);
      return out === null ? null : { code: out, map: null };
    },
    resolveId(source) {
      return source.startsWith(SPECIFIER) ? RESOLVED + source.slice(SPECIFIER.length) : null;
    },
    load(id) {
      if (!id.startsWith(RESOLVED)) return null;
      const file = id.slice(RESOLVED.length).split("/")[1]!;
      const code = readFileSync(path.join(esm, "icons", file), "utf8");
      // The copy lives nowhere on disk: its one relative import becomes absolute, so every
      // copy shares the package's icon factory.
      return code
        .replace("'../createLucideIcon.mjs'", JSON.stringify(path.join(esm, "createLucideIcon.mjs")))
        .replace(/^\/\/# sourceMappingURL=.*$/m, "");
    },
  };
}
