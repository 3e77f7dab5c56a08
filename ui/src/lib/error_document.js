// The page that replaces the whole document when even the error page cannot be shown.

import { escapeHtml } from "./plain_text.js";

/** @param {number} status @param {string} message */
export function errorDocument(status, message) {
  const safe = escapeHtml(message);
  return `<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <title>${safe}</title>
    <style>
      body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
        font-family: system-ui, -apple-system, "Segoe UI", sans-serif; background: #fff; color: #222; }
      .error { display: flex; align-items: center; gap: 1.5rem; }
      .status { font-size: 3rem; font-weight: 200; }
      .divider { width: 1px; height: 4rem; background: currentColor; opacity: 0.3; }
      h1 { font-size: 1.2rem; font-weight: 400; margin: 0; }
      @media (prefers-color-scheme: dark) { body { background: #111; color: #eee; } }
    </style>
  </head>
  <body>
    <div class="error"><span class="status">${escapeHtml(status)}</span><div class="divider"></div><h1>${safe}</h1></div>
  </body>
</html>`;
}

/** @param {number} status @param {string} message */
export function showErrorDocument(status, message) {
  document.open();
  document.write(errorDocument(status, message));
  document.close();
}
