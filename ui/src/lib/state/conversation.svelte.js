// The conversations of the chat page: the list in the sidebar, the conversation shown with its rows
// and how the transcript shows them, opening, starting, renaming and deleting chats, and storing a
// finished turn.
import * as core from "../commands.js";
import { isLocalModel, newChatStart } from "../runners.js";
import { groupByFolder, readCollapsed, readGrouping } from "../sidebar_list.js";
import { turnWorthSaving } from "../session_events.js";
import { headerTotals } from "../transcript.js";
import { buildAppendTurnRequest } from "../turn_request.js";
import { app } from "./app_store.svelte.js";
import { backgroundRuns } from "./background_runs.svelte.js";
import { carryOver, pageVisit, pendingConversation, savedDraft } from "./handover.svelte.js";
import { paneState } from "./panes.svelte.js";
import { withReason } from "../reason.js";
import { TEXTS } from "./chat_texts.js";
import { KEYS, readOr, write } from "./storage.js";

/** @typedef {import("../transcript.js").Row} Row */
/** @typedef {import("../transcript.js").EarlierTotals} EarlierTotals */
/** @typedef {{ id: string, preview: string, name?: string | null }} RowImage */

// A conversation is read a page at a time: the latest messages first, enough to fill a tall window,
// then older ones as the person scrolls back. The core bounds a page's count and bytes as well.
export const FIRST_PAGE = 40;
export const OLDER_PAGE = 80;
const MOST_PAGE = 500;
/**
 * @typedef {{
 *   id: string, title: string, model: string, runner?: string | null, workspace?: string | null,
 *   created_at?: string, updated_at?: string, billed_cost?: number | null, plan_cost?: number | null,
 *   unpriced_messages?: number | null,
 * }} Summary
 */

export class ChatConversation {
  /** @type {import("./chat_page.svelte.js").ChatPageState} */
  #chat;
  conversations = $state.raw(/** @type {Summary[]} */ ([]));
  #running = $state.raw(/** @type {Set<string>} */ (new Set()));
  #grouping = $state(/** @type {"folder" | "recent"} */ ("folder"));
  #collapsedFolders = $state.raw(/** @type {string[]} */ ([]));
  folderGroups = $derived(groupByFolder(this.conversations));
  current = $state.raw(/** @type {Summary | null} */ (null));
  rows = $state.raw(/** @type {Row[]} */ ([]));
  // The stored messages before the first row, not read yet; null when there are none.
  earlier = $state.raw(/** @type {EarlierTotals | null} */ (null));
  loadingOlder = $state(false);
  /** @type {Map<string, RowImage[]>} the conversation's images by message id, for the pages read later */
  #images = new Map();
  #expandedTools = $state.raw(/** @type {Set<string>} */ (new Set()));
  #expandedCosts = $state.raw(/** @type {Set<string>} */ (new Set()));
  stickToBottom = $state(true);
  #copiedRow = $state(/** @type {string | null} */ (null));

  /** @param {import("./chat_page.svelte.js").ChatPageState} chat */
  constructor(chat) {
    this.#chat = chat;
  }

  get hasOlder() {
    return (this.earlier?.messages ?? 0) > 0;
  }
  get running() {
    return this.#running;
  }
  get grouping() {
    return this.#grouping;
  }
  get collapsedFolders() {
    return this.#collapsedFolders;
  }
  get expandedTools() {
    return this.#expandedTools;
  }
  get expandedCosts() {
    return this.#expandedCosts;
  }
  get copiedRow() {
    return this.#copiedRow;
  }
  get totals() {
    return headerTotals(this.rows, this.current, this.earlier);
  }
  /** Whether a turn's model runs on this computer, for a turn stopped before its usage named where it ran. @param {any} row */
  ranLocally(row) {
    const { choices } = this.#chat;
    return Boolean(row.model) && isLocalModel(choices.findModel(row.model), choices.endpoints);
  }

