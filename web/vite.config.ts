import { defineConfig } from "vite";
import preact from "@preact/preset-vite";
import { pageIcons } from "./vite-plugins/page-icons.ts";

// The real window is WebKitGTK 2.50 (Safari 16-level features); Chromium runs the page tests.
// The output folder is given on the command line by the CMake build (--outDir).
export default defineConfig({
  plugins: [pageIcons(), preact()],
  base: "/",
  build: {
    target: ["es2022", "safari16"],
    outDir: "dist",
    // The page runs under "style-src 'self'": no inline styles, no data: style sheets.
    cssCodeSplit: true,
    // No <link rel="modulepreload"> before a dynamic import: the window's web view keeps no
    // memory cache, so WebKit fetched each preloaded chunk a second time for the import,
    // and the import waited for the preloads first. The module graph is fetched as it is
    // found instead (each fetch is an in-process answer of the shell).
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
  },
  // Workers are started as module workers ({ type: "module" }) from their own file on the
  // page's origin, which the shell's policy allows ("script-src 'self'" covers them).
  worker: { format: "es" },
  server: { host: "127.0.0.1" },
  preview: { host: "127.0.0.1" },
});
