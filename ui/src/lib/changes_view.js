// The changes pane's rules: a change's age, the rows grouped by project, the tag and the undo offer.

/**
 * @typedef {{
 *   path: string, label: string, project?: string | null, added: number, removed: number, undone: boolean,
 *   created: boolean, deleted: boolean, at: number, stale: boolean,
 * }} ChangeRow
 * @typedef {{ key: string, project: string, rows: ChangeRow[], live: number, newest: number }} ChangeGroup
 */

/** A change's age: "now" under 45 s, then rounded minutes, hours and days. @param {number} at @param {number} now */
export function changeAge(at, now) {
  const s = Math.max(0, Math.round((now - at) / 1000));
  if (s < 45) return "now";
  const m = Math.round(s / 60);
  if (m < 60) return `${m}m`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}h`;
  return `${Math.round(h / 24)}d`;
}

/**
 * Rows by project, newest first inside a group and groups by their newest change.
 * @param {ChangeRow[]} rows
 * @returns {ChangeGroup[]}
 */
export function groupChanges(rows) {
  /** @type {Map<string, ChangeRow[]>} */
  const byKey = new Map();
  for (const row of rows) {
    const key = row.project ?? "";
    byKey.set(key, [...(byKey.get(key) ?? []), row]);
  }
  return [...byKey]
    .map(([key, list]) => {
      const sorted = [...list].sort((a, b) => b.at - a.at);
      return { key, project: key, rows: sorted, live: sorted.filter((r) => !r.undone).length, newest: sorted[0]?.at ?? 0 };
    })
    .sort((a, b) => b.newest - a.newest);
}

/** Whether the pane shows groups rather than the plain list. @param {ChangeGroup[]} groups */
export const showsGroups = (groups) => groups.length > 1 || groups.some((g) => g.key !== "");

/** @param {ChangeRow} row */
export const changeTag = (row) =>
  row.undone ? "undone" : row.stale ? "you edited this after" : row.deleted ? "deleted" : row.created ? "new file" : "";

/** The file's name and its folder part (up to and including the last "/"). @param {string} label */
export function splitLabel(label) {
  const cut = label.lastIndexOf("/");
  return cut < 0 ? { folder: "", name: label } : { folder: label.slice(0, cut + 1), name: label.slice(cut + 1) };
}

/**
 * What the diff sheet offers for a row.
 * @param {ChangeRow} row
 * @returns {{ label: string, note: string, available: boolean, tone: "" | "warn" | "danger" }}
 */
export function undoOffer(row) {
  const { name } = splitLabel(row.label);
  if (row.undone) return { label: "Already undone", note: "This one has already been put back. Nothing further to undo.", available: false, tone: "" };
  if (row.stale)
    return {
      label: "Left alone",
      note: row.deleted
        ? `${name} exists again, so it is no longer the deletion quarro recorded. Putting the old one back would throw away whatever created it.`
        : `${name} has changed since the agent wrote it, so undoing would throw away whatever happened after.`,
      available: false,
      tone: "warn",
    };
  if (row.deleted) return { label: "Put this file back", note: "The agent removed this file. Undoing writes it back exactly as it was.", available: true, tone: "" };
  if (row.created)
    return {
      label: "Delete this file",
      note: "The agent created this file. There is no earlier version to restore, so undoing removes it.",
      available: true,
      tone: "danger",
    };
  return { label: "Undo this change", note: "Undo restores the file to how quarro first saw it this session.", available: true, tone: "" };
}

/** The pane's folder name. @param {string | null | undefined} folder */
export function changesFolderName(folder) {
  if (!folder) return "";
  if (folder === "~") return "Home";
  return folder.replace(/\/+$/, "").split("/").at(-1) || folder;
}

/**
 * The empty state's two lines, first match.
 * @param {{ source: string, runner: string, projects: number, folderName: string }} list
 * @returns {[string, string]}
 */
export function emptyChanges({ source, runner, projects, folderName }) {
  if (source === "none" && runner !== "native")
    return [
      "This engine edits files inside its own process, so quarro works out what moved by comparing before and after — and it cannot do that here. Either git is not installed, or this folder has no history and keeping one is switched off in settings → your data.",
      "Switching the engine to quarro on the composer row records its own writes either way.",
    ];
  if (source === "quarro")
    return [
      "Nothing changed yet. Files the agent writes, edits or removes appear here, with what they looked like before.",
      `This folder has no version history of its own, so quarro keeps one for it — stored with quarro's own data, never inside ${folderName}. Secrets like .env are never listed.`,
    ];
  if (source === "none")
    return [
      "Nothing changed yet. Files quarro writes or edits appear here, with what they looked like before.",
      "quarro cannot compare this folder before and after — git has to be installed for that — so a file changed by a command in the shell cannot be listed.",
    ];
  return [
    `Nothing changed yet. Files the agent writes, edits or removes appear here, with what they looked like before${projects > 1 ? ` — across all ${projects} projects in this folder` : ""}.`,
    scopeNote(source),
  ];
}

/** @param {string} source */
export const scopeNote = (source) =>
  source === "quarro"
    ? "Secrets and build folders are never listed, including .env — quarro's own list, since this folder has no .gitignore."
    : "Files git ignores are never listed, including .env.";