  /** The conversation the page opens on: a new chat, the one asked for, the carried draft or the last one. */
  async chooseFirst() {
    const pending = pendingConversation.convId;
    if (!pageVisit.opened || pageVisit.wantNew) {
      pageVisit.markOpened();
      return this.newChat();
    }
    if (pending && this.conversations.some((c) => c.id === pending)) {
      return this.openConversation(pendingConversation.takeOpenConversation());
    }
    if (carryOver.active) {
      const { text, runner, model, workspace } = carryOver;
      this.#chat.composer.text = text;
      if (runner && runner !== this.#chat.choices.runner) this.#chat.choices.setRunner(runner);
      if (model) this.#chat.choices.model = model;
      if (workspace) app.setWorkspace(workspace);
      return;
    }
    if (this.conversations.length === 0) return this.newChat();
    const last = this.conversations.find((c) => c.id === app.lastConversation);
    return this.openConversation((last ?? this.conversations[0]).id);
  }

  /** Called when the pending-conversation slot gets an id while the page is shown. */
  takePending() {
    if (!this.#chat.mounted || !pendingConversation.convId) return;
    const id = pendingConversation.takeOpenConversation();
    if (id && id !== this.current?.id) this.openConversation(id);
  }

  /** The summary at the top of the list, in place of its old row. @param {Summary} summary */
  putFirst(summary) {
    this.conversations = [summary, ...this.conversations.filter((c) => c.id !== summary.id)];
  }

  /** The list read again; the open conversation takes its title from it (the core names a chat by its first message). @param {Summary[]} list */
  takeList(list) {
    this.conversations = list;
    const listed = this.current && list.find((c) => c.id === this.current?.id);
    if (listed && this.current && listed.title !== this.current.title) this.current = { ...this.current, title: listed.title };
  }

  /** The list's grouping and folded folders as the person left them. */
  readListChoices() {
    this.#grouping = readGrouping(readOr(KEYS.chatGrouping));
    this.#collapsedFolders = readCollapsed(readOr(KEYS.collapsedFolders));
  }

  /** The conversations whose turn still runs, for the sidebar's "working". */
  async refreshRunning() {
    try {
      this.#running = new Set(await core.runningTurns());
    } catch {
      // keep the set
    }
  }

  /** @param {string} id */
  async openConversation(id) {
    if (this.current?.id === id) return;
    if (!this.#chat.session.handOff()) await this.#chat.session.endSession();
    this.#resetTurnView();
    this.#chat.notes.errorNote = "";
    this.#chat.composer.discardStaged();
    let detail;
    try {
      detail = await core.getConversationPage(id, null, FIRST_PAGE);
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.notOpened, error);
      return;
    }
    if (!detail) {
      this.conversations = this.conversations.filter((c) => c.id !== id);
      return;
    }
    /** @type {Map<string, RowImage[]>} */
    const images = new Map();
    try {
      for (const a of await core.conversationAttachments(id)) {
        const list = images.get(a.message_id) ?? [];
        list.push({ id: a.id, preview: a.preview, name: a.name ?? null });
        images.set(a.message_id, list);
      }
    } catch {
      // no images joined
    }
    this.#images = images;
    this.earlier = detail.earlier ?? null;
    this.rows = this.#rowsOf(detail.messages ?? [], images);
    this.stickToBottom = true;
    this.#chat.agents.rebuild(this.rows);
    /** @type {Summary} */
    const summary = detail.conversation ?? detail;
    this.current = summary;
    app.setLastConversation(id);
    carryOver.clearCarryOver();
    this.#chat.composer.text = savedDraft.getDraft(id);
    if (summary.runner && summary.runner !== this.#chat.choices.runner) this.#chat.choices.setRunner(summary.runner);
    this.#chat.choices.model = summary.model || this.#chat.choices.models[0]?.id || this.#chat.choices.model;
    if (summary.workspace) {
      app.setWorkspace(summary.workspace);
      this.#chat.choices.readTrust();
      this.#chat.choices.readSkills();
    }
    this.#chat.files.refreshChanges();
    if (backgroundRuns.byConv.has(id)) this.#chat.session.resume(id);
    else {
      await this.#chat.gates.lookForParkedQuestion(id);
      await this.#chat.session.startSession(id);
    }
  }

  toggleGrouping() {
    this.#grouping = this.#grouping === "recent" ? "folder" : "recent";
    write(KEYS.chatGrouping, this.#grouping);
  }

  /** @param {string} key */
  toggleFolder(key) {
    const collapsed = this.#collapsedFolders.includes(key);
    this.#collapsedFolders = collapsed ? this.#collapsedFolders.filter((k) => k !== key) : [...this.#collapsedFolders, key];
    write(KEYS.collapsedFolders, JSON.stringify(this.#collapsedFolders));
  }

  /** A blank title changes nothing; a failed rename leaves the row as it was. @param {string} id @param {string} text */
  async renameConversation(id, text) {
    const title = text.trim();
    if (!title) return;
    try {
      if ((await core.renameConversation(id, title)) !== true) return;
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.notRenamed, error);
      return;
    }
    this.conversations = this.conversations.map((c) => (c.id === id ? { ...c, title } : c));
    if (this.current?.id === id) this.current = { ...this.current, title };
  }

  /** Deletes a conversation the person confirmed on the page; whatever runs for it stops first. @param {string} id */
  async deleteConversation(id) {
    const run = backgroundRuns.byConv.get(id);
    if (run) {
      backgroundRuns.dropRun(id);
      // Stopped before its approval hears the deny, so the turn cannot go on to ask the model again.
      await core.stopHarnessSession(id).catch(() => {});
      if (run.approval) core.answerApproval(run.approval.id, "deny").catch(() => {});
    } else if (this.current?.id === id && this.#chat.turn.busy) await this.#chat.turn.stop();
    try {
      if ((await core.deleteConversation(id)) !== true) return;
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.notDeleted, error);
      return;
    }
    this.conversations = this.conversations.filter((c) => c.id !== id);
    if (this.current?.id !== id) return;
    this.current = null;
    const next = this.conversations[0];
    if (next) await this.openConversation(next.id);
    else await this.newChat();
  }

  /**
   * Reads the page before the first row and puts it above; the transcript keeps its view where it was.
   * One read at a time, and nothing when the conversation changed meanwhile.
   */
  async loadOlder() {
    const current = this.current;
    const first = this.rows[0];
    if (!current || !first || !this.hasOlder || this.loadingOlder) return;
    this.loadingOlder = true;
    let page;
    try {
      page = await core.getConversationPage(current.id, first.id, OLDER_PAGE);
    } catch {
      page = null;
    } finally {
      this.loadingOlder = false;
    }
    if (!page || this.current?.id !== current.id || this.rows[0]?.id !== first.id) return;
    const older = this.#rowsOf(page.messages ?? [], this.#images);
    this.earlier = page.earlier ?? null;
    this.rows = [...older, ...this.rows];
    this.#chat.agents.addEarlier(older);
  }

  /** @param {any[]} messages @param {Map<string, any[]>} [images] @returns {Row[]} */
  #rowsOf(messages, images = new Map()) {
    return messages
      .filter((m) => !(m.role === "assistant" && m.status === "running" && !m.content))
      .map((m) => ({ ...m, images: images.get(m.id) ?? [], streaming: false }));
  }

  async newChat() {
    this.stickToBottom = true;
    if (!this.#chat.session.handOff()) await this.#chat.session.endSession();
    this.#resetTurnView({ keepSlash: true });
    const start = newChatStart(
      { runner: app.defaultRunner, model: app.defaultModel, workspace: app.defaultWorkspace },
      { runner: this.#chat.choices.runner, model: this.#chat.choices.model, workspace: app.workspace },
      this.#chat.choices.models,
      this.#chat.choices.codexModels,
    );
    if (start.runner !== this.#chat.choices.runner) this.#chat.choices.setRunner(start.runner);
    this.#chat.choices.model = start.model;
    if (start.workspace !== app.workspace) app.setWorkspace(start.workspace);
    this.#chat.choices.readTrust();
    this.#chat.choices.readSkills();
    this.#chat.files.refreshChanges();
    this.current = null;
    this.rows = [];
    this.earlier = null;
    this.#images = new Map();
    this.#chat.composer.text = "";
    this.#chat.notes.errorNote = "";
    this.#chat.composer.discardStaged();
    carryOver.clearCarryOver();
    queueMicrotask(() => this.#chat.composer.focusComposer());
  }

  /** @param {{ keepSlash?: boolean }} [options] */
  #resetTurnView({ keepSlash = false } = {}) {
    const { turn, agents, files, composer, gates } = this.#chat;
    turn.clearView(keepSlash);
    agents.clear();
    files.closePeek();
    if (!keepSlash) composer.slashOpen = false;
    paneState.close("plan");
    gates.chosenRevision = null;
    gates.planSheetOpen = false;
    gates.clearGates();
  }

  /**
   * Saves a turn worth saving into the current conversation; `failure` is the note when that fails,
   * its "{}" standing for the core's error.
   * @param {{ userText: string, images: string[], openTurnId: string | null, cliSessionId: string | null }} turn
   * @param {Omit<import("../turn_request.js").FinishedTurn, "conversationId" | "turnId" | "cliSessionId" | "userText" | "runner">} fields
   * @param {string} failure
   */
  async saveTurn(turn, fields, failure) {
    if (!this.current || !turnWorthSaving(turn)) return;
    const request = buildAppendTurnRequest({
      conversationId: this.current.id,
      turnId: turn.openTurnId,
      cliSessionId: turn.cliSessionId,
      userText: turn.userText,
      runner: this.#chat.choices.runner,
      ...fields,
    });
    try {
      /** @type {Summary} */
      const summary = await core.appendTurn(request);
      if (summary?.id) {
        if (this.current?.id === summary.id) this.current = summary;
        this.putFirst(summary);
      }
    } catch (error) {
      this.#chat.notes.errorNote = failure.replace("{}", String(error));
    }
    // The stored turn is what ends "working" in the sidebar, so the running set is read once it is in.
    this.refreshRunning();
  }

  /** A background run was saved. @param {string} convId @param {Summary} summary */
  async onStored(convId, summary) {
    if (summary?.id) this.putFirst(summary);
    if (this.current?.id !== convId) return;
    if (summary?.id) this.current = summary;
    try {
      // The latest page again, as many rows as were read, so the view keeps what it showed.
      const count = Math.min(MOST_PAGE, Math.max(FIRST_PAGE, this.rows.length + 2));
      const detail = await core.getConversationPage(convId, null, count);
      if (detail && this.current?.id === convId) {
        this.earlier = detail.earlier ?? null;
        this.rows = this.#rowsOf(detail.messages ?? [], this.#images);
        this.#chat.agents.rebuild(this.rows);
      }
    } catch {
      // the rows stay as they were
    }
    this.#chat.turn.markIdle();
  }

  /** @param {string} key */
  toggleTool(key) {
    const next = new Set(this.#expandedTools);
    if (!next.delete(key)) next.add(key);
    this.#expandedTools = next;
  }
  /** @param {string} rowId */
  toggleCost(rowId) {
    const next = new Set(this.#expandedCosts);
    if (!next.delete(rowId)) next.add(rowId);
    this.#expandedCosts = next;
  }
  /** @param {string} rowId */
  async copyRow(rowId) {
    const row = this.rows.find((r) => r.id === rowId);
    if (!row) return;
    try {
      await navigator.clipboard.writeText(row.content);
    } catch {
      return;
    }
    this.#copiedRow = rowId;
    setTimeout(() => {
      if (this.#copiedRow === rowId) this.#copiedRow = null;
    }, 1400);
  }
}
