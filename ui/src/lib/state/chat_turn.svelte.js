// The turn in flight on the chat page: sending it, the events of the watched conversation, the
// streaming row they build, and its end as finished, failed or stopped, with the turn saved.
import * as core from "../commands.js";
import { SILENT_STOP, subagentsForSave } from "../subagents.js";
import { afterSubagentEvent, afterToolResult, afterToolUse } from "../session_events.js";
import { finishedRow, generatingTime } from "../turn_flow.js";
import { resultText } from "../transcript.js";
import { withReason } from "../reason.js";
import { TEXTS } from "./chat_texts.js";
import { app } from "./app_store.svelte.js";
import { carryOver } from "./handover.svelte.js";
import { paneState } from "./panes.svelte.js";

/** @typedef {import("../transcript.js").Row} Row */
/** @typedef {import("../subagents.js").TurnItem} TurnItem */
/** @typedef {import("../subagents.js").SessionEvent} SessionEvent */
/** @typedef {import("./conversation.svelte.js").Summary} Summary */
/** @typedef {import("./composer.svelte.js").StagedImage} StagedImage */

const FALLBACK_MODEL = "claude-sonnet-5";
const now = () => performance.now();

export class ChatTurn {
  /** @type {import("./chat_page.svelte.js").ChatPageState} */
  #chat;
  #busy = $state(false);
  #openTurnId = /** @type {string | null} */ (null);
  #userMessageId = /** @type {string | null} */ (null);
  #cliSessionId = /** @type {string | null} */ (null);
  #userText = "";
  #sentImages = /** @type {string[]} */ ([]);
  #startedAt = 0;
  // The time tools ran, so that the generating time leaves it out
  #tools = { toolBusyMs: 0, toolsInFlight: 0, toolSpanStart: 0 };
  #liveItems = $state.raw(/** @type {TurnItem[]} */ ([]));
  #slashCommands = $state.raw(/** @type {string[] | null} */ (null));
  #queuedText = "";
  #sendAttempt = 0;
  // An `error` ended the turn; the failed `done` that follows it closes that same turn.
  #failedTurnOpen = false;
  #declinedTail = false;

  /** @param {import("./chat_page.svelte.js").ChatPageState} chat */
  constructor(chat) {
    this.#chat = chat;
  }

  /** a turn runs and the text area waits for it */
  get busy() {
    return this.#busy;
  }
  /** the items of the turn in flight */
  get liveItems() {
    return this.#liveItems;
  }
  /** the slash commands the runner announced for this session */
  get slashCommands() {
    return this.#slashCommands;
  }
  /** What the update dialog hears: this page's own turn, or its reveal still showing. */
  get streaming() {
    return this.#busy || this.#chat.reveal.revealed !== "";
  }
  get streamingRow() {
    return this.#chat.conversation.rows.find((row) => row.streaming) ?? null;
  }

  /** Another conversation or a new chat: nothing of a turn is shown. @param {boolean} keepSlash */
  clearView(keepSlash) {
    this.#chat.reveal.clearStream();
    this.#liveItems = [];
    if (!keepSlash) this.#slashCommands = null;
  }

  /** A background run of this conversation was saved: its turn is over. */
  markIdle() {
    this.#busy = false;
  }

  /** The turn's own fields as a background run carries them; the page no longer runs it. */
  handOver() {
    const handed = {
      openTurnId: this.#openTurnId, cliSessionId: this.#cliSessionId, slashCommands: this.#slashCommands ?? [],
      userText: this.#userText, images: this.#sentImages, startedAt: this.#startedAt, ...this.#tools,
    };
    this.#busy = false;
    this.#takeTurn();
    return handed;
  }

  /** A background run's turn goes on here. @param {import("./background_runs.svelte.js").BackgroundRun} run */
  takeOver(run) {
    this.#openTurnId = run.openTurnId;
    this.#cliSessionId = run.cliSessionId;
    this.#slashCommands = run.slashCommands;
    this.#userText = run.userText;
    this.#sentImages = run.images ?? [];
    this.#startedAt = run.startedAt;
    this.#tools = { toolBusyMs: run.toolBusyMs, toolsInFlight: run.toolsInFlight, toolSpanStart: run.toolSpanStart };
    this.#liveItems = run.items;
    this.#busy = true;
  }

  /** The tool clock with the sub-agent names and sessions a tool call moves. */
  #toolTurn() {
    const { agentToolNames, subagents } = this.#chat.agents;
    return { ...this.#tools, agentToolNames, subagents };
  }

