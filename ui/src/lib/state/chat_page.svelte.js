// Owns the chat page's state and every rule that moves it: the catalogue, the conversation shown and
// its rows, runner, model and folder, the live session, the turn in flight with its events, the
// gates, notes, composer and staged images. The page component only draws it and forwards input.
import { shell } from "../bridge.js";
import * as core from "../commands.js";
import { SILENT_STOP, finishSubagent, rebuildSubagents, seatsFrom, subagentsForSave, updateSubagent } from "../subagents.js";
import { ensureHarnessListener, registerForeground, turnWorthSaving, unregisterForeground } from "../session_events.js";
import { buildAppendTurnRequest } from "../turn_request.js";
import {
  claudeCodeAliasFor, fitBlocks, modelLabel, modelsForRunner, newChatStart, runnerCanRun,
} from "../runners.js";
import { IMAGE_PATH, bytesToBase64, generatingTime, modelNote, revealStep, runnerNote, slashCommandsFor, slashMatches, slashToken, spliceCommand } from "../turn_flow.js";
import { groupByFolder, readCollapsed, readGrouping } from "../sidebar_list.js";
import { answerSummary } from "../answers.js";
import { QUESTION_NOTES, approvalActions, askedWhen, isPlanRequest, parkedRequest, reviewSteps, wantsReview } from "../gates.js";
import { planSequence, plansFrom, wrapStep } from "../plans.js";
import { headerTotals, resultText } from "../transcript.js";
import { app } from "./app_store.svelte.js";
import { backgroundRuns } from "./background_runs.svelte.js";
import { carryOver, pageVisit, pendingConversation, savedDraft } from "./handover.svelte.js";
import { paneState } from "./panes.svelte.js";
import { KEYS, readOr, write } from "./storage.js";

/** @typedef {import("../transcript.js").Row} Row */
/** @typedef {import("../subagents.js").TurnItem} TurnItem */
/** @typedef {import("../subagents.js").SessionEvent} SessionEvent */
/** @typedef {import("../subagents.js").SubagentMap} SubagentMap */
/** @typedef {import("../runners.js").ModelRow} ModelRow */
/** @typedef {import("../runners.js").EndpointRow} EndpointRow */
/** @typedef {import("../turn_flow.js").SlashCommand} SlashCommand */
/**
 * @typedef {{
 *   id: string, title: string, model: string, runner?: string | null, workspace?: string | null,
 *   created_at?: string, updated_at?: string, billed_cost?: number | null, plan_cost?: number | null,
 *   unpriced_messages?: number | null,
 * }} Summary
 * @typedef {{ id: string, media_type?: string, name?: string | null, width?: number, height?: number, byte_len?: number, preview: string }} StagedImage
 * @typedef {{ status: "idle" } | { status: "pending" } | { status: "done", email: string | null } | { status: "failed", message: string }} SignIn
 * @typedef {{ request: any, phase: string }} Gate
 * @typedef {{
 *   path: string, label: string, project?: string | null, added: number, removed: number, undone: boolean,
 *   created: boolean, deleted: boolean, at: number, stale: boolean,
 * }} ChangeRow
 * @typedef {{ rows: ChangeRow[], source: string, projects: number, note: string | null }} ChangeList
 */

export const TEXTS = Object.freeze({
  modelsUnreadable: "Quarro could not read your list of models. Open Settings to check them.",
  deaf: "Quarro cannot hear back from the agent, so nothing it does will appear here. Restart quarro.",
  chatsUnreadable: "Quarro could not read your saved chats. Restart quarro — nothing has been deleted.",
  noSession: "Quarro could not start the agent. Check the runner and model beside the message box, then try again.",
  notSaved: "Quarro could not save that choice.",
  folderFailed: "That folder could not be chosen. Try picking it again.",
  noChat: "Quarro could not start this chat. Check the runner and model beside the message box, then try again.",
  noFolder: "Quarro is not working in a folder yet. Choose one with the folder button beside the message box.",
  notHandedOver: "Quarro could not hand your message to the agent, so nothing was sent. Try again.",
  replyNotSaved: "Quarro could not save that reply, so it may be missing when you come back.",
  failureNotSaved: "Quarro could not record what went wrong with that reply. ",
  stopNotSaved: "Quarro could not save the part it had written before you stopped it. ",
  imagesBack:
    "Quarro could not store this message, so its images did not reach the agent. They are back beside the message box — send them again.",
  imageNotAttached: "That image could not be attached.",
  fileNotChosen: "That file could not be chosen. Try picking it again.",
  notFinished: "The turn failed before this agent finished.",
  approvalNotPassed: "Quarro could not pass your answer back to the agent. It is still waiting — answer it again.",
  checkingOff: "Double-checking is off. Turn it back on in Settings.",
  changesUnreadable: "Quarro could not read the list of changes. Close this panel and open it again.",
  stoppedAgent: "Stopped before this agent finished.",
});

const FALLBACK_MODEL = "claude-sonnet-5";
const NOTICE_MS = 4000;

/** @param {unknown} error @param {string} fallback */
const errorText = (error, fallback) => (typeof error === "string" ? error : fallback);
const now = () => performance.now();

export class ChatPageState {
  // Catalogue
  models = $state.raw(/** @type {ModelRow[]} */ ([]));
  endpoints = $state.raw(/** @type {EndpointRow[]} */ ([]));
  codexModels = $state.raw(/** @type {ModelRow[]} */ ([]));
  codexCommands = $state.raw(/** @type {string[]} */ ([]));
  skills = $state.raw(/** @type {SlashCommand[]} */ ([]));
  skillCount = $state(/** @type {number | null} */ (null));
  watcherModel = $state(/** @type {string | null} */ (null));
  // Conversations
  conversations = $state.raw(/** @type {Summary[]} */ ([]));
  running = $state.raw(/** @type {Set<string>} */ (new Set()));
  grouping = $state(/** @type {"folder" | "recent"} */ ("folder"));
  collapsedFolders = $state.raw(/** @type {string[]} */ ([]));
  folderGroups = $derived(groupByFolder(this.conversations));
  // Selection
  current = $state.raw(/** @type {Summary | null} */ (null));
  rows = $state.raw(/** @type {Row[]} */ ([]));
  runner = $state("native");
  model = $state("");
  trust = $state("guarded");
  runnerMode = $state(/** @type {string | null} */ (null));
  // Session
  live = $state(false);
  watched = $state(/** @type {string | null} */ (null));
  sessionModel = $state(/** @type {string | null} */ (null));
  sessionFolder = $state(/** @type {string | null} */ (null));
  dropped = $state(0);
  // Turn in flight
  busy = $state(false);
  openTurnId = /** @type {string | null} */ (null);
  userMessageId = /** @type {string | null} */ (null);
  cliSessionId = /** @type {string | null} */ (null);
  userText = "";
  sentImages = /** @type {string[]} */ ([]);
  startedAt = 0;
  toolBusyMs = 0;
  toolsInFlight = 0;
  toolSpanStart = 0;
  liveItems = $state.raw(/** @type {TurnItem[]} */ ([]));
  streamBuffer = "";
  revealed = $state("");
  slashCommands = $state.raw(/** @type {string[] | null} */ (null));
  queuedText = "";
  // Sub-agents
  subagents = $state.raw(/** @type {SubagentMap} */ (new Map()));
  roleNames = $state.raw(/** @type {Record<string, string>} */ ({}));
  agentToolNames = $state.raw(/** @type {Record<string, string>} */ ({}));
  selectedAgent = $state(/** @type {string | null} */ (null));
  seats = $derived(seatsFrom(this.rows, this.subagents));
  reportOpen = $state(false);
  // Gates: the approval and the question that wait on the person, and what became of them
  approval = $state.raw(/** @type {Gate | null} */ (null));
  stopCause = $state(/** @type {"you" | "error"} */ ("you"));
  approvalError = $state(/** @type {string | null} */ (null));
  progress = $state.raw(/** @type {Record<string, import("../gates.js").Progress>} */ ({}));
  // The files not undone when the approval was answered, then the ones its actions changed: the
  // card's review offer follows these as files are undone.
  changedAtApproval = /** @type {Set<string> | null} */ (null);
  changedByApproval = /** @type {Set<string> | null} */ (null);
  changedFiles = $state(/** @type {number | null} */ (null));
  review = $state.raw(/** @type {import("../gates.js").Review | null} */ (null));
  reviewModel = $state(/** @type {string | null} */ (null));
  answeringApproval = $state(false);
  approvalPaneShown = $state(false);
  question = $state.raw(/** @type {Gate | null} */ (null));
  questionSent = $state.raw(/** @type {import("../answers.js").Reply[] | null} */ (null));
  questionNote = $state("");
  answeringQuestion = $state(false);
  questionPaneShown = $state(false);
  // Plans proposed in this conversation, the revision shown, and the full-width sheet
  plans = $derived(plansFrom(this.rows));
  planEntries = $derived(planSequence(this.plans));
  chosenRevision = $state(/** @type {string | null} */ (null));
  planSheetOpen = $state(false);
  // The file viewer: the path shown and the paths peeked before it
  peekPath = $state(/** @type {string | null} */ (null));
  peekBack = $state.raw(/** @type {string[]} */ ([]));
  // The changed files of the folder, as the changes pane lists them
  changes = $state.raw(/** @type {ChangeList} */ ({ rows: [], source: "none", projects: 0, note: null }));
  changesProblem = $state("");
  // View
  notice = $state("");
  runnerNoteText = $state("");
  errorNote = $state("");
  expandedTools = $state.raw(/** @type {Set<string>} */ (new Set()));
  expandedCosts = $state.raw(/** @type {Set<string>} */ (new Set()));
  stickToBottom = $state(true);
  copiedRow = $state(/** @type {string | null} */ (null));
  signIn = $state.raw(/** @type {SignIn} */ ({ status: "idle" }));
  compact = $state(false);
  // Composer
  text = $state("");
  staged = $state.raw(/** @type {StagedImage[]} */ ([]));
  slashOpen = $state(false);
  slashQuery = $state("");
  slashStart = 0;
  slashIndex = $state(0);
  mounted = $state(false);

