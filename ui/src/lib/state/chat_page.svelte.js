// The chat page's state, composed of one part per concern: the conversation, what the chat works
// with, the live session, the turn in flight, the reveal of streamed text, the sub-agents, the gates,
// the composer, the folder's files and the notes. Each part owns its fields and rules; the page
// component reads and calls them through the names below, and only draws.
import * as core from "../commands.js";
import { ensureHarnessListener, registerForeground, unregisterForeground } from "../session_events.js";
import { app } from "./app_store.svelte.js";
import { ChatChoices } from "./chat_choices.svelte.js";
import { Gates } from "./chat_gates.svelte.js";
import { ChatNotes } from "./chat_notes.svelte.js";
import { ChatSession } from "./chat_session.svelte.js";
import { withReason } from "../reason.js";
import { TEXTS } from "./chat_texts.js";
import { ChatTurn } from "./chat_turn.svelte.js";
import { Composer } from "./composer.svelte.js";
import { ChatConversation } from "./conversation.svelte.js";
import { FolderFiles } from "./folder_files.svelte.js";
import { StreamReveal } from "./stream_reveal.svelte.js";
import { SubagentSeats } from "./subagent_seats.svelte.js";

export { TEXTS };

/** @typedef {import("./conversation.svelte.js").Summary} Summary */

