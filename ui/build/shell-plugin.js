// Finishes the two HTML shells and ships the static files that come from packages.
//
// Each shell starts the app from one inline script inside a "display: contents" element, and
// carries its content-security policy as a meta element whose script hash is that script's.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(import.meta.url);
const fontPackage = path.dirname(require.resolve("@fontsource-variable/instrument-sans/package.json"));

// Both bridge directions are script messages and evaluated scripts, so the page needs no
// connect source beyond its own origin.
export function contentSecurityPolicy(scriptHash) {
  return [
    "default-src 'self'",
    "connect-src 'self'",
    "font-src 'self'",
    "img-src 'self' data:",
    "object-src 'none'",
    `script-src 'self' 'sha256-${scriptHash}'`,
    "style-src 'self' 'unsafe-inline'",
    "base-uri 'self'",
    "form-action 'self'",
  ].join("; ");
}

export function scriptHash(text) {
  return createHash("sha256").update(text, "utf8").digest("base64");
}

// The router's base is the folder above the page for the settings shell, empty for the chat shell.
function startScript(entry, inSubfolder) {
  const base = inSubfolder ? 'new URL("..", location.href).pathname.replace(/\\/$/, "")' : '""';
  return `
        {
          const target = document.currentScript.parentElement;
          import(${JSON.stringify(entry)}).then((app) => app.start(target, ${base}));
        }
      `;
}

// `entry` is the start entry's URL; `preloads` the URLs of the modules it imports at once.
export function finishShell(html, { entry, preloads, css, inSubfolder }) {
  const script = startScript(entry, inSubfolder);
  const csp = contentSecurityPolicy(scriptHash(script));
  const head = [
    `<meta http-equiv="content-security-policy" content="${csp}" />`,
    ...[entry, ...preloads].map((url) => `<link rel="modulepreload" href="${url}" />`),
    ...css.map((url) => `<link rel="stylesheet" href="${url}" />`),
  ];
  if (!/<body>\s*<\/body>/.test(html)) throw new Error("the shell's body must be empty: the start script goes there");
  return html
    .replace("</title>", `</title>\n    ${head.join("\n    ")}`)
    .replace(/<body>\s*<\/body>/, `<body>\n    <div style="display: contents"><script>${script}</script></div>\n  </body>`);
}

// The start chunk of the bundle with the chunks and styles it needs before it can run.
function startFiles(bundle) {
  const start = Object.values(bundle).find((item) => item.type === "chunk" && item.isEntry && item.name === "start");
  if (!start) throw new Error("the bundle has no start entry");
  const css = new Set(start.viteMetadata?.importedCss ?? []);
  const preloads = [];
  const visit = (fileName) => {
    const chunk = bundle[fileName];
    if (!chunk || preloads.includes(fileName)) return;
    preloads.push(fileName);
    for (const name of chunk.viteMetadata?.importedCss ?? []) css.add(name);
    chunk.imports.forEach(visit);
  };
  start.imports.forEach(visit);
  const url = (fileName) => `/${fileName}`;
  return { entry: url(start.fileName), preloads: preloads.map(url), css: [...css].map(url) };
}

export default function shellPlugin() {
  return {
    name: "quarro-shell",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        return finishShell(html, { ...startFiles(ctx.bundle), inSubfolder: ctx.path.startsWith("/settings/") });
      },
    },
    generateBundle() {
      const emit = (fileName, source) => this.emitFile({ type: "asset", fileName, source });
      emit("fonts/instrument-0.woff2", readFileSync(path.join(fontPackage, "files/instrument-sans-latin-ext-wght-normal.woff2")));
      emit("fonts/instrument-1.woff2", readFileSync(path.join(fontPackage, "files/instrument-sans-latin-wght-normal.woff2")));
      emit("fonts/OFL-Instrument-Sans.txt", readFileSync(path.join(fontPackage, "LICENSE")));
      emit("_app/version.json", JSON.stringify({ version: String(Date.now()) }));
    },
  };
}