  /** The composer's text and images go out as a turn; a chat not yet stored is created first. */
  async send() {
    const { composer, gates, choices, session, notes } = this.#chat;
    const text = composer.text.trim();
    if (!text && composer.staged.length === 0) return;
    composer.slashOpen = false;
    if (gates.question?.phase === "waiting") {
      this.#queuedText = text;
      composer.setText("");
      this.declineQuestion();
      return;
    }
    if (this.#busy) return;
    // Busy from the press on: a second press while the chat is made or its session starts sends nothing.
    this.#busy = true;
    const attempt = ++this.#sendAttempt;
    // Stop, or another send after it, took over while this one waited.
    const overtaken = () => !this.#busy || attempt !== this.#sendAttempt;
    if (gates.approval && gates.approval.phase !== "waiting") gates.clearGates();
    if (!this.#chat.conversation.current) {
      try {
        /** @type {Summary} */
        const summary = await core.createConversation({
          model: choices.model || choices.models[0]?.id || FALLBACK_MODEL,
          runner: choices.runner,
          workspace: app.workspace || undefined,
        });
        this.#chat.conversation.putFirst(summary);
        if (overtaken()) return;
        this.#chat.conversation.current = summary;
        app.setLastConversation(summary.id);
        carryOver.clearCarryOver();
      } catch (error) {
        if (overtaken()) return;
        this.#busy = false;
        notes.errorNote = withReason(TEXTS.noChat, error);
        return;
      }
    }
    const conversation = /** @type {Summary} */ (this.#chat.conversation.current);
    this.#chat.conversation.stickToBottom = true;
    if (!session.live && app.workspace) await session.startSession(conversation.id);
    if (overtaken()) return;
    if (!session.live) {
      this.#busy = false;
      // A session that failed to start has already said why; only a missing folder is this note's to say.
      if (!app.workspace) notes.errorNote = TEXTS.noFolder;
      return;
    }
    notes.errorNote = "";
    composer.setText("");
    const images = composer.staged;
    composer.staged = [];
    const createdAt = new Date().toISOString();
    const userRow = {
      id: crypto.randomUUID(), role: "user", content: text, created_at: createdAt, model: null,
      images: images.map((i) => ({ id: i.id, preview: i.preview, name: i.name ?? null })),
      cost_total: null, input_tokens: 0, output_tokens: 0, streaming: false,
    };
    const assistantRow = {
      id: crypto.randomUUID(), role: "assistant", content: "", created_at: createdAt,
      model: session.sessionModel ?? choices.model, runner: choices.runner, input_tokens: 0, output_tokens: 0, streaming: true, items: [],
    };
    this.#chat.conversation.rows = [...this.#chat.conversation.rows, userRow, assistantRow];
    this.#startedAt = now();
    this.#tools = { toolBusyMs: 0, toolsInFlight: 0, toolSpanStart: 0 };
    this.#userText = text;
    this.#sentImages = images.map((i) => i.id);
    this.#openTurnId = null;
    this.#cliSessionId = null;
    this.#userMessageId = null;
    try {
      const reply = await core.beginTurn(conversation.id, text, choices.model, choices.runner, images.map((i) => i.id));
      this.#openTurnId = reply.reply_id;
      this.#userMessageId = reply.user_message_id;
      core.listConversations().then((list) => this.#chat.conversation.takeList(list), () => {});
      this.#chat.conversation.refreshRunning();
    } catch (error) {
      console.error("[quarro] could not open the turn for crash-safety:", error);
      if (images.length > 0) this.#imagesBack(images, userRow.id);
    }
    if (overtaken() || this.#chat.conversation.current?.id !== conversation.id) return;
    try {
      await core.sendHarnessMessage(conversation.id, text, this.#userMessageId);
    } catch (error) {
      this.failTurn("failed", withReason(TEXTS.notHandedOver, error));
    }
  }

  // The core put the images of a message it could not store back into staging: show them there again.
  /** @param {StagedImage[]} images @param {string} rowId */
  #imagesBack(images, rowId) {
    this.#chat.composer.staged = [...images, ...this.#chat.composer.staged];
    this.#chat.conversation.rows = this.#chat.conversation.rows.map((row) => (row.id === rowId ? { ...row, images: [] } : row));
    this.#sentImages = [];
    this.#chat.notes.errorNote = TEXTS.imagesBack;
  }

  /** @param {SessionEvent} event */
  onEvent(event) {
    // After a decline the declined turn still runs out; its events belong to no row, and its
    // closing `done` frees the session for the text the person sent meanwhile.
    if (this.#declinedTail) {
      if (event.kind === "done") this.#afterDeclinedTurn();
      return;
    }
    const agents = this.#chat.agents;
    if (event.parent_tool_use_id) {
      agents.subagents = afterSubagentEvent(agents, event);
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
        this.#slashCommands = event.slash_commands ?? null;
        if (event.session_id) {
          this.#cliSessionId = event.session_id;
          if (this.#openTurnId) core.attachCliSession(this.#openTurnId, event.session_id).catch(() => {});
        }
        break;
      case "delta":
        this.#chat.reveal.add(event.text ?? "");
        break;
      case "text":
        this.#addText(event.text ?? "");
        this.#chat.reveal.clearStream();
        break;
      case "tool_use": {
        const { item, agentToolNames, ...tools } = afterToolUse(this.#toolTurn(), event, now);
        this.#tools = { ...this.#tools, ...tools };
        agents.agentToolNames = agentToolNames;
        const input = /** @type {any} */ (event.input);
        if (event.name === "Agent" && event.id && typeof input?.description === "string" && input.description.trim()) {
          const role = input.description.split(/\s+—\s+|:\s*/)[0].trim();
          if (role) agents.roleNames = { ...agents.roleNames, [event.id]: role };
        }
        if (event.name === "ExitPlanMode" && typeof input?.plan === "string" && input.plan.trim()) {
          this.#chat.gates.chosenRevision = event.id ?? null;
          paneState.show("plan");
          agents.reportOpen = false;
        }
        this.#addItem(item);
        if (event.id) this.#chat.gates.moveProgress(event.id, { state: "running" });
        break;
      }
      case "tool_result": {
        const { item, subagents, ...tools } = afterToolResult(this.#toolTurn(), event, now);
        this.#tools = { ...this.#tools, ...tools };
        agents.subagents = subagents;
        this.#addItem(item);
        if (event.tool_use_id)
          this.#chat.gates.moveProgress(event.tool_use_id, { state: event.is_error ? "failed" : "done", content: resultText(event.content) });
        break;
      }
      case "done":
        this.finishTurn(event);
        this.#chat.files.refreshChanges();
        break;
      case "approval_needed":
        if (event.request) this.#chat.gates.approvalArrived(/** @type {any} */ (event.request));
        break;
      case "runner_mode":
        this.#chat.choices.runnerMode = /** @type {any} */ (event).mode ?? null;
        break;
      case "note":
        if (event.text) this.#chat.notes.runnerNoteText = event.text;
        break;
      case "changed": {
        const files = /** @type {any} */ (event).files;
        if (typeof files === "number") paneState.setCount("changes", files);
        this.#chat.files.refreshChanges();
        break;
      }
      case "question_asked": {
        const question = event.question;
        if (!question) break;
        this.#chat.gates.questionArrived(/** @type {any} */ (question));
        const list = question.questions ?? [];
        this.#chat.notes.notify("quarro needs an answer", list.length === 1 ? list[0].question : `${list.length} questions are waiting on you.`);
        break;
      }
      case "question_expired":
        if (this.#chat.gates.question?.request?.id === event.id) this.#chat.gates.expireQuestion();
        break;
      case "error":
        if (this.#chat.gates.approval?.phase === "running") this.#chat.gates.stopApproval("error", event.message || SILENT_STOP);
        this.failTurn("failed", event.message || SILENT_STOP);
        this.#failedTurnOpen = true;
        break;
      default:
        break;
    }
  }

  /** @param {TurnItem} item */
  #addItem(item) {
    this.#liveItems = [...this.#liveItems, item];
    this.#updateStreaming((row) => ({ ...row, items: [...(row.items ?? []), item] }));
  }

  /** @param {(row: Row) => Row} change */
  #updateStreaming(change) {
    const index = this.#chat.conversation.rows.findIndex((row) => row.streaming);
    if (index < 0) return;
    const rows = [...this.#chat.conversation.rows];
    rows[index] = change(rows[index]);
    this.#chat.conversation.rows = rows;
  }

  /** A finished block of text joins the streaming row. @param {string} text */
  #addText(text) {
    const item = { kind: "text", text };
    this.#liveItems = [...this.#liveItems, item];
    this.#updateStreaming((row) => ({ ...row, items: [...(row.items ?? []), item], content: row.content + text }));
  }

  /** The `done` event: the streaming row finishes and the turn is saved. @param {SessionEvent} event */
  finishTurn(event) {
    this.#chat.reveal.clearStream();
    this.#busy = false;
    this.#chat.gates.expireQuestion();
    if (this.#chat.gates.approval?.phase === "running") this.#chat.gates.finishApproval();
    this.#chat.notes.notify("quarro finished", this.#chat.conversation.current?.title || "The turn is done.");
    const row = this.streamingRow;
    if (!row) return this.#afterEnd();
    const duration = Math.round(now() - this.#startedAt);
    const result = event.result ?? "";
    const isError = event.is_error === true;
    const generating = event.speed
      ? event.speed.ms
      : generatingTime({ durationMs: duration, ...this.#tools, now: now() });
    if (isError) this.#chat.choices.signIn = { status: "idle" };
    const finished = finishedRow(row, event, { durationMs: duration, generatingMs: generating });
    const items = finished.items ?? [];
    this.#chat.conversation.rows = this.#chat.conversation.rows.map((r) => (r === row ? finished : r));
    this.#liveItems = [];
    this.#chat.conversation.saveTurn(
      this.#takeTurn(),
      {
        assistantContent: isError ? "" : result,
        model: finished.model ?? this.#chat.choices.model,
        items: structuredClone(items),
        subagents: subagentsForSave(this.#chat.agents.subagents, items),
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
    const streamed = this.#chat.reveal.streamBuffer;
    this.#chat.reveal.clearStream();
    if (streamed) this.#addText(streamed);
    this.#busy = false;
    const row = this.streamingRow;
    if (!row && !this.#openTurnId) return;
    const duration = Math.round(now() - this.#startedAt);
    /** @type {Row | null} */
    const ended = row ? { ...row, streaming: false, status, error: message, duration_ms: duration } : null;
    if (row && ended) this.#chat.conversation.rows = this.#chat.conversation.rows.map((r) => (r === row ? ended : r));
    const items = structuredClone(ended?.items ?? this.#liveItems);
    this.#liveItems = [];
    const fallback = status === "interrupted" ? TEXTS.stoppedAgent : message || TEXTS.notFinished;
    const subagents = new Map(this.#chat.agents.subagents);
    for (const [id, s] of subagents)
      if (s.status === "running") subagents.set(id, { ...s, status: "failed", streaming: false, error: s.error || fallback });
    this.#chat.agents.subagents = subagents;
    this.#chat.gates.expireQuestion();
    this.#chat.conversation.saveTurn(
      this.#takeTurn(),
      {
        assistantContent: ended?.content ?? "",
        model: ended?.model ?? this.#chat.choices.model,
        items,
        subagents: subagentsForSave(subagents, items),
        durationMs: duration,
        costBasis: "unrecorded",
        status,
        error: message,
      },
      status === "failed" ? TEXTS.failureNotSaved + "{}" : TEXTS.stopNotSaved + "{}",
    );
    if (status === "failed") this.#chat.session.keepLive();
    this.#afterEnd();
  }

  /**
   * The closing turn's own fields, taken before a queued send can begin another.
   * @returns {{ userText: string, images: string[], openTurnId: string | null, cliSessionId: string | null }}
   */
  #takeTurn() {
    const turn = { userText: this.#userText, images: this.#sentImages, openTurnId: this.#openTurnId, cliSessionId: this.#cliSessionId };
    this.#userText = "";
    this.#sentImages = [];
    this.#openTurnId = null;
    this.#cliSessionId = null;
    return turn;
  }

  #afterEnd() {
    this.#chat.conversation.refreshRunning();
    if (this.#declinedTail) {
      this.#busy = true;
      return;
    }
    if (this.#queuedText) {
      const queued = this.#queuedText;
      this.#queuedText = "";
      this.#chat.composer.setText(queued);
      this.send();
    }
  }

  /** Stop: the turn ends as interrupted and the session with it. */
  async stop() {
    const id = this.#chat.conversation.current?.id;
    const stopped = id ? core.stopHarnessSession(id).catch(() => {}) : Promise.resolve();
    this.#chat.gates.denyOnTheWayOut(stopped);
    if (this.#chat.gates.approval?.phase === "running") this.#chat.gates.stopApproval("you", null);
    if (this.#declinedTail) {
      this.#declinedTail = false;
      this.#busy = false;
      const queued = this.#queuedText;
      this.#queuedText = "";
      if (queued) this.#chat.composer.setText(queued);
    }
    this.failTurn("interrupted", null);
    this.#liveItems = [];
    this.#chat.session.forget();
  }

  /**
   * Declining a question ends the turn as interrupted; a text queued by a send goes out once the
   * declined turn's closing `done` has arrived.
   */
  declineQuestion() {
    if (!this.#chat.gates.declineQuestion()) return;
    this.#declinedTail = this.#busy;
    this.failTurn("interrupted", null);
    if (this.#declinedTail) this.#busy = true;
  }

  #afterDeclinedTurn() {
    this.#declinedTail = false;
    this.#busy = false;
    if (!this.#queuedText) return;
    const queued = this.#queuedText;
    this.#queuedText = "";
    this.#chat.composer.setText(queued);
    this.send();
  }
}
