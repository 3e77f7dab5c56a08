// Owns the chat page's side panes: which one is open (at most one) and the counts the title bar
// shows on their buttons. The title bar toggles them; the chat page opens, closes and counts.

/** @typedef {"plan" | "agents" | "changes"} PaneName */

/** @type {PaneName[]} */
const PANES = ["plan", "agents", "changes"];

export class PaneState {
  #open = $state(/** @type {PaneName | null} */ (null));
  #counts = $state.raw(/** @type {Record<PaneName, number>} */ ({ plan: 0, agents: 0, changes: 0 }));

  get open() {
    return this.#open;
  }
  get counts() {
    return this.#counts;
  }
  /** Opens the pane, or closes it when it is the open one. @param {PaneName} name */
  toggle(name) {
    this.#open = this.#open === name ? null : name;
  }
  /** @param {PaneName} name */
  show(name) {
    if (PANES.includes(name)) this.#open = name;
  }
  /** Closes the pane only when it is the open one. @param {PaneName} name */
  close(name) {
    if (this.#open === name) this.#open = null;
  }
  closeAll() {
    this.#open = null;
  }
  /** @param {PaneName} name */
  showing(name) {
    return this.#open === name;
  }
  /** @param {PaneName} name @param {number} count */
  setCount(name, count) {
    this.#counts = { ...this.#counts, [name]: count };
  }
}

export const paneState = new PaneState();
