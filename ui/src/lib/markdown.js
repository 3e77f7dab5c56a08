// Markdown for the chat page and its panes: sanitised HTML (cached by source), and the copy buttons
// and link rules of a rendered block.
import DOMPurify from "dompurify";
import { marked } from "marked";
import { openExternal } from "./commands.js";
import { escapeHtml } from "./plain_text.js";

marked.setOptions({ gfm: true, breaks: true, async: false });

const SANITISE = {
  ALLOWED_TAGS: [
    "h1", "h2", "h3", "h4", "h5", "h6", "p", "br", "hr", "strong", "em", "del", "s", "mark", "ul", "ol", "li",
    "blockquote", "code", "pre", "a", "span", "div", "sup", "sub", "table", "thead", "tbody", "tr", "th", "td",
    "img", "input",
  ],
  ALLOWED_ATTR: ["href", "title", "src", "alt", "class", "target", "rel", "type", "checked", "disabled"],
  ALLOW_DATA_ATTR: false,
};

// Blocks that take their direction from their own text, so a right-to-left paragraph reads right to left.
// A list or a table takes one direction for all its items or cells (from the first that has one), as
// its bullets and columns are laid out once.
const OWN_DIRECTION = new Set(["P", "UL", "OL", "H1", "H2", "H3", "H4", "H5", "H6", "BLOCKQUOTE", "TABLE"]);

// The class names a reply keeps: a code block's language, and the wrapper the renderer puts around a
// table. Any other would let a reply dress up as the app's own controls (a "pill primary" Allow once).
const KEPT_CLASS = /^(?:language-[\w+#.-]+|table-wrap)$/;

DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  const classes = node.getAttribute?.("class");
  if (classes != null) {
    const kept = classes.split(/\s+/).filter((name) => KEPT_CLASS.test(name) && (name !== "table-wrap" || node.nodeName === "DIV"));
    if (kept.length > 0) node.setAttribute("class", kept.join(" "));
    else node.removeAttribute("class");
  }
  // A reply's fields and boxes are drawn, never live: nothing typed into one goes anywhere.
  if (node.nodeName === "INPUT") node.setAttribute("disabled", "");
  // Pictures show only what the text itself carries: a remote source would be fetched on sight.
  const src = node.getAttribute?.("src");
  if (src != null && !src.startsWith("data:")) node.removeAttribute("src");
  if (node.nodeName === "IMG" && !node.hasAttribute("alt")) node.setAttribute("alt", "");
  if (OWN_DIRECTION.has(node.nodeName)) node.setAttribute("dir", "auto");
  // A wide table scrolls inside its wrapper, which the keyboard can reach to scroll it.
  if (node.nodeName === "DIV" && node.getAttribute("class") === "table-wrap") {
    node.setAttribute("tabindex", "0");
    node.setAttribute("role", "region");
    node.setAttribute("aria-label", "Table");
  }
});

export const CACHE_LIMIT = 256;
/** Container levels (quotes, list items) opened on one line; deeper markers are dropped before rendering, so the parser's recursion stays shallow. */
export const MAX_NESTING = 32;

// One container marker where a line's markers go on: a quote's ">", or a list item's bullet or number
// followed by a blank (or the line's end), each after up to three blanks.
const CONTAINER_MARKER = / {0,3}(?:>|(?:[-*+]|\d{1,9}[.)])(?=[ \t]|$)) ?/y;

/**
 * The text with at most MAX_NESTING container markers at the start of any line; the line's text stays.
 * @param {string} source
 */
export function limitNesting(source) {
  return source
    .split("\n")
    .map((line) => {
      let depth = 0;
      let kept = 0;
      let end = 0;
      CONTAINER_MARKER.lastIndex = 0;
      while (CONTAINER_MARKER.exec(line)) {
        end = CONTAINER_MARKER.lastIndex;
        if (++depth === MAX_NESTING) kept = end;
      }
      return depth <= MAX_NESTING ? line : line.slice(0, kept) + line.slice(end);
    })
    .join("\n");
}

/**
 * Sanitised HTML of the text; when the renderer fails on it (a shape that overflows its stack, say),
 * the text itself, escaped, so one message never takes the others with it.
 * @param {string} source
 */
function renderSafely(source) {
  try {
    const parsed = /** @type {string} */ (marked.parse(limitNesting(source)));
    const wrapped = parsed.replaceAll("<table>", '<div class="table-wrap"><table>').replaceAll("</table>", "</table></div>");
    return String(DOMPurify.sanitize(wrapped, SANITISE));
  } catch {
    return `<p class="plain">${escapeHtml(source).replaceAll("\n", "<br>")}</p>\n`;
  }
}
/** @type {Map<string, string>} */
const cache = new Map();

