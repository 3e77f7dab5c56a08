// Owns what the front end keeps across restarts: every local-storage key, and the only code that
// touches the web view's local storage. The web view may refuse storage, and no preference is worth
// a broken page, so the plain calls never throw; `strict` is for a block that must fail as a whole.

/** Every key the front end stores; each value is a string. */
export const KEYS = Object.freeze({
  workspace: "quarro.workspace",
  firstRunSeen: "quarro.firstRunSeen",
  runner: "quarro.runner",
  legacyRunner: "quarro.engine",
  lastConversation: "quarro.lastConversation",
  defaultModel: "quarro.defaultModel",
  defaultRunner: "quarro.defaultRunner",
  defaultWorkspace: "quarro.defaultWorkspace",
  sidebarCollapsed: "quarro.sidebarCollapsed",
  zoom: "quarro.zoom",
  chatGrouping: "quarro.chatGrouping",
  collapsedFolders: "quarro.collapsedFolders",
});

/** @typedef {typeof KEYS[keyof typeof KEYS]} StorageKey */

/** Reads and writes that throw when storage is refused, for a guarded block that gives up as a whole. */
export const strict = Object.freeze({
  /** @param {StorageKey} key @returns {string | null} the stored text, null when absent */
  read: (key) => window.localStorage.getItem(key),
  /** @param {StorageKey} key @param {string} value */
  write: (key, value) => window.localStorage.setItem(key, value),
  /** @param {StorageKey} key */
  remove: (key) => window.localStorage.removeItem(key),
});

/**
 * The stored text, or `fallback` when it is absent or storage is refused.
 * @param {StorageKey} key
 * @param {string | null} [fallback]
 */
export function readOr(key, fallback = null) {
  try {
    return strict.read(key) ?? fallback;
  } catch {
    return fallback;
  }
}

/** @param {StorageKey} key @param {string} value */
export function write(key, value) {
  try {
    strict.write(key, value);
  } catch {
    // a refused write only loses the preference
  }
}

/** @param {StorageKey} key */
export function remove(key) {
  try {
    strict.remove(key);
  } catch {
    // as above
  }
}
