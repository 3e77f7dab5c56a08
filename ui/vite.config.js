import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vite";
import shellPlugin from "./build/shell-plugin.js";

export default defineConfig({
  plugins: [svelte(), shellPlugin()],
  build: {
    outDir: process.env.QUARRO_UI_OUT ?? "dist",
    emptyOutDir: true,
    assetsDir: "_app/immutable/assets",
    // Templates are compiled ahead of time and nothing is inlined, so the CSP needs no 'unsafe-eval'.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: { start: "src/start.js", index: "index.html", settings: "settings/index.html" },
      preserveEntrySignatures: "exports-only",
      output: {
        entryFileNames: "_app/immutable/entry/start.[hash].js",
        chunkFileNames: "_app/immutable/chunks/[hash].js",
        assetFileNames: "_app/immutable/assets/[name].[hash][extname]",
      },
    },
  },
});