/**
 * One of each kind of block and inline the chat shows most: drawn once, out of sight, while the page is
 * idle, so the first message drawn does not also pay for compiling the parser's and sanitiser's patterns
 * and for the first layout of each of their styles.
 */
export const WARM_UP_SAMPLE =
  "# a\n\n> b\n\nc **d** _e_ `f` [g](h) ~~i~~\n\n- j\n1. k\n\n```\nl\n```\n\n| m |\n| - |\n| n |\n";

/** The number of cached renders, for tests. */
export const cachedCount = () => cache.size;
/** @param {string} source */
export const isCached = (source) => cache.has(source);

/**
 * Sanitised HTML of a Markdown text; `useCache` false for text that changes every frame.
 * @param {string | null | undefined} source
 * @param {boolean} [useCache]
 */
export function renderMarkdown(source, useCache = true) {
  if (!source) return "";
  if (useCache) {
    const hit = cache.get(source);
    if (hit !== undefined) return hit;
  }
  const html = renderSafely(source);
  if (useCache) {
    if (cache.size >= CACHE_LIMIT) cache.delete(/** @type {string} */ (cache.keys().next().value));
    cache.set(source, html);
  }
  return html;
}

/**
 * The offset in `text` reached after `count` characters of its line-break-normalised form ("\r\n" and
 * "\r" read as "\n", as the parser reads them).
 * @param {string} text
 * @param {number} count
 */
function rawOffset(text, count) {
  if (!text.includes("\r")) return count;
  let i = 0;
  for (let seen = 0; seen < count && i < text.length; seen++) i += text[i] === "\r" && text[i + 1] === "\n" ? 2 : 1;
  return i;
}

/**
 * How much of the start of a text still being written is finished blocks: every top-level block that
 * another block already follows. Only the rest, the open last block, can change as more text arrives.
 * @param {string} text
 */
export function finishedLength(text) {
  /** @type {{ type: string, raw: string }[]} */
  let tokens;
  try {
    // Blocks only: the inline pass, the costly part, is left to rendering.
    tokens = new marked.Lexer(marked.defaults).blockTokens(text.replace(/\r\n|\r/g, "\n"));
  } catch {
    return 0;
  }
  let last = tokens.length - 1;
  while (last >= 0 && tokens[last].type === "space") last--;
  let length = 0;
  for (let i = 0; i < last; i++) length += tokens[i].raw.length;
  return rawOffset(text, length);
}

/**
 * Markdown that arrives while it is written, shown in `container`: each finished block is rendered,
 * sanitised and inserted once; only the open last block is rendered again on each update.
 * @param {HTMLElement} container
 */
export function streamedProse(container) {
  let text = "";
  let finished = 0;
  /** @type {ChildNode[]} */
  let open = [];

  /** @param {string} html */
  const nodesOf = (html) => {
    const template = document.createElement("template");
    template.innerHTML = html;
    return template.content;
  };

  return {
    /** Shows `next`; text that does not continue what is shown starts the view afresh. @param {string} next */
    update(next) {
      if (next === text) return;
      for (const node of open) node.remove();
      open = [];
      if (!next.startsWith(text.slice(0, finished))) {
        container.replaceChildren();
        finished = 0;
      }
      text = next;
      const done = finished + finishedLength(text.slice(finished));
      if (done > finished) container.append(nodesOf(renderMarkdown(text.slice(finished, done), false)));
      finished = done;
      const rest = nodesOf(renderMarkdown(text.slice(finished), false));
      open = [...rest.childNodes];
      container.append(rest);
    },
  };
}

/** Characters of kept HTML a view may hold before its oldest renders are dropped. */
export const KEPT_LIMIT = 4_000_000;

/**
 * Renders a long-lived view keeps beyond the shared cache, so a transcript of thousands of messages
 * parses each message once however often its rows come back into view; bounded by `limit` characters.
 */
export function keptRenders(limit = KEPT_LIMIT) {
  /** @type {Map<string, string>} */
  const kept = new Map();
  let size = 0;
  return {
    /** @param {string} source */
    render(source) {
      const hit = kept.get(source);
      if (hit !== undefined) return hit;
      const html = renderMarkdown(source);
      kept.set(source, html);
      size += html.length;
      for (const [key, old] of kept) {
        if (size <= limit || key === source) break;
        kept.delete(key);
        size -= old.length;
      }
      return html;
    },
    get size() {
      return kept.size;
    },
  };
}