export class ChatPageState {
  notes = new ChatNotes();
  reveal = new StreamReveal();
  conversation = new ChatConversation(this);
  choices = new ChatChoices(this);
  session = new ChatSession(this);
  turn = new ChatTurn(this);
  agents = new SubagentSeats(this);
  gates = new Gates(this);
  composer = new Composer(this);
  files = new FolderFiles(this);
  #mounted = $state(false);
  #left = false;
  /** @type {import("../session_events.js").ForegroundWatcher} */
  #watcher = {
    watching: () => this.session.watched,
    onEvent: (event) => this.turn.onEvent(event),
    onStored: (convId, summary) => this.conversation.onStored(convId, /** @type {Summary} */ (summary)),
    onError: (text) => (this.notes.errorNote = text),
    onRunningChanged: () => this.conversation.refreshRunning(),
  };

  /** the page has read what it opens on */
  get mounted() {
    return this.#mounted;
  }
  get workspace() {
    return app.workspace;
  }

  async mount() {
    this.conversation.readListChoices();
    registerForeground(this.#watcher);
    await this.conversation.refreshRunning();
    await this.choices.load();
    try {
      await ensureHarnessListener();
    } catch (error) {
      this.notes.errorNote = withReason(TEXTS.deaf, error);
    }
    try {
      this.conversation.conversations = await core.listConversations();
      await this.conversation.chooseFirst();
    } catch (error) {
      this.notes.errorNote = withReason(TEXTS.chatsUnreadable, error);
    }
    this.#mounted = true;
  }

  leave() {
    if (this.#left) return;
    this.#left = true;
    this.reveal.clearStream();
    this.session.leave();
    this.notes.leave();
    app.setLiveWork(false, 0);
    unregisterForeground(this.#watcher);
  }

  // The names the page's components read and call, each forwarded to the part that owns it.

  // ---- the conversations and the one shown
  copyRow = this.conversation.copyRow.bind(this.conversation);
  deleteConversation = this.conversation.deleteConversation.bind(this.conversation);
  loadOlder = this.conversation.loadOlder.bind(this.conversation);
  newChat = this.conversation.newChat.bind(this.conversation);
  openConversation = this.conversation.openConversation.bind(this.conversation);
  renameConversation = this.conversation.renameConversation.bind(this.conversation);
  toggleCost = this.conversation.toggleCost.bind(this.conversation);
  toggleFolder = this.conversation.toggleFolder.bind(this.conversation);
  toggleGrouping = this.conversation.toggleGrouping.bind(this.conversation);
  toggleTool = this.conversation.toggleTool.bind(this.conversation);
  takePending = this.conversation.takePending.bind(this.conversation);
  get collapsedFolders() {
    return this.conversation.collapsedFolders;
  }
  get conversations() {
    return this.conversation.conversations;
  }
  get copiedRow() {
    return this.conversation.copiedRow;
  }
  get current() {
    return this.conversation.current;
  }
  get expandedCosts() {
    return this.conversation.expandedCosts;
  }
  get expandedTools() {
    return this.conversation.expandedTools;
  }
  get folderGroups() {
    return this.conversation.folderGroups;
  }
  get grouping() {
    return this.conversation.grouping;
  }
  get hasOlder() {
    return this.conversation.hasOlder;
  }
  get rows() {
    return this.conversation.rows;
  }
  set rows(value) {
    this.conversation.rows = value;
  }
  get running() {
    return this.conversation.running;
  }
  get stickToBottom() {
    return this.conversation.stickToBottom;
  }
  set stickToBottom(value) {
    this.conversation.stickToBottom = value;
  }
  /** @param {any} row */
  ranLocally(row) {
    return this.conversation.ranLocally(row);
  }
  get totals() {
    return this.conversation.totals;
  }

  // ---- what the chat works with
  changeModel = this.choices.changeModel.bind(this.choices);
  changeRunner = this.choices.changeRunner.bind(this.choices);
  changeRunnerMode = this.choices.changeRunnerMode.bind(this.choices);
  changeTrust = this.choices.changeTrust.bind(this.choices);
  chooseFolder = this.choices.chooseFolder.bind(this.choices);
  findModel = this.choices.findModel.bind(this.choices);
  signInToClaude = this.choices.signInToClaude.bind(this.choices);
  get codexModels() {
    return this.choices.codexModels;
  }
  get endpoints() {
    return this.choices.endpoints;
  }
  get model() {
    return this.choices.model;
  }
  get models() {
    return this.choices.models;
  }
  get qcModels() {
    return this.choices.qcModels;
  }
  get runner() {
    return this.choices.runner;
  }
  get runnerMode() {
    return this.choices.runnerMode;
  }
  get signIn() {
    return this.choices.signIn;
  }
  get skillCount() {
    return this.choices.skillCount;
  }
  get trust() {
    return this.choices.trust;
  }

  // ---- the live session
  get live() {
    return this.session.live;
  }
  get sessionFolder() {
    return this.session.sessionFolder;
  }
  get watched() {
    return this.session.watched;
  }

  // ---- the turn in flight
  declineQuestion = this.turn.declineQuestion.bind(this.turn);
  send = this.turn.send.bind(this.turn);
  stop = this.turn.stop.bind(this.turn);
  get busy() {
    return this.turn.busy;
  }
  get liveItems() {
    return this.turn.liveItems;
  }
  get streaming() {
    return this.turn.streaming;
  }

  // ---- the reveal of streamed text
  get revealed() {
    return this.reveal.revealed;
  }

  // ---- the sub-agents
  openReport = this.agents.openReport.bind(this.agents);
  selectAgent = this.agents.selectAgent.bind(this.agents);
  stepAgent = this.agents.stepAgent.bind(this.agents);
  toggleAgentTool = this.agents.toggleAgentTool.bind(this.agents);
  get reportOpen() {
    return this.agents.reportOpen;
  }
  set reportOpen(value) {
    this.agents.reportOpen = value;
  }
  get seats() {
    return this.agents.seats;
  }
  get selectedAgent() {
    return this.agents.selectedAgent;
  }
  set selectedAgent(value) {
    this.agents.selectedAgent = value;
  }
  get subagents() {
    return this.agents.subagents;
  }

  // ---- the gates and plans
  answerApproval = this.gates.answerApproval.bind(this.gates);
  chooseReviewModel = this.gates.chooseReviewModel.bind(this.gates);
  clearGates = this.gates.clearGates.bind(this.gates);
  salvageAnswers = this.gates.salvageAnswers.bind(this.gates);
  sendAnswers = this.gates.sendAnswers.bind(this.gates);
  stepPlan = this.gates.stepPlan.bind(this.gates);
  stopDoubleChecking = this.gates.stopDoubleChecking.bind(this.gates);
  get answeringApproval() {
    return this.gates.answeringApproval;
  }
  get answeringQuestion() {
    return this.gates.answeringQuestion;
  }
  get approval() {
    return this.gates.approval;
  }
  get approvalError() {
    return this.gates.approvalError;
  }
  get approvalPaneShown() {
    return this.gates.approvalPaneShown;
  }
  set approvalPaneShown(value) {
    this.gates.approvalPaneShown = value;
  }
  get changedFiles() {
    return this.gates.changedFiles;
  }
  get chosenRevision() {
    return this.gates.chosenRevision;
  }
  set chosenRevision(value) {
    this.gates.chosenRevision = value;
  }
  get planAnswersApproval() {
    return this.gates.planAnswersApproval;
  }
  get planApproval() {
    return this.gates.planApproval;
  }
  get planEntries() {
    return this.gates.planEntries;
  }
  get planIndex() {
    return this.gates.planIndex;
  }
  get planSheetOpen() {
    return this.gates.planSheetOpen;
  }
  set planSheetOpen(value) {
    this.gates.planSheetOpen = value;
  }
  get plans() {
    return this.gates.plans;
  }
  get progress() {
    return this.gates.progress;
  }
  get question() {
    return this.gates.question;
  }
  get questionNote() {
    return this.gates.questionNote;
  }
  get questionPaneShown() {
    return this.gates.questionPaneShown;
  }
  set questionPaneShown(value) {
    this.gates.questionPaneShown = value;
  }
  get questionSent() {
    return this.gates.questionSent;
  }
  get review() {
    return this.gates.review;
  }
  get reviewModel() {
    return this.gates.reviewModel;
  }
  get stopCause() {
    return this.gates.stopCause;
  }

  // ---- the composer
  attach = this.composer.attach.bind(this.composer);
  chooseSlash = this.composer.chooseSlash.bind(this.composer);
  moveSlash = this.composer.moveSlash.bind(this.composer);
  onInput = this.composer.onInput.bind(this.composer);
  removeStaged = this.composer.removeStaged.bind(this.composer);
  setText = this.composer.setText.bind(this.composer);
  stageFiles = this.composer.stageFiles.bind(this.composer);
  get compact() {
    return this.composer.compact;
  }
  set compact(value) {
    this.composer.compact = value;
  }
  get composerDisabled() {
    return this.composer.composerDisabled;
  }
  get focusComposer() {
    return this.composer.focusComposer;
  }
  set focusComposer(value) {
    this.composer.focusComposer = value;
  }
  get slashIndex() {
    return this.composer.slashIndex;
  }
  set slashIndex(value) {
    this.composer.slashIndex = value;
  }
  get slashMatches() {
    return this.composer.slashMatches;
  }
  get slashOpen() {
    return this.composer.slashOpen;
  }
  set slashOpen(value) {
    this.composer.slashOpen = value;
  }
  get staged() {
    return this.composer.staged;
  }
  set staged(value) {
    this.composer.staged = value;
  }
  get text() {
    return this.composer.text;
  }

  // ---- the folder's files
  closePeek = this.files.closePeek.bind(this.files);
  peek = this.files.peek.bind(this.files);
  peekGoBack = this.files.peekGoBack.bind(this.files);
  refreshChanges = this.files.refreshChanges.bind(this.files);
  get changes() {
    return this.files.changes;
  }
  get changesProblem() {
    return this.files.changesProblem;
  }
  get peekBack() {
    return this.files.peekBack;
  }
  get peekPath() {
    return this.files.peekPath;
  }

  // ---- the notes
  dismiss = this.notes.dismiss.bind(this.notes);
  showNotice = this.notes.showNotice.bind(this.notes);
  get errorNote() {
    return this.notes.errorNote;
  }
  set errorNote(value) {
    this.notes.errorNote = value;
  }
  get notice() {
    return this.notes.notice;
  }
  get runnerNoteText() {
    return this.notes.runnerNoteText;
  }
}