  /** @type {ReturnType<typeof setTimeout> | null} */
  #noticeTimer = null;
  /** @type {number | null} */
  #revealFrame = null;
  #discovering = false;
  #modeRead = 0;
  /** @type {"unknown" | "granted" | "refused"} */
  #notifyPermission = "unknown";
  // An `error` ended the turn; the failed `done` that follows it closes that same turn.
  #failedTurnOpen = false;
  #left = false;
  #declinedTail = false;
  /** @type {import("../session_events.js").ForegroundWatcher} */
  #watcher;
  /** Focus and resize of the text area, given by the page once it is drawn. */
  focusComposer = () => {};

  constructor() {
    this.runner = app.runner || "native";
    this.#watcher = {
      watching: () => this.watched,
      onEvent: (event) => this.onEvent(event),
      onStored: (convId, summary) => this.#onStored(convId, /** @type {Summary} */ (summary)),
      onError: (text) => (this.errorNote = text),
      onRunningChanged: () => this.refreshRunning(),
    };
  }

  // ---- derived views

  get totals() {
    return headerTotals(this.rows, this.current);
  }
  get workspace() {
    return app.workspace;
  }
  get currentModel() {
    return this.findModel(this.model);
  }
  /** @param {string | null | undefined} id */
  findModel(id) {
    if (!id) return null;
    return modelsForRunner(this.runner, this.models, this.codexModels).find((m) => m.id === id) ??
      [...this.models, ...this.codexModels].find((m) => m.id === id) ?? null;
  }
  get slashList() {
    return slashCommandsFor(this.runner, { skills: this.skills, announced: this.slashCommands, codexCommands: this.codexCommands });
  }
  get slashMatches() {
    return this.slashOpen ? slashMatches(this.slashList, this.slashQuery) : [];
  }
  /** the text area takes no input while a turn runs and nothing waits on the person, or the core is away */
  get composerDisabled() {
    const waiting = this.question?.phase === "waiting" || this.approval?.phase === "waiting";
    return (this.busy && !waiting) || !app.connected;
  }

  // ---- notes

  /** @param {string} text */
  showNotice(text) {
    this.notice = text;
    if (this.#noticeTimer) clearTimeout(this.#noticeTimer);
    this.#noticeTimer = setTimeout(() => (this.notice = ""), NOTICE_MS);
  }
  /** @param {"notice" | "runner" | "error"} which */
  dismiss(which) {
    if (which === "notice") this.notice = "";
    else if (which === "runner") this.runnerNoteText = "";
    else this.errorNote = "";
  }

  // ---- mount and leaving

  async mount() {
    this.grouping = readGrouping(readOr(KEYS.chatGrouping));
    this.collapsedFolders = readCollapsed(readOr(KEYS.collapsedFolders));
    registerForeground(this.#watcher);
    await this.refreshRunning();
    try {
      this.models = await core.getAvailableModels();
      this.chooseDefaultModel();
    } catch {
      this.errorNote = TEXTS.modelsUnreadable;
    }
    this.discoverModels();
    app.loadInstalledRunners();
    core.getWatcher().then((w) => (this.watcherModel = w?.model ?? null), () => (this.watcherModel = null));
    await this.readTrust();
    this.readRunnerMode();
    core.listEndpoints().then((list) => (this.endpoints = list), () => {});
    this.readSkills();
    core.listCodexCommands().then((list) => (this.codexCommands = list), () => {});
    core.listCodexModels().then(
      (list) => (this.codexModels = list.map((/** @type {ModelRow} */ m) => ({ ...m, on_plan: true, provider: "codex" }))),
      () => {},
    );
    try {
      await ensureHarnessListener();
    } catch {
      this.errorNote = TEXTS.deaf;
    }
    try {
      this.conversations = await core.listConversations();
      await this.#chooseFirst();
    } catch {
      this.errorNote = TEXTS.chatsUnreadable;
    }
    this.mounted = true;
  }

  async #chooseFirst() {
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
      this.text = text;
      if (runner && runner !== this.runner) this.#setRunner(runner);
      if (model) this.model = model;
      if (workspace) app.setWorkspace(workspace);
      return;
    }
    if (this.conversations.length === 0) return this.newChat();
    const last = this.conversations.find((c) => c.id === app.lastConversation);
    return this.openConversation((last ?? this.conversations[0]).id);
  }

  /** Called when the pending-conversation slot gets an id while the page is shown. */
  takePending() {
    if (!this.mounted || !pendingConversation.convId) return;
    const id = pendingConversation.takeOpenConversation();
    if (id && id !== this.current?.id) this.openConversation(id);
  }

  leave() {
    if (this.#left) return;
    this.#left = true;
    this.clearStream();
    if (!this.handOff() && this.watched) {
      const id = this.watched;
      this.watched = null;
      this.live = false;
      this.sessionModel = null;
      this.sessionFolder = null;
      core.stopHarnessSession(id).catch(() => {});
    }
    if (this.#noticeTimer) clearTimeout(this.#noticeTimer);
    app.setLiveWork(false, 0);
    unregisterForeground(this.#watcher);
  }

  /** What the update dialog hears: this page's own turn, or its reveal still showing. */
  get streaming() {
    return this.busy || this.revealed !== "";
  }

  // ---- catalogue

  chooseDefaultModel() {
    const offered = modelsForRunner(this.runner, this.models, this.codexModels);
    if (offered.length === 0) return;
    const serves = app.openCodeServes;
    const fits = offered.filter((m) => !fitBlocks(m.fit));
    this.model = (fits.find((m) => runnerCanRun(this.runner, m, serves)) ?? fits[0] ?? offered[0]).id;
  }

  /** @param {string} id */
  canRun(id) {
    const offered = modelsForRunner(this.runner, this.models, this.codexModels);
    const model = offered.find((m) => m.id === id);
    return Boolean(model) && runnerCanRun(this.runner, model, app.openCodeServes);
  }

  async discoverModels() {
    if (this.#discovering) return;
    this.#discovering = true;
    try {
      await core.discoverModels();
      const models = await core.getAvailableModels();
      this.models = models;
      if (models.length > 0 && !this.canRun(this.model)) this.chooseDefaultModel();
    } catch {
      // discovery is silent
    } finally {
      this.#discovering = false;
    }
  }

  async refreshRunning() {
    try {
      this.running = new Set(await core.runningTurns());
    } catch {
      // keep the set
    }
  }

  async readTrust() {
    try {
      this.trust = (await core.getWorkspaceTrust(this.sessionFolder ?? this.workspace)) ?? "guarded";
    } catch {
      this.trust = "guarded";
    }
  }

  async readSkills() {
    try {
      const list = await core.listSkills(this.workspace || null);
      const offered = list.filter((/** @type {any} */ s) => s.enabled && !s.held);
      this.skills = offered.map((/** @type {any} */ s) => ({ name: s.name, description: s.description ?? null, source: s.source ?? null }));
      this.skillCount = offered.length;
    } catch {
      this.skills = [];
      this.skillCount = null;
    }
  }

  async readRunnerMode() {
    const read = ++this.#modeRead;
    if (this.runner !== "claude-code" && this.runner !== "codex") {
      this.runnerMode = null;
      return;
    }
    let mode = null;
    try {
      mode = (await core.getRunnerMode(this.sessionFolder ?? this.workspace, this.runner)) ?? null;
    } catch {
      mode = null;
    }
    if (read === this.#modeRead) this.runnerMode = mode;
  }

  /** The folder's changed files read again; answers how many are not undone, or null when unreadable. */
  async refreshChanges() {
    if (!this.workspace) {
      this.changes = { rows: [], source: "none", projects: 0, note: null };
      paneState.setCount("changes", 0);
      return 0;
    }
    try {
      const answer = await core.listChanges(this.workspace);
      const rows = Array.isArray(answer) ? answer : (answer?.rows ?? []);
      this.changes = {
        rows, source: answer?.source ?? "none", projects: answer?.projects ?? 0, note: answer?.note ?? null,
      };
      this.changesProblem = "";
      const count = rows.filter((/** @type {ChangeRow} */ r) => !r.undone).length;
      paneState.setCount("changes", count);
      if (this.changedByApproval) {
        this.changedFiles = this.#stillChanged(this.changedByApproval).length;
        // A finished card with nothing left to review has said all it had once the turn is over.
        if (this.changedFiles === 0 && !this.busy && this.approval?.phase === "done") this.#dropApproval();
      }
      return count;
    } catch {
      this.changesProblem = TEXTS.changesUnreadable;
      return null;
    }
  }

  /** @param {string} runner */
  #setRunner(runner) {
    this.runner = runner;
    app.setRunner(runner);
    this.readRunnerMode();
  }

  // ---- conversations

  /** @param {string} id */
  async openConversation(id) {
    if (this.current?.id === id) return;
    if (!this.handOff()) await this.endSession();
    this.#resetTurnView();
    this.errorNote = "";
    this.#discardStaged();
    let detail;
    try {
      detail = await core.getConversation(id);
    } catch {
      return;
    }
    if (!detail) {
      this.conversations = this.conversations.filter((c) => c.id !== id);
      return;
    }
    /** @type {Map<string, { id: string, preview: string, name?: string | null }[]>} */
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
    this.rows = this.#rowsOf(detail.messages ?? [], images);
    this.stickToBottom = true;
    const rebuilt = rebuildSubagents(this.rows);
    this.subagents = rebuilt.sessions;
    this.roleNames = rebuilt.names;
    /** @type {Summary} */
    const summary = detail.conversation ?? detail;
    this.current = summary;
    app.setLastConversation(id);
    carryOver.clearCarryOver();
    this.text = savedDraft.getDraft(id);
    if (summary.runner && summary.runner !== this.runner) this.#setRunner(summary.runner);
    this.model = summary.model || this.models[0]?.id || this.model;
    if (summary.workspace) {
      app.setWorkspace(summary.workspace);
      this.readTrust();
      this.readSkills();
    }
    this.refreshChanges();
    if (backgroundRuns.byConv.has(id)) this.resume(id);
    else {
      await this.lookForParkedQuestion(id);
      await this.startSession(id);
    }
  }

  // ---- the conversation list

  toggleGrouping() {
    this.grouping = this.grouping === "recent" ? "folder" : "recent";
    write(KEYS.chatGrouping, this.grouping);
  }

  /** @param {string} key */
  toggleFolder(key) {
    const collapsed = this.collapsedFolders.includes(key);
    this.collapsedFolders = collapsed ? this.collapsedFolders.filter((k) => k !== key) : [...this.collapsedFolders, key];
    write(KEYS.collapsedFolders, JSON.stringify(this.collapsedFolders));
  }

  /** A blank title changes nothing; a failed rename leaves the row as it was. @param {string} id @param {string} text */
  async renameConversation(id, text) {
    const title = text.trim();
    if (!title) return;
    try {
      if ((await core.renameConversation(id, title)) !== true) return;
    } catch {
      return;
    }
    this.conversations = this.conversations.map((c) => (c.id === id ? { ...c, title } : c));
    if (this.current?.id === id) this.current = { ...this.current, title };
  }

  /**
   * Deletes a conversation the person confirmed; whatever runs for it stops first.
   * @param {string} id @param {(question: string) => boolean} confirmed
   */
  async deleteConversation(id, confirmed = (q) => window.confirm(q)) {
    if (!confirmed("Delete this chat? This cannot be undone.")) return;
    const run = backgroundRuns.byConv.get(id);
    if (run) {
      if (run.approval) core.answerApproval(run.approval.id, "deny").catch(() => {});
      backgroundRuns.dropRun(id);
      await core.stopHarnessSession(id).catch(() => {});
    } else if (this.current?.id === id && this.busy) await this.stop();
    try {
      if ((await core.deleteConversation(id)) !== true) return;
    } catch {
      return;
    }
    this.conversations = this.conversations.filter((c) => c.id !== id);
    if (this.current?.id !== id) return;
    this.current = null;
    const next = this.conversations[0];
    if (next) await this.openConversation(next.id);
    else await this.newChat();
  }

  /** @param {any[]} messages @param {Map<string, any[]>} [images] @returns {Row[]} */
  #rowsOf(messages, images = new Map()) {
    return messages
      .filter((m) => !(m.role === "assistant" && m.status === "running" && !m.content))
      .map((m) => ({ ...m, images: images.get(m.id) ?? [], streaming: false }));
  }

  /** A question the core kept for this conversation while nobody watched it. @param {string} id */
  async lookForParkedQuestion(id) {
    let pending;
    try {
      pending = await core.getPendingQuestion(id);
    } catch {
      return;
    }
    const request = parkedRequest(pending);
    if (!request || this.current?.id !== id) return;
    this.question = { request, phase: "parked" };
    this.questionPaneShown = true;
    this.answeringQuestion = false;
    this.questionSent = null;
    this.questionNote = QUESTION_NOTES.parked(askedWhen(pending.asked_at, Date.now()));
  }

  async newChat() {
    this.stickToBottom = true;
    if (!this.handOff()) await this.endSession();
    this.#resetTurnView({ keepSlash: true });
    const start = newChatStart(
      { runner: app.defaultRunner, model: app.defaultModel, workspace: app.defaultWorkspace },
      { runner: this.runner, model: this.model, workspace: this.workspace },
      this.models,
      this.codexModels,
    );
    if (start.runner !== this.runner) this.#setRunner(start.runner);
    this.model = start.model;
    if (start.workspace !== this.workspace) app.setWorkspace(start.workspace);
    this.readTrust();
    this.readSkills();
    this.refreshChanges();
    this.current = null;
    this.rows = [];
    this.text = "";
    this.errorNote = "";
    this.#discardStaged();
    carryOver.clearCarryOver();
    queueMicrotask(() => this.focusComposer());
  }

  /** @param {{ keepSlash?: boolean }} [options] */
  #resetTurnView({ keepSlash = false } = {}) {
    this.clearStream();
    this.liveItems = [];
    this.subagents = new Map();
    this.roleNames = {};
    this.agentToolNames = {};
    this.selectedAgent = null;
    this.reportOpen = false;
    this.closePeek();
    if (!keepSlash) {
      this.slashCommands = null;
      this.slashOpen = false;
    }
    paneState.close("plan");
    this.chosenRevision = null;
    this.planSheetOpen = false;
    this.clearGates();
  }

  #discardStaged() {
    for (const image of this.staged) core.discardAttachment(image.id).catch(() => {});
    this.staged = [];
  }

  /** The composer's text changed: kept for this conversation, or carried for the new chat. @param {string} text */
  setText(text) {
    this.text = text;
    this.#keepDraft();
  }

  #keepDraft() {
    if (this.current) savedDraft.setDraft(this.current.id, this.text);
    else carryOver.keepCarryOver({ text: this.text, runner: this.runner, model: this.model, workspace: this.workspace });
  }

  // ---- session

  /** @param {string} conversationId */
  async startSession(conversationId) {
    const folder = this.workspace;
    if (!folder) {
      this.live = false;
      return;
    }
    if (this.runner === "claude-code") {
      const alias = claudeCodeAliasFor(this.model);
      if (alias) this.model = alias;
    }
    this.watched = conversationId;
    this.live = true;
    const model = this.model;
    try {
      const result = await core.startHarnessSession(conversationId, folder, model, null, this.runner);
      this.dropped = result?.dropped ?? 0;
      this.sessionModel = model;
      const moved = this.sessionFolder !== folder;
      this.sessionFolder = folder;
      if (moved) this.readRunnerMode();
    } catch {
      this.errorNote = TEXTS.noSession;
      this.live = false;
      this.sessionModel = null;
      if (this.watched === conversationId) this.watched = null;
    }
  }

  async endSession() {
    if (!this.watched) return;
    const id = this.watched;
    this.failTurn("interrupted", null);
    this.live = false;
    this.sessionModel = null;
    this.sessionFolder = null;
    if (this.approval?.phase === "running") this.#stopApproval("you", null);
    else {
      this.#denyOnTheWayOut();
      this.clearGates();
    }
    this.watched = null;
    await core.stopHarnessSession(id).catch(() => {});
  }

  async restartSession() {
    await this.endSession();
    if (this.current) await this.startSession(this.current.id);
  }

  get #restartsOnChange() {
    return this.current != null && this.live;
  }

  // ---- chip-row handlers

  /** @param {string} runner */
  async changeRunner(runner) {
    if (runner === this.runner) return;
    if (runner === "open-code") await app.loadOpenCodeServes();
    this.#setRunner(runner);
    const offered = modelsForRunner(runner, this.models, this.codexModels);
    let moved = false;
    let stuck = false;
    const alias = runner === "claude-code" ? claudeCodeAliasFor(this.model) : null;
    if (alias) this.model = alias;
    else if (!this.canRun(this.model)) {
      const next = offered.find((m) => !fitBlocks(m.fit) && runnerCanRun(runner, m, app.openCodeServes));
      if (next) {
        this.model = next.id;
        moved = true;
      } else stuck = true;
    }
    if (this.#restartsOnChange) await this.restartSession();
    this.runnerNoteText = runnerNote(runner, { model: this.currentModel, moved, stuck, endpoints: this.endpoints });
    this.#keepDraftIfNew();
  }

  /** @param {string} id */
  async changeModel(id) {
    if (this.live && this.sessionModel === id) return;
    this.model = id;
    this.#keepDraftIfNew();
    if (!this.live) return;
    this.runnerNoteText = "";
    await this.restartSession();
    if (this.sessionModel === id && this.rows.length > 0) this.runnerNoteText = modelNote(this.currentModel, this.dropped);
  }

  /** @param {string} trust */
  async changeTrust(trust) {
    if (trust === this.trust) return;
    const before = this.trust;
    this.trust = trust;
    try {
      await core.setWorkspaceTrust(this.sessionFolder ?? this.workspace, trust);
    } catch {
      this.trust = before;
      this.errorNote = TEXTS.notSaved;
      return;
    }
    if (this.#restartsOnChange) await this.restartSession();
  }

  /** @param {string} mode empty for none */
  async changeRunnerMode(mode) {
    if (this.runner !== "claude-code" && this.runner !== "codex") return;
    const before = this.runnerMode ?? "";
    if (mode === before) return;
    this.runnerMode = mode || null;
    try {
      await core.setRunnerMode(this.sessionFolder ?? this.workspace, this.runner, mode);
    } catch {
      this.runnerMode = before || null;
      this.errorNote = TEXTS.notSaved;
      return;
    }
    if (this.#restartsOnChange) await this.restartSession();
  }

  async chooseFolder() {
    let path;
    try {
      path = await shell("dialog.open", { directory: true, multiple: false, defaultPath: this.sessionFolder ?? this.workspace });
    } catch {
      this.errorNote = TEXTS.folderFailed;
      return;
    }
    if (typeof path !== "string" || !path) return;
    app.setWorkspace(path);
    if (this.current) {
      const id = this.current.id;
      try {
        await core.setConversationWorkspace(id, path);
        this.current = { ...this.current, workspace: path };
        this.conversations = this.conversations.map((c) => (c.id === id ? { ...c, workspace: path } : c));
      } catch {
        // the folder is still used for this visit
      }
    }
    await this.readTrust();
    this.readSkills();
    this.readRunnerMode();
    this.#keepDraftIfNew();
    if (this.current) await this.restartSession();
  }

  #keepDraftIfNew() {
    if (!this.current) this.#keepDraft();
  }

  async signInToClaude() {
    this.signIn = { status: "pending" };
    try {
      const answer = await core.claudeAuthLogin();
      this.signIn = answer?.logged_in
        ? { status: "done", email: answer.email ?? null }
        : { status: "failed", message: "Claude Code's sign-in closed without finishing." };
    } catch (error) {
      this.signIn = { status: "failed", message: String(error) };
      return;
    }
    if (this.signIn.status === "done" && this.runner === "claude-code" && this.current && this.live) await this.restartSession();
  }

  // ---- composer

  /** @param {string} text @param {number} caret */
  onInput(text, caret) {
    this.setText(text);
    const token = slashToken(text, caret);
    if (token && this.slashList.length > 0) {
      this.slashOpen = true;
      this.slashQuery = token.query;
      this.slashStart = token.start;
      this.slashIndex = 0;
    } else this.slashOpen = false;
  }

  /** @param {number} step */
  moveSlash(step) {
    const count = this.slashMatches.length;
    if (count > 0) this.slashIndex = (this.slashIndex + step + count) % count;
  }

  /**
   * Puts the chosen command into the text; answers where the caret goes, or null when the page
   * only has to focus the text area.
   * @param {SlashCommand} command @param {number} caret
   */
  async chooseSlash(command, caret) {
    this.slashOpen = false;
    const before = this.text.slice(0, this.slashStart);
    const after = this.text.slice(caret);
    if (this.runner !== "native") {
      const spliced = spliceCommand(this.text, this.slashStart, caret, command.name);
      this.setText(spliced.text);
      return spliced.caret;
    }
    this.setText(before);
    try {
      const skill = await core.expandSkillCommand(this.sessionFolder ?? (this.workspace || null), command.name);
      const rest = after.trim();
      this.setText(rest ? `${skill}\n\n${rest}` : skill);
    } catch (error) {
      this.setText("");
      this.errorNote = String(error);
    }
    return null;
  }

  /** @param {StagedImage} image */
  removeStaged(image) {
    this.staged = this.staged.filter((s) => s.id !== image.id);
    core.discardAttachment(image.id).catch(() => {});
  }

  async attach() {
    let chosen;
    try {
      chosen = await shell("dialog.open", { multiple: true, directory: false });
    } catch {
      this.errorNote = TEXTS.fileNotChosen;
      return;
    }
    const paths = chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    const others = [];
    for (const path of paths) {
      if (!IMAGE_PATH.test(path)) {
        others.push(path);
        continue;
      }
      try {
        const image = await core.stageAttachmentPath(path);
        this.staged = [...this.staged, image];
      } catch (error) {
        this.errorNote = errorText(error, TEXTS.imageNotAttached);
      }
    }
    if (others.length > 0) {
      const trimmed = this.text.trim();
      this.setText(trimmed ? `${trimmed}\n${others.join("\n")}` : others.join("\n"));
    }
    this.focusComposer();
  }

  /** @param {File[]} files */
  async stageFiles(files) {
    for (const file of files) {
      try {
        const data = bytesToBase64(new Uint8Array(await file.arrayBuffer()));
        const image = await core.stageAttachmentBytes(file.name || null, data);
        this.staged = [...this.staged, image];
      } catch (error) {
        this.errorNote = errorText(error, TEXTS.imageNotAttached);
      }
    }
    this.focusComposer();
  }

  // ---- sending

  async send() {
    const text = this.text.trim();
    if (!text && this.staged.length === 0) return;
    this.slashOpen = false;
    if (this.question?.phase === "waiting") {
      this.queuedText = text;
      this.setText("");
      this.declineQuestion();
      return;
    }
    if (this.busy) return;
    if (this.approval && this.approval.phase !== "waiting") this.clearGates();
    if (!this.current) {
      try {
        /** @type {Summary} */
        const summary = await core.createConversation({
          model: this.model || this.models[0]?.id || FALLBACK_MODEL,
          runner: this.runner,
          workspace: this.workspace || undefined,
        });
        this.conversations = [summary, ...this.conversations.filter((c) => c.id !== summary.id)];
        this.current = summary;
        app.setLastConversation(summary.id);
        carryOver.clearCarryOver();
      } catch {
        this.errorNote = TEXTS.noChat;
        return;
      }
    }
    const conversation = /** @type {Summary} */ (this.current);
    this.stickToBottom = true;
    if (!this.live && this.workspace) await this.startSession(conversation.id);
    if (!this.live) {
      this.errorNote = TEXTS.noFolder;
      return;
    }
    this.busy = true;
    this.errorNote = "";
    this.setText("");
    const images = this.staged;
    this.staged = [];
    const createdAt = new Date().toISOString();
    const userRow = {
      id: crypto.randomUUID(), role: "user", content: text, created_at: createdAt, model: null,
      images: images.map((i) => ({ id: i.id, preview: i.preview, name: i.name ?? null })),
      cost_total: null, input_tokens: 0, output_tokens: 0, streaming: false,
    };
    const assistantRow = {
      id: crypto.randomUUID(), role: "assistant", content: "", created_at: createdAt,
      model: this.sessionModel ?? this.model, runner: this.runner, input_tokens: 0, output_tokens: 0, streaming: true, items: [],
    };
    this.rows = [...this.rows, userRow, assistantRow];
    this.startedAt = now();
    this.toolBusyMs = 0;
    this.toolsInFlight = 0;
    this.toolSpanStart = 0;
    this.userText = text;
    this.sentImages = images.map((i) => i.id);
    this.openTurnId = null;
    this.cliSessionId = null;
    this.userMessageId = null;
    try {
      const reply = await core.beginTurn(conversation.id, text, this.model, this.runner, images.map((i) => i.id));
      this.openTurnId = reply.reply_id;
      this.userMessageId = reply.user_message_id;
      core.listConversations().then((list) => (this.conversations = list), () => {});
      this.refreshRunning();
    } catch (error) {
      console.error("[quarro] could not open the turn for crash-safety:", error);
      if (images.length > 0) this.#imagesBack(images, userRow.id);
    }
    if (!this.busy || this.current?.id !== conversation.id) return;
    try {
      await core.sendHarnessMessage(conversation.id, text, this.userMessageId);
    } catch {
      this.failTurn("failed", TEXTS.notHandedOver);
    }
  }

  // The core put the images of a message it could not store back into staging: show them there again.
  /** @param {StagedImage[]} images @param {string} rowId */
  #imagesBack(images, rowId) {
    this.staged = [...images, ...this.staged];
    this.rows = this.rows.map((row) => (row.id === rowId ? { ...row, images: [] } : row));
    this.sentImages = [];
    this.errorNote = TEXTS.imagesBack;
  }

  // ---- events of the watched conversation

  /** @param {SessionEvent} event */
  onEvent(event) {
    // After a decline the declined turn still runs out; its events belong to no row, and its
    // closing `done` frees the session for the text the person sent meanwhile.
    if (this.#declinedTail) {
      if (event.kind === "done") this.#afterDeclinedTurn();
      return;
    }
    if (event.parent_tool_use_id) {
      const parent = event.parent_tool_use_id;
      const name = this.roleNames[parent] ?? this.agentToolNames[parent] ?? "Agent";
      this.subagents = updateSubagent(this.subagents, parent, name, event);
      return;
    }
    if (this.#failedTurnOpen && event.kind === "done") {
      this.#failedTurnOpen = false;
      // Already saved as failed; a turn sent since must not be finished by it.
      if (event.is_error === true) return;
    } else if (event.kind !== "changed" && event.kind !== "error") this.#failedTurnOpen = false;
    switch (event.kind) {
      case "init":
        if (event.model) this.#updateStreaming((row) => ({ ...row, model: event.model }));
        this.slashCommands = event.slash_commands ?? null;
        if (event.session_id) {
          this.cliSessionId = event.session_id;
          if (this.openTurnId) core.attachCliSession(this.openTurnId, event.session_id).catch(() => {});
        }
        break;
      case "delta":
        this.streamBuffer += event.text ?? "";
        this.#scheduleReveal();
        break;
      case "text":
        this.#addText(event.text ?? "");
        this.clearStream();
        break;
      case "tool_use": {
        if (this.toolsInFlight === 0) this.toolSpanStart = now();
        this.toolsInFlight += 1;
        if (event.id && event.name) this.agentToolNames = { ...this.agentToolNames, [event.id]: event.name };
        const input = /** @type {any} */ (event.input);
        if (event.name === "Agent" && event.id && typeof input?.description === "string" && input.description.trim()) {
          const role = input.description.split(/\s+—\s+|:\s*/)[0].trim();
          if (role) this.roleNames = { ...this.roleNames, [event.id]: role };
        }
        if (event.name === "ExitPlanMode" && typeof input?.plan === "string" && input.plan.trim()) {
          this.chosenRevision = event.id ?? null;
          paneState.show("plan");
          this.reportOpen = false;
        }
        this.#addItem({ kind: "tool_use", id: event.id, name: event.name, input: event.input });
        if (event.id) this.#moveProgress(event.id, { state: "running" });
        break;
      }
      case "tool_result": {
        const before = this.toolsInFlight;
        this.toolsInFlight = Math.max(0, before - 1);
        if (before > 0 && this.toolsInFlight === 0) this.toolBusyMs += now() - this.toolSpanStart;
        this.subagents = finishSubagent(this.subagents, event.tool_use_id, event.is_error === true, event.content);
        this.#addItem({ kind: "tool_result", tool_use_id: event.tool_use_id, is_error: event.is_error, content: event.content });
        if (event.tool_use_id)
          this.#moveProgress(event.tool_use_id, { state: event.is_error ? "failed" : "done", content: resultText(event.content) });
        break;
      }
      case "done":
        this.finishTurn(event);
        this.refreshChanges();
        break;
      case "approval_needed":
        if (event.request) this.#approvalArrived(/** @type {any} */ (event.request));
        break;
      case "runner_mode":
        this.runnerMode = /** @type {any} */ (event).mode ?? null;
        break;
      case "changed": {
        const files = /** @type {any} */ (event).files;
        if (typeof files === "number") paneState.setCount("changes", files);
        this.refreshChanges();
        break;
      }
      case "question_asked": {
        const question = event.question;
        if (!question) break;
        this.#questionArrived(/** @type {any} */ (question));
        const list = question.questions ?? [];
        this.notify("quarro needs an answer", list.length === 1 ? list[0].question : `${list.length} questions are waiting on you.`);
        break;
      }
      case "question_expired":
        if (this.question?.request?.id === event.id) this.#expireQuestion();
        break;
      case "error":
        if (this.approval?.phase === "running") this.#stopApproval("error", event.message || SILENT_STOP);
        this.failTurn("failed", event.message || SILENT_STOP);
        this.#failedTurnOpen = true;
        break;
      default:
        break;
    }
  }

  #expireQuestion() {
    if (this.question?.phase !== "waiting") return;
    this.question = { request: this.question.request, phase: "unanswered" };
    this.questionSent = null;
    this.answeringQuestion = false;
    this.questionNote = QUESTION_NOTES.expired;
  }

  /** @param {TurnItem} item */
  #addItem(item) {
    this.liveItems = [...this.liveItems, item];
    this.#updateStreaming((row) => ({ ...row, items: [...(row.items ?? []), item] }));
  }

  /** @param {(row: Row) => Row} change */
  #updateStreaming(change) {
    const index = this.rows.findIndex((row) => row.streaming);
    if (index < 0) return;
    const rows = [...this.rows];
    rows[index] = change(rows[index]);
    this.rows = rows;
  }

  /** A finished block of text joins the streaming row. @param {string} text */
  #addText(text) {
    const item = { kind: "text", text };
    this.liveItems = [...this.liveItems, item];
    this.#updateStreaming((row) => ({ ...row, items: [...(row.items ?? []), item], content: row.content + text }));
  }

  get #streamingRow() {
    return this.rows.find((row) => row.streaming) ?? null;
  }

  #scheduleReveal() {
    if (this.#revealFrame != null) return;
    this.#revealFrame = requestAnimationFrame(() => {
      this.#revealFrame = null;
      const pending = this.streamBuffer.length - this.revealed.length;
      if (pending <= 0) return;
      this.revealed = this.streamBuffer.slice(0, this.revealed.length + revealStep(pending));
      if (this.revealed.length < this.streamBuffer.length) this.#scheduleReveal();
    });
  }

  flushStream() {
    if (this.#revealFrame != null) cancelAnimationFrame(this.#revealFrame);
    this.#revealFrame = null;
    this.revealed = this.streamBuffer;
  }

  clearStream() {
    if (this.#revealFrame != null) cancelAnimationFrame(this.#revealFrame);
    this.#revealFrame = null;
    this.streamBuffer = "";
    this.revealed = "";
  }

  /** A desktop notification, only while the window is elsewhere. @param {string} title @param {string} body */
  async notify(title, body) {
    if (this.#notifyPermission === "refused") return;
    try {
      if (document.hasFocus() || (await shell("window.is_focused")) === true) return;
      if (this.#notifyPermission === "unknown") {
        let granted = (await shell("notification.is_permission_granted")) === true;
        if (!granted) granted = (await shell("notification.request_permission")) === "granted";
        this.#notifyPermission = granted ? "granted" : "refused";
        if (!granted) return;
      }
      await shell("notification.notify", { title, body });
    } catch {
      this.#notifyPermission = "refused";
    }
  }

  /** The `done` event: the streaming row finishes and the turn is saved. @param {SessionEvent} event */
  finishTurn(event) {
    this.clearStream();
    this.busy = false;
    this.#expireQuestion();
    if (this.approval?.phase === "running") this.#finishApproval();
    this.notify("quarro finished", this.current?.title || "The turn is done.");
    const row = this.#streamingRow;
    if (!row) return this.#afterEnd();
    const duration = Math.round(now() - this.startedAt);
    const result = event.result ?? "";
    const isError = event.is_error === true;
    const generating = event.speed
      ? event.speed.ms
      : generatingTime({ durationMs: duration, toolBusyMs: this.toolBusyMs, toolsInFlight: this.toolsInFlight, toolSpanStart: this.toolSpanStart, now: now() });
    if (isError) this.signIn = { status: "idle" };
    const lastText = [...(row.items ?? [])].reverse().find((item) => item.kind === "text");
    const repeats = result.trim() !== "" && lastText != null && (lastText.text ?? "").trim() === result.trim();
    let items = isError ? [] : [...(row.items ?? [])];
    if (!isError && result.trim() !== "" && !repeats) items = [...items, { kind: "text", text: result }];
    const content = isError ? "" : repeats || result === "" ? row.content : row.content ? `${row.content}\n\n${result}` : result;
    const usage = event.usage ?? {};
    const cost = event.cost ?? {};
    /** @type {Row} */
    const finished = {
      ...row,
      items,
      content,
      streaming: false,
      status: isError ? "failed" : row.status,
      error: isError ? result : row.error,
      cost_total: cost.total ?? null,
      cost_input: cost.input_cost ?? null,
      cost_output: cost.output_cost ?? null,
      cost_cache_read: cost.cache_read_cost ?? null,
      cost_cache_write: cost.cache_write_cost ?? null,
      input_tokens: usage.input_tokens ?? 0,
      output_tokens: usage.output_tokens ?? 0,
      cache_read_tokens: usage.cache_read_tokens ?? 0,
      cache_write_tokens: usage.cache_write_tokens ?? 0,
      cache_write_5m_tokens: usage.cache_write_5m_tokens ?? null,
      cache_write_1h_tokens: usage.cache_write_1h_tokens ?? null,
      calls: usage.calls ?? null,
      generating_ms: generating,
      generated_tokens: event.speed?.tokens ?? null,
      cost_basis: event.cost_basis ?? "unrecorded",
      duration_ms: duration,
    };
    this.rows = this.rows.map((r) => (r === row ? finished : r));
    this.liveItems = [];
    this.#saveTurn(
      this.#takeTurn(),
      {
        assistantContent: isError ? "" : result,
        model: finished.model ?? this.model,
        items: structuredClone(items),
        subagents: subagentsForSave(this.subagents, items),
        durationMs: duration,
        generatingMs: generating,
        generatedTokens: event.speed?.tokens ?? null,
        usage: event.usage,
        cost: event.cost,
        costBasis: event.cost_basis ?? "unrecorded",
        status: isError ? "failed" : undefined,
        error: isError ? result : null,
      },
      TEXTS.replyNotSaved,
    );
    this.#afterEnd();
  }

  /**
   * A turn that failed or was interrupted: its row ends and what it had is saved.
   * @param {"failed" | "interrupted"} status @param {string | null} message
   */
  failTurn(status, message) {
    // Text streamed before the end stays: it was on screen, so it is kept and saved with the turn.
    const streamed = this.streamBuffer;
    this.clearStream();
    if (streamed) this.#addText(streamed);
    this.busy = false;
    const row = this.#streamingRow;
    if (!row && !this.openTurnId) return;
    const duration = Math.round(now() - this.startedAt);
    /** @type {Row | null} */
    const ended = row ? { ...row, streaming: false, status, error: message, duration_ms: duration } : null;
    if (row && ended) this.rows = this.rows.map((r) => (r === row ? ended : r));
    const items = structuredClone(ended?.items ?? this.liveItems);
    this.liveItems = [];
    const fallback = status === "interrupted" ? TEXTS.stoppedAgent : message || TEXTS.notFinished;
    const subagents = new Map(this.subagents);
    for (const [id, s] of subagents)
      if (s.status === "running") subagents.set(id, { ...s, status: "failed", streaming: false, error: s.error || fallback });
    this.subagents = subagents;
    this.#expireQuestion();
    this.#saveTurn(
      this.#takeTurn(),
      {
        assistantContent: ended?.content ?? "",
        model: ended?.model ?? this.model,
        items,
        subagents: subagentsForSave(subagents, items),
        durationMs: duration,
        costBasis: "unrecorded",
        status,
        error: message,
      },
      status === "failed" ? TEXTS.failureNotSaved + "{}" : TEXTS.stopNotSaved + "{}",
    );
    if (status === "failed" && this.watched) this.live = true;
    this.#afterEnd();
  }

  /**
   * The closing turn's own fields, taken before a queued send can begin another.
   * @returns {{ userText: string, images: string[], openTurnId: string | null, cliSessionId: string | null }}
   */
  #takeTurn() {
    const turn = { userText: this.userText, images: this.sentImages, openTurnId: this.openTurnId, cliSessionId: this.cliSessionId };
    this.userText = "";
    this.sentImages = [];
    this.openTurnId = null;
    this.cliSessionId = null;
    return turn;
  }

  /**
   * Saves a turn worth saving into the current conversation; `failure` is the note when that fails,
   * its "{}" standing for the core's error.
   * @param {{ userText: string, images: string[], openTurnId: string | null, cliSessionId: string | null }} turn
   * @param {Omit<import("../turn_request.js").FinishedTurn, "conversationId" | "turnId" | "cliSessionId" | "userText" | "runner">} fields
   * @param {string} failure
   */
  async #saveTurn(turn, fields, failure) {
    if (!this.current || !turnWorthSaving(turn)) return;
    const request = buildAppendTurnRequest({
      conversationId: this.current.id,
      turnId: turn.openTurnId,
      cliSessionId: turn.cliSessionId,
      userText: turn.userText,
      runner: this.runner,
      ...fields,
    });
    try {
      /** @type {Summary} */
      const summary = await core.appendTurn(request);
      if (summary?.id) {
        if (this.current?.id === summary.id) this.current = summary;
        this.conversations = [summary, ...this.conversations.filter((c) => c.id !== summary.id)];
      }
    } catch (error) {
      this.errorNote = failure.replace("{}", String(error));
    }
    // The stored turn is what ends "working" in the sidebar, so the running set is read once it is in.
    this.refreshRunning();
  }

  #afterEnd() {
    this.refreshRunning();
    if (this.#declinedTail) {
      this.busy = true;
      return;
    }
    if (this.queuedText) {
      const queued = this.queuedText;
      this.queuedText = "";
      this.setText(queued);
      this.send();
    }
  }

  /** Stop: the turn ends as interrupted and the session with it. */
  async stop() {
    this.#denyOnTheWayOut();
    if (this.approval?.phase === "running") this.#stopApproval("you", null);
    const id = this.current?.id;
    if (id) core.stopHarnessSession(id).catch(() => {});
    if (this.#declinedTail) {
      this.#declinedTail = false;
      this.busy = false;
      const queued = this.queuedText;
      this.queuedText = "";
      if (queued) this.setText(queued);
    }
    this.failTurn("interrupted", null);
    this.liveItems = [];
    this.live = false;
    this.watched = null;
    this.sessionModel = null;
    this.sessionFolder = null;
  }

  /**
   * Declining a question ends the turn as interrupted; a text queued by a send goes out once the
   * declined turn's closing `done` has arrived.
   */
  declineQuestion() {
    const question = this.question;
    if (!question) return;
    this.question = { request: question.request, phase: "declined" };
    this.questionSent = null;
    this.questionNote = "";
    core.answerQuestion(question.request.id, { outcome: "declined" }).catch(() => {});
    this.#declinedTail = this.busy;
    this.failTurn("interrupted", null);
    if (this.#declinedTail) this.busy = true;
  }

  #afterDeclinedTurn() {
    this.#declinedTail = false;
    this.busy = false;
    if (!this.queuedText) return;
    const queued = this.queuedText;
    this.queuedText = "";
    this.setText(queued);
    this.send();
  }

  // ---- approvals

  /** @param {import("../gates.js").ApprovalRequest} request */
  #approvalArrived(request) {
    this.approval = { request, phase: "waiting" };
    this.#resetApproval();
    this.approvalPaneShown = true;
    this.askReview();
    if (isPlanRequest(request)) {
      this.chosenRevision = null;
      paneState.show("plan");
    }
  }

  #resetApproval() {
    this.stopCause = "you";
    this.approvalError = null;
    this.progress = {};
    this.changedAtApproval = null;
    this.changedByApproval = null;
    this.changedFiles = null;
    this.answeringApproval = false;
  }

  #denyOnTheWayOut() {
    if (this.approval?.phase === "waiting") core.answerApproval(this.approval.request.id, "deny").catch(() => {});
  }

  #dropApproval() {
    this.approval = null;
    this.review = null;
    this.#resetApproval();
    this.approvalPaneShown = false;
  }

  /** Dismiss, a send after the approval settled, another conversation or a new chat. */
  clearGates() {
    this.#dropApproval();
    this.question = null;
    this.questionSent = null;
    this.questionNote = "";
    this.answeringQuestion = false;
    this.questionPaneShown = false;
  }

  /** @param {"allow" | "allow_always" | "deny"} answer */
  async answerApproval(answer) {
    const gate = this.approval;
    if (!gate || gate.phase !== "waiting" || this.answeringApproval) return;
    this.approvalPaneShown = false;
    this.answeringApproval = true;
    try {
      const waited = await core.answerApproval(gate.request.id, answer);
      if (this.approval?.request !== gate.request) return;
      if (waited !== true || answer === "deny") this.approval = { request: gate.request, phase: "denied" };
      else {
        this.changedAtApproval = new Set(this.#stillChanged(null));
        this.approval = { request: gate.request, phase: "running" };
        const actions = approvalActions(gate.request);
        if (actions.length === 1) this.progress = { [actions[0].id]: { state: "running" } };
      }
    } catch {
      this.errorNote = TEXTS.approvalNotPassed;
    } finally {
      this.answeringApproval = false;
    }
  }

  /** A tool call or result of an allowed action. @param {string} id @param {import("../gates.js").Progress} step */
  #moveProgress(id, step) {
    const gate = this.approval;
    if (gate?.phase !== "running") return;
    const actions = approvalActions(gate.request);
    if (!actions.some((a) => a.id === id)) return;
    this.progress = { ...this.progress, [id]: step };
    if (actions.every((a) => ["done", "failed"].includes(this.progress[a.id]?.state ?? ""))) this.#finishApproval();
  }

  /** The approval settles in `phase`; an action still running counts as done. @param {string} phase */
  #settleApproval(phase) {
    const gate = /** @type {Gate} */ (this.approval);
    /** @type {Record<string, import("../gates.js").Progress>} */
    const progress = { ...this.progress };
    for (const [id, step] of Object.entries(progress)) if (step.state === "running") progress[id] = { ...step, state: "done" };
    this.progress = progress;
    this.approval = { request: gate.request, phase };
    return gate;
  }

  async #finishApproval() {
    if (!this.approval) return;
    const gate = this.#settleApproval("done");
    const before = this.changedAtApproval;
    const count = await this.refreshChanges();
    if (this.approval?.request !== gate.request || before == null || count == null) return;
    this.changedByApproval = new Set(this.#stillChanged(null).filter((path) => !before.has(path)));
    this.changedFiles = this.changedByApproval.size;
  }

  /** Paths of the listed changes not undone, of `among` only when given. @param {Set<string> | null} among */
  #stillChanged(among) {
    return this.changes.rows.filter((r) => !r.undone && (!among || among.has(r.path))).map((r) => r.path);
  }

  /** @param {"you" | "error"} cause @param {string | null} message */
  #stopApproval(cause, message) {
    if (!this.approval) return;
    this.#settleApproval("stopped");
    this.stopCause = cause;
    this.approvalError = message;
    this.refreshChanges();
  }

  /** The revision shown in the plan pane and sheet: the chosen one, else the latest. */
  get planIndex() {
    const chosen = this.planEntries.findIndex((e) => e.revision.id === this.chosenRevision);
    return chosen >= 0 ? chosen : this.planEntries.length - 1;
  }
  /** @param {number} step */
  stepPlan(step) {
    const entries = this.planEntries;
    if (entries.length > 0) this.chosenRevision = entries[wrapStep(entries.length, this.planIndex, step)].revision.id;
  }
  /** The phase of a plan approval, or null when the approval is not for a plan. */
  get planApproval() {
    return this.approval && isPlanRequest(this.approval.request) ? this.approval.phase : null;
  }
  /** The plan pane, not the side pane, answers a waiting plan approval once a plan is there to read. */
  get planAnswersApproval() {
    return this.planApproval === "waiting" && this.plans.length > 0;
  }

  /** The models that can double-check: local ones, by their label. */
  get qcModels() {
    return this.models.filter((m) => m.size_bytes != null).map((m) => ({ id: m.id, label: modelLabel(m, m.id) }));
  }

  /** Asks the second model about a request that wants it; a late or failed answer gives none. */
  async askReview() {
    const request = this.approval?.request;
    if (!request || !wantsReview(request)) {
      this.review = null;
      return;
    }
    let review = null;
    try {
      review = await core.reviewPlan(this.sessionFolder ?? "", reviewSteps(request), this.sessionModel ?? this.model);
    } catch {
      review = null;
    }
    if (this.approval?.request !== request) return;
    this.review = review ?? null;
    if (review?.model) this.reviewModel = review.model;
  }

  /** @param {string} model */
  async chooseReviewModel(model) {
    const before = this.reviewModel;
    this.reviewModel = model;
    try {
      const watcher = await core.getWatcher();
      await core.setWatcher(true, model, watcher?.min_risk ?? null);
    } catch {
      this.reviewModel = before;
      this.errorNote = TEXTS.notSaved;
      return;
    }
    this.watcherModel = model;
    await this.askReview();
  }

  async stopDoubleChecking() {
    try {
      const watcher = await core.getWatcher();
      await core.setWatcher(false, watcher?.model ?? null, watcher?.min_risk ?? null);
    } catch {
      this.errorNote = TEXTS.notSaved;
      return;
    }
    this.review = null;
    this.showNotice(TEXTS.checkingOff);
  }

  // ---- questions

  /** @param {import("../gates.js").QuestionRequest} request */
  #questionArrived(request) {
    this.question = { request, phase: "waiting" };
    this.questionPaneShown = true;
    this.questionSent = null;
    this.questionNote = "";
    this.answeringQuestion = false;
  }

  /** The question pane's send while the question waits. @param {import("../answers.js").Reply[]} replies */
  async sendAnswers(replies) {
    const gate = this.question;
    if (!gate || gate.phase !== "waiting" || this.answeringQuestion) return;
    this.answeringQuestion = true;
    let outcome;
    try {
      outcome = (await core.answerQuestion(gate.request.id, { outcome: "answered", replies })) === true ? "sent" : "late";
    } catch {
      outcome = "failed";
    }
    this.answeringQuestion = false;
    if (this.question?.request !== gate.request) return;
    if (outcome === "sent") {
      this.questionSent = replies;
      this.question = { request: gate.request, phase: "answered" };
      this.questionPaneShown = false;
      return;
    }
    this.question = { request: gate.request, phase: "unanswered" };
    this.questionSent = null;
    this.questionNote = outcome === "late" ? QUESTION_NOTES.timedOut : QUESTION_NOTES.undelivered;
    this.answersIntoComposer(replies);
  }

  /** The answers as text after what the composer holds, never twice. @param {import("../answers.js").Reply[]} replies */
  answersIntoComposer(replies) {
    const summary = answerSummary(replies);
    if (!summary || this.text.includes(summary)) return;
    const before = this.text.trimEnd();
    this.setText(before ? `${before}\n\n${summary}` : summary);
  }

  /** The parked or expired question's picks go into the composer, unsent. @param {import("../answers.js").Reply[]} replies */
  salvageAnswers(replies) {
    this.answersIntoComposer(replies);
    this.questionPaneShown = false;
    queueMicrotask(() => this.focusComposer());
  }

  // ---- hand-off and resume

  /** The running turn goes on in the background; answers whether there was one to hand over. */
  handOff() {
    if (!this.busy || !this.watched || this.watched !== this.current?.id) return false;
    const row = this.#streamingRow;
    backgroundRuns.putRun({
      convId: this.current.id,
      title: this.current.title,
      openTurnId: this.openTurnId,
      cliSessionId: this.cliSessionId,
      slashCommands: this.slashCommands ?? [],
      userText: this.userText,
      images: this.sentImages,
      startedAt: this.startedAt,
      model: row?.model ?? this.sessionModel ?? this.model,
      runner: this.runner,
      content: row?.content ?? "",
      items: structuredClone(row?.items ?? this.liveItems),
      subagents: new Map(this.subagents),
      agentToolNames: this.agentToolNames,
      roleNames: this.roleNames,
      toolBusyMs: this.toolBusyMs,
      toolsInFlight: this.toolsInFlight,
      toolSpanStart: this.toolSpanStart,
      approval: this.approval?.phase === "waiting" ? this.approval.request : null,
      question: this.question?.phase === "waiting" ? this.question.request : null,
    });
    this.busy = false;
    this.#takeTurn();
    this.watched = null;
    this.live = false;
    this.sessionModel = null;
    this.sessionFolder = null;
    return true;
  }

  /** @param {string} id */
  resume(id) {
    const run = backgroundRuns.byConv.get(id);
    if (!run) return;
    backgroundRuns.dropRun(id);
    this.openTurnId = run.openTurnId;
    this.cliSessionId = run.cliSessionId;
    this.slashCommands = run.slashCommands;
    this.userText = run.userText;
    this.sentImages = run.images ?? [];
    this.startedAt = run.startedAt;
    this.toolBusyMs = run.toolBusyMs;
    this.toolsInFlight = run.toolsInFlight;
    this.toolSpanStart = run.toolSpanStart;
    this.subagents = new Map([...this.subagents, ...run.subagents]);
    this.roleNames = { ...this.roleNames, ...run.roleNames };
    this.agentToolNames = { ...this.agentToolNames, ...run.agentToolNames };
    this.liveItems = run.items;
    this.busy = true;
    this.live = true;
    this.watched = id;
    this.sessionModel = run.model;
    this.sessionFolder = this.workspace;
    this.rows = [
      ...this.rows,
      {
        id: crypto.randomUUID(), role: "assistant", content: run.content, created_at: new Date().toISOString(), model: run.model,
        runner: run.runner, input_tokens: 0, output_tokens: 0, streaming: true, items: run.items,
      },
    ];
    if (run.approval) this.#approvalArrived(/** @type {any} */ (run.approval));
    if (run.question) this.#questionArrived(/** @type {any} */ (run.question));
  }

  /** A background run was saved. @param {string} convId @param {Summary} summary */
  async #onStored(convId, summary) {
    if (summary?.id) this.conversations = [summary, ...this.conversations.filter((c) => c.id !== summary.id)];
    if (this.current?.id !== convId) return;
    if (summary?.id) this.current = summary;
    try {
      const detail = await core.getConversation(convId);
      if (detail) {
        this.rows = this.#rowsOf(detail.messages ?? []);
        const rebuilt = rebuildSubagents(this.rows);
        this.subagents = rebuilt.sessions;
        this.roleNames = rebuilt.names;
      }
    } catch {
      // the rows stay as they were
    }
    this.busy = false;
  }

  // ---- view toggles

  /** @param {string} key */
  toggleTool(key) {
    const next = new Set(this.expandedTools);
    if (!next.delete(key)) next.add(key);
    this.expandedTools = next;
  }
  /** @param {string} rowId */
  toggleCost(rowId) {
    const next = new Set(this.expandedCosts);
    if (!next.delete(rowId)) next.add(rowId);
    this.expandedCosts = next;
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
    this.copiedRow = rowId;
    setTimeout(() => {
      if (this.copiedRow === rowId) this.copiedRow = null;
    }, 1400);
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
    this.planSheetOpen = false;
  }
  /** The report sheet moves through the seats with wrap-around. @param {number} step */
  stepAgent(step) {
    const ids = this.seats.map((seat) => seat.agentToolUseId);
    const at = ids.indexOf(this.selectedAgent ?? "");
    if (ids.length < 2 || at < 0) return;
    this.selectedAgent = ids[wrapStep(ids.length, at, step)];
  }

  // ---- the file viewer

  /** A file linked from the transcript or from a peeked file; the one shown goes on the back stack. @param {string} path */
  peek(path) {
    if (!this.current) return;
    if (this.peekPath != null && this.peekPath !== path) this.peekBack = [...this.peekBack, this.peekPath];
    this.peekPath = path;
  }
  peekGoBack() {
    const back = this.peekBack.at(-1);
    if (back == null) return;
    this.peekBack = this.peekBack.slice(0, -1);
    this.peekPath = back;
  }
  closePeek() {
    this.peekPath = null;
    this.peekBack = [];
  }
}
