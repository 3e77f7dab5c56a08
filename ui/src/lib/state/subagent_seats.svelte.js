// The sub-agents of the conversation shown: their sessions and names as the turn's events build
// them, the seat selected in the agents pane, and the report sheet that walks through the seats.
import { rebuildSubagents, seatsFrom } from "../subagents.js";
import { wrapStep } from "../plans.js";
import { paneState } from "./panes.svelte.js";

/** @typedef {import("../subagents.js").SubagentMap} SubagentMap */

export class SubagentSeats {
  /** @type {import("./chat_page.svelte.js").ChatPageState} */
  #chat;
  subagents = $state.raw(/** @type {SubagentMap} */ (new Map()));
  roleNames = $state.raw(/** @type {Record<string, string>} */ ({}));
  agentToolNames = $state.raw(/** @type {Record<string, string>} */ ({}));
  selectedAgent = $state(/** @type {string | null} */ (null));
  seats = $derived.by(() => seatsFrom(this.#chat.conversation.rows, this.subagents));
  reportOpen = $state(false);

  /** @param {import("./chat_page.svelte.js").ChatPageState} chat */
  constructor(chat) {
    this.#chat = chat;
  }

  /** Another conversation or a new chat: no sub-agent is shown. */
  clear() {
    this.subagents = new Map();
    this.roleNames = {};
    this.agentToolNames = {};
    this.selectedAgent = null;
    this.reportOpen = false;
  }

  /** The sub-agents as the stored rows of the conversation have them. @param {import("../transcript.js").Row[]} rows */
  rebuild(rows) {
    const rebuilt = rebuildSubagents(rows);
    this.subagents = rebuilt.sessions;
    this.roleNames = rebuilt.names;
  }

  /** Older rows read above the others add their sub-agents; the ones known stay as they are. @param {import("../transcript.js").Row[]} rows */
  addEarlier(rows) {
    const older = rebuildSubagents(rows);
    if (older.sessions.size === 0) return;
    this.subagents = new Map([...older.sessions, ...this.subagents]);
    this.roleNames = { ...older.names, ...this.roleNames };
  }

  /** Selecting a sub-agent shows it in the agents pane; selecting it again lets it go. @param {string} id */
  selectAgent(id) {
    this.selectedAgent = this.selectedAgent === id ? null : id;
    if (this.selectedAgent) paneState.show("agents");
  }
  /** @param {string} id @param {string} key */
  toggleAgentTool(id, key) {
    const session = this.subagents.get(id);
    if (!session) return;
    const expanded = new Set(session.expandedToolIds);
    if (!expanded.delete(key)) expanded.add(key);
    const next = new Map(this.subagents);
    next.set(id, { ...session, expandedToolIds: expanded });
    this.subagents = next;
  }
  openReport() {
    this.reportOpen = true;
    this.#chat.gates.planSheetOpen = false;
  }
  /** The report sheet moves through the seats with wrap-around. @param {number} step */
  stepAgent(step) {
    const ids = this.seats.map((seat) => seat.agentToolUseId);
    const at = ids.indexOf(this.selectedAgent ?? "");
    if (ids.length < 2 || at < 0) return;
    this.selectedAgent = ids[wrapStep(ids.length, at, step)];
  }
}
