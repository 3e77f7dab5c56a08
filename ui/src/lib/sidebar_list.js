// The conversation list's rules: folder groups with their labels and order, the row's status and
// relative time, and the two stored preferences read back.

/**
 * @typedef {{ id: string, title: string, model?: string | null, workspace?: string | null, updated_at?: string }} ListedChat
 * @typedef {{ key: string, label: string, path: string, chats: ListedChat[] }} FolderGroup
 */

export const NO_FOLDER_LABEL = "no folder recorded";

/** The label of a folder group: its last segment, the whole path when that is empty. @param {string} path */
export function folderLabel(path) {
  if (!path) return NO_FOLDER_LABEL;
  return path.replace(/\/+$/, "").split("/").at(-1) || path;
}

/** RFC 3339 times compared as text, newest first. @param {ListedChat} a @param {ListedChat} b */
function newestFirst(a, b) {
  const x = a.updated_at ?? "";
  const y = b.updated_at ?? "";
  return x < y ? 1 : x > y ? -1 : 0;
}

/** @param {string} [locale] */
const labelOrder = (locale) => new Intl.Collator(locale, { numeric: true, sensitivity: "base" }).compare;

/**
 * Conversations grouped by folder, newest first inside a group; the group without a folder last, the
 * others by label in the locale's order with numbers compared as numbers.
 * @param {ListedChat[]} conversations @param {string} [locale]
 * @returns {FolderGroup[]}
 */
export function groupByFolder(conversations, locale) {
  /** @type {Map<string, ListedChat[]>} */
  const byKey = new Map();
  for (const chat of conversations) {
    const key = chat.workspace ?? "";
    const list = byKey.get(key);
    if (list) list.push(chat);
    else byKey.set(key, [chat]);
  }
  const compare = labelOrder(locale);
  const groups = [...byKey].map(([key, chats]) => ({
    key,
    label: folderLabel(key),
    path: key,
    chats: chats.sort(newestFirst),
  }));
  return groups.sort((a, b) => (a.key === "" ? 1 : b.key === "" ? -1 : compare(a.label, b.label)));
}

/**
 * "needs-you" when its background run waits on the person, "working" while a turn of it runs, else "idle".
 * @param {string} id @param {Set<string>} waiting @param {Set<string>} running
 */
export const rowStatus = (id, waiting, running) => (waiting.has(id) ? "needs-you" : running.has(id) ? "working" : "idle");

/**
 * How long ago a conversation was saved; empty for an unreadable time.
 * @param {string | null | undefined} when RFC 3339 @param {number} now epoch ms @param {string} [locale]
 */
export function relativeTime(when, now, locale) {
  const then = Date.parse(when ?? "");
  if (Number.isNaN(then)) return "";
  const minutes = Math.floor((now - then) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  return shortDate(locale).format(then);
}

// Building a date format is slow next to using one, and a long list formats thousands of dates.
/** @type {Map<string, Intl.DateTimeFormat>} */
const shortDates = new Map();
/** @param {string | undefined} locale */
function shortDate(locale) {
  const key = locale ?? "";
  let format = shortDates.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" });
    shortDates.set(key, format);
  }
  return format;
}

/** The stored grouping: only "recent" changes the default. @param {string | null} stored */
export const readGrouping = (stored) => (stored === "recent" ? "recent" : "folder");

/** The stored collapsed folders: a JSON array of strings, anything else ignored. @param {string | null} stored */
export function readCollapsed(stored) {
  try {
    const value = JSON.parse(stored ?? "[]");
    return Array.isArray(value) ? value.filter((f) => typeof f === "string") : [];
  } catch {
    return [];
  }
}
