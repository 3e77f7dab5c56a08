// Messages too long to lay out at once: the start shown first, the rest in parts as it is reached.

// Characters of a message laid out at once; a longer one shows its start with a way to the rest.
export const LONG_TEXT = 50_000;

/**
 * Where a part of `text` that begins at `start` ends: at most `limit` characters on, at its last line
 * break past half of that, else at the limit, never between the halves of a surrogate pair.
 * @param {string} text
 * @param {number} start
 * @param {number} limit
 */
function partEnd(text, start, limit) {
  const most = start + limit;
  if (text.length <= most) return text.length;
  // Only the second half of the part is searched: a text with no line break would otherwise be read
  // back to its start for every part.
  const from = start + Math.ceil(limit / 2);
  const lineBreak = text.slice(from, most).lastIndexOf("\n");
  if (lineBreak >= 0) return from + lineBreak + 1;
  const code = text.charCodeAt(most - 1);
  return code >= 0xd800 && code <= 0xdbff && most - 1 > start ? most - 1 : most;
}

/** The start of a text, shown before the rest is asked for. @param {string} text @param {number} [limit] */
export const longTextHead = (text, limit = LONG_TEXT) => text.slice(0, partEnd(text, 0, limit));

/**
 * A text in parts of at most `limit` characters, each ending at a line break where one is near.
 * @param {string} text
 * @param {number} [limit]
 */
export function longTextParts(text, limit = LONG_TEXT) {
  /** @type {string[]} */
  const parts = [];
  for (let start = 0; start < text.length; ) {
    const end = partEnd(text, start, limit);
    parts.push(text.slice(start, end));
    start = end;
  }
  return parts;
}
