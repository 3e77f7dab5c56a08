// The folder's files as the chat page shows them: the changed files the changes pane lists, and the
// file viewer with the paths peeked before the one shown.
import * as core from "../commands.js";
import { withReason } from "../reason.js";
import { TEXTS } from "./chat_texts.js";
import { app } from "./app_store.svelte.js";
import { paneState } from "./panes.svelte.js";

/**
 * @typedef {{
 *   path: string, label: string, project?: string | null, added: number, removed: number, undone: boolean,
 *   created: boolean, deleted: boolean, at: number, stale: boolean,
 * }} ChangeRow
 * @typedef {{ rows: ChangeRow[], source: string, projects: number, note: string | null }} ChangeList
 */

export class FolderFiles {
  #changes = $state.raw(/** @type {ChangeList} */ ({ rows: [], source: "none", projects: 0, note: null }));
  #changesProblem = $state("");
  #peekPath = $state(/** @type {string | null} */ (null));
  #peekBack = $state.raw(/** @type {string[]} */ ([]));
  /** @type {import("./chat_page.svelte.js").ChatPageState} */
  #chat;

  /** @param {import("./chat_page.svelte.js").ChatPageState} chat */
  constructor(chat) {
    this.#chat = chat;
  }

  get changes() {
    return this.#changes;
  }
  get changesProblem() {
    return this.#changesProblem;
  }
  /** the path the file viewer shows */
  get peekPath() {
    return this.#peekPath;
  }
  get peekBack() {
    return this.#peekBack;
  }

  /** The folder's changed files read again; answers how many are not undone, or null when unreadable. */
  async refreshChanges() {
    if (!app.workspace) {
      this.#changes = { rows: [], source: "none", projects: 0, note: null };
      paneState.setCount("changes", 0);
      return 0;
    }
    try {
      const answer = await core.listChanges(app.workspace);
      const rows = Array.isArray(answer) ? answer : (answer?.rows ?? []);
      this.#changes = {
        rows, source: answer?.source ?? "none", projects: answer?.projects ?? 0, note: answer?.note ?? null,
      };
      this.#changesProblem = "";
      const count = rows.filter((/** @type {ChangeRow} */ r) => !r.undone).length;
      paneState.setCount("changes", count);
      this.#chat.gates.changesRead();
      return count;
    } catch (error) {
      this.#changesProblem = withReason(TEXTS.changesUnreadable, error);
      return null;
    }
  }

  /** Paths of the listed changes not undone, of `among` only when given. @param {Set<string> | null} among */
  stillChanged(among) {
    return this.#changes.rows.filter((r) => !r.undone && (!among || among.has(r.path))).map((r) => r.path);
  }

  /** A file linked from the transcript or from a peeked file; the one shown goes on the back stack. @param {string} path */
  peek(path) {
    if (!this.#chat.conversation.current) return;
    if (this.#peekPath != null && this.#peekPath !== path) this.#peekBack = [...this.#peekBack, this.#peekPath];
    this.#peekPath = path;
  }
  peekGoBack() {
    const back = this.#peekBack.at(-1);
    if (back == null) return;
    this.#peekBack = this.#peekBack.slice(0, -1);
    this.#peekPath = back;
  }
  closePeek() {
    this.#peekPath = null;
    this.#peekBack = [];
  }
}
