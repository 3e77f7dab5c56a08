// Builds the page-test bundle: the app's own modules, without the embedded shell's start script.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  root: here,
  publicDir: path.resolve(here, "../../public"),
  plugins: [svelte()],
  logLevel: "error",
  build: { outDir: process.env.QUARRO_PAGE_TEST_OUT, emptyOutDir: true, assetsInlineLimit: 0 },
});