const COPY_ICON =
  '<svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true"><rect x="5" y="5" width="9" height="9" rx="2" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M3 11V3a1 1 0 0 1 1-1h7" fill="none" stroke="currentColor" stroke-width="1.5"/></svg>';
const TICK_ICON =
  '<svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true"><path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" stroke-width="1.8"/></svg>';

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/**
 * @typedef {{ onNotice?: (text: string) => void, onError?: (text: string) => void, onPeek?: (path: string) => void }} ProseCallbacks
 */

/**
 * What a click on a link does, decided from its href alone.
 * @param {string} href
 * @param {boolean} canPeek
 * @returns {{ action: "none" } | { action: "open", url: string } | { action: "peek", path: string } | { action: "copy", text: string, notice: string }}
 */
export function linkAction(href, canPeek) {
  const h = href.trim();
  if (h === "") return { action: "none" };
  if (/^https?:\/\//i.test(h)) return { action: "open", url: h };
  if (!h.startsWith("#") && !SCHEME.test(h) && canPeek) return { action: "peek", path: h };
  if (/^mailto:/i.test(h)) {
    const address = h.slice("mailto:".length).split("?")[0];
    return {
      action: "copy",
      text: address,
      notice: `Copied “${address}” — Quarro doesn't open mail links, so here's the address.`,
    };
  }
  return { action: "copy", text: href, notice: `Copied “${href}” — that's a path, not a link, so there's nothing to open.` };
}

/**
 * Gives rendered HTML its copy buttons and link behaviour; the handle's destroy removes both.
 * @param {HTMLElement} container
 * @param {ProseCallbacks} [callbacks]
 */
export function attachProse(container, callbacks = {}) {
  const { onNotice, onPeek } = callbacks;
  const onError = callbacks.onError ?? onNotice;
  /** @type {Set<ReturnType<typeof setTimeout>>} */
  const timers = new Set();

  function addCopyButtons() {
    for (const pre of container.querySelectorAll("pre")) {
      const code = pre.querySelector("code");
      if (!code || pre.querySelector(".code-copy-btn")) continue;
      // The code scrolls sideways inside its block; the keyboard reaches it to scroll it.
      code.tabIndex = 0;
      const button = document.createElement("button");
      button.type = "button";
      button.className = "code-copy-btn";
      button.setAttribute("aria-label", "Copy code");
      button.innerHTML = COPY_ICON;
      button.addEventListener("click", async (event) => {
        event.preventDefault();
        event.stopPropagation();
        try {
          await navigator.clipboard.writeText(code.textContent ?? "");
        } catch {
          return;
        }
        button.innerHTML = TICK_ICON;
        button.classList.add("copied");
        const timer = setTimeout(() => {
          timers.delete(timer);
          button.innerHTML = COPY_ICON;
          button.classList.remove("copied");
        }, 1200);
        timers.add(timer);
      });
      pre.append(button);
    }
  }

  /** @param {string} text @param {string} notice */
  async function copyText(text, notice) {
    if (!navigator.clipboard) {
      onError?.(`Could not copy “${text}” — this window has no clipboard access.`);
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
      onNotice?.(notice);
    } catch (error) {
      onError?.(`Could not copy “${text}”: ${error}`);
    }
  }

  /** @param {MouseEvent} event */
  function onClick(event) {
    if (event.type === "auxclick" && event.button !== 1) return;
    const target = /** @type {Element | null} */ (event.target);
    const link = target?.closest?.("a");
    if (!link || !container.contains(link)) return;
    event.preventDefault();
    event.stopPropagation();
    const decided = linkAction(link.getAttribute("href") ?? "", Boolean(onPeek));
    if (decided.action === "open") openExternal(decided.url).catch((error) => onError?.(String(error)));
    else if (decided.action === "peek") onPeek?.(decided.path);
    else if (decided.action === "copy") copyText(decided.text, decided.notice);
  }

  addCopyButtons();
  const observer = new MutationObserver(addCopyButtons);
  observer.observe(container, { childList: true, subtree: true });
  container.addEventListener("click", onClick, true);
  container.addEventListener("auxclick", onClick, true);
  return {
    destroy() {
      observer.disconnect();
      container.removeEventListener("click", onClick, true);
      container.removeEventListener("auxclick", onClick, true);
      for (const timer of timers) clearTimeout(timer);
      for (const button of container.querySelectorAll(".code-copy-btn")) button.remove();
    },
  };
}
