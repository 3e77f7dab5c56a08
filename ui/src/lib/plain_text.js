// Markdown read as plain text: the one-line previews and plan titles that lists and rows show, and
// text made safe to show as HTML.

/**
 * The text with the characters HTML gives meaning to written as entities.
 * @param {unknown} text
 */
export function escapeHtml(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

/**
 * A one-line plain-text preview of a Markdown text, at most `limit` characters.
 * @param {string | null | undefined} source
 * @param {number} [limit]
 */
export function plainPreview(source, limit = 320) {
  const text = String(source ?? "")
    .replace(/```[\s\S]*?(```|$)/g, " ")
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^[ \t]*\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/gm, " ")
    .replaceAll("|", " ")
    .replace(/^ {0,3}(#{1,6}|>|-|\*|\+|\d+[.)])[ \t]+/gm, "")
    .replace(/(^|[\s(])_{1,2}([^_\s](?:[^_]*[^_\s])?)_{1,2}(?=[\s.,;:!?)]|$)/g, "$1$2")
    .replace(/[*`~]/g, "")
    .replace(/\s+/g, " ")
    .trim();
  if (text.length <= limit) return text;
  let cut = text.slice(0, limit);
  const space = cut.lastIndexOf(" ");
  if (space > limit * 0.6) cut = cut.slice(0, space);
  return `${cut.trimEnd()}…`;
}

/** A plan's title from its text. @param {string | null | undefined} plan */
export function planTitle(plan) {
  const line = String(plan ?? "")
    .split("\n")
    .map((l) => l.trim())
    .find((l) => l !== "");
  if (!line) return "the plan";
  let title = line.replace(/^#{1,6}\s*/, "").replace(/^(> |- |\* )/, "");
  const bold = /^\*\*(.+)\*\*$/.exec(title);
  if (bold) title = bold[1];
  const code = /^`(.+)`$/.exec(title);
  if (code) title = code[1];
  title = title.trim();
  if (title === "") return "the plan";
  if (title.length > 72) return `${title.slice(0, 72).trimEnd()}…`;
  return title;
}
