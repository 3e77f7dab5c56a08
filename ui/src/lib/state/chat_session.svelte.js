// The live session of the chat page: the conversation it watches, with the model and folder it
// was started on; it is started, ended and restarted here, and handed to the background when the
// person moves on while a turn runs.
import * as core from "../commands.js";
import { claudeCodeAliasFor } from "../runners.js";
import { withReason } from "../reason.js";
import { TEXTS } from "./chat_texts.js";
import { app } from "./app_store.svelte.js";
import { backgroundRuns } from "./background_runs.svelte.js";

export class ChatSession {
  /** @type {import("./chat_page.svelte.js").ChatPageState} */
  #chat;
  #live = $state(false);
  #watched = $state(/** @type {string | null} */ (null));
  #sessionModel = $state(/** @type {string | null} */ (null));
  #sessionFolder = $state(/** @type {string | null} */ (null));
  #dropped = $state(0);

  /** @param {import("./chat_page.svelte.js").ChatPageState} chat */
  constructor(chat) {
    this.#chat = chat;
  }

  /** the session is open for the conversation shown */
  get live() {
    return this.#live;
  }
  /** the conversation whose events reach the page */
  get watched() {
    return this.#watched;
  }
  get sessionModel() {
    return this.#sessionModel;
  }
  get sessionFolder() {
    return this.#sessionFolder;
  }
  get dropped() {
    return this.#dropped;
  }

  /** @param {string} conversationId */
  async startSession(conversationId) {
    const folder = app.workspace;
    if (!folder) {
      this.#live = false;
      return;
    }
    if (this.#chat.choices.runner === "claude-code") {
      const alias = claudeCodeAliasFor(this.#chat.choices.model);
      if (alias) this.#chat.choices.model = alias;
    }
    this.#watched = conversationId;
    this.#live = true;
    const model = this.#chat.choices.model;
    try {
      const result = await core.startHarnessSession(conversationId, folder, model, null, this.#chat.choices.runner);
      this.#dropped = result?.dropped ?? 0;
      this.#sessionModel = model;
      const moved = this.#sessionFolder !== folder;
      this.#sessionFolder = folder;
      if (moved) this.#chat.choices.readRunnerMode();
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.noSession, error);
      this.#live = false;
      this.#sessionModel = null;
      if (this.#watched === conversationId) this.#watched = null;
    }
  }

  async endSession() {
    if (!this.#watched) return;
    const id = this.#watched;
    this.#chat.turn.failTurn("interrupted", null);
    this.#live = false;
    this.#sessionModel = null;
    this.#sessionFolder = null;
    const stopped = core.stopHarnessSession(id).catch(() => {});
    if (this.#chat.gates.approval?.phase === "running") this.#chat.gates.stopApproval("you", null);
    else {
      this.#chat.gates.denyOnTheWayOut(stopped);
      this.#chat.gates.clearGates();
    }
    this.#watched = null;
    await stopped;
  }

  async restartSession() {
    await this.endSession();
    if (this.#chat.conversation.current) await this.startSession(this.#chat.conversation.current.id);
  }

  /** The running turn goes on in the background; answers whether there was one to hand over. */
  handOff() {
    const { turn, conversation, choices, agents, gates } = this.#chat;
    if (!turn.busy || !this.#watched || this.#watched !== conversation.current?.id) return false;
    const row = turn.streamingRow;
    const items = structuredClone(row?.items ?? turn.liveItems);
    backgroundRuns.putRun({
      convId: conversation.current.id,
      title: conversation.current.title,
      ...turn.handOver(),
      model: row?.model ?? this.#sessionModel ?? choices.model,
      runner: choices.runner,
      content: row?.content ?? "",
      items,
      subagents: new Map(agents.subagents),
      agentToolNames: agents.agentToolNames,
      roleNames: agents.roleNames,
      approval: gates.approval?.phase === "waiting" ? gates.approval.request : null,
      question: gates.question?.phase === "waiting" ? gates.question.request : null,
    });
    this.#close();
    return true;
  }

  /** The session follows a background run of this conversation again. @param {string} id */
  resume(id) {
    const run = backgroundRuns.byConv.get(id);
    if (!run) return;
    backgroundRuns.dropRun(id);
    const { turn, conversation, agents, gates } = this.#chat;
    turn.takeOver(run);
    agents.subagents = new Map([...agents.subagents, ...run.subagents]);
    agents.roleNames = { ...agents.roleNames, ...run.roleNames };
    agents.agentToolNames = { ...agents.agentToolNames, ...run.agentToolNames };
    this.#live = true;
    this.#watched = id;
    this.#sessionModel = run.model;
    this.#sessionFolder = app.workspace;
    conversation.rows = [
      ...conversation.rows,
      {
        id: crypto.randomUUID(), role: "assistant", content: run.content, created_at: new Date().toISOString(), model: run.model,
        runner: run.runner, input_tokens: 0, output_tokens: 0, streaming: true, items: run.items,
      },
    ];
    if (run.approval) gates.approvalArrived(/** @type {any} */ (run.approval));
    if (run.question) gates.questionArrived(/** @type {any} */ (run.question));
  }

  /** The page is left: a running turn goes on in the background, else the session stops. */
  leave() {
    if (this.handOff() || !this.#watched) return;
    const id = this.#watched;
    this.#close();
    core.stopHarnessSession(id).catch(() => {});
  }

  /** A failed turn leaves the session it ran in open. */
  keepLive() {
    if (this.#watched) this.#live = true;
  }

  /** Stop ended the session: nothing is watched any more. */
  forget() {
    this.#close();
  }

  #close() {
    this.#watched = null;
    this.#live = false;
    this.#sessionModel = null;
    this.#sessionFolder = null;
  }
}
