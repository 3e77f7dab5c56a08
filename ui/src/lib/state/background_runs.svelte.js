// Owns the turns that go on while the person is elsewhere: one record per conversation, handed over
// by the chat page and followed to their end by the session-event listener (../session_events.js),
// and the asks among them that wait on the person.

/**
 * @typedef {import("../subagents.js").SubagentSession} SubagentSession
 * @typedef {import("../subagents.js").TurnItem} TurnItem
 * @typedef {{ id: string, tool: string, detail: string, actions?: { id: string }[] }} ApprovalRequest
 * @typedef {{ id: string, questions?: { question: string }[] }} QuestionRequest
 * @typedef {{
 *   convId: string, title: string, openTurnId: string | null, cliSessionId: string | null,
 *   slashCommands: string[], userText: string, images?: string[], startedAt: number, model: string, runner: string,
 *   content: string, items: TurnItem[], subagents: Map<string, SubagentSession>,
 *   agentToolNames: Record<string, string>, roleNames: Record<string, string>,
 *   toolBusyMs: number, toolsInFlight: number, toolSpanStart: number,
 *   approval: ApprovalRequest | null, question: QuestionRequest | null,
 * }} BackgroundRun
 * @typedef {{
 *   convId: string, title: string, requestId: string, tool: string, detail: string, actions: number,
 *   kind: "question" | "approval",
 * }} PendingAsk
 */

export class BackgroundRuns {
  // Replaced, never changed in place, so that every reader of the map redraws.
  #byConv = $state.raw(/** @type {Map<string, BackgroundRun>} */ (new Map()));

  get byConv() {
    return this.#byConv;
  }

  /** Stores the record under its conversation, replacing any earlier one. @param {BackgroundRun} record */
  putRun(record) {
    const next = new Map(this.#byConv);
    next.set(record.convId, record);
    this.#byConv = next;
  }

  /** @param {string} convId */
  dropRun(convId) {
    if (!this.#byConv.has(convId)) return;
    const next = new Map(this.#byConv);
    next.delete(convId);
    this.#byConv = next;
  }

  /** The runs that wait on the person, a question before an approval of the same run. @returns {PendingAsk[]} */
  pendingAsks() {
    /** @type {PendingAsk[]} */
    const asks = [];
    for (const run of this.#byConv.values()) {
      if (run.question) {
        const questions = run.question.questions ?? [];
        asks.push({
          convId: run.convId,
          title: run.title,
          requestId: run.question.id,
          tool: "AskUserQuestion",
          detail: questions[0]?.question ?? "",
          actions: questions.length,
          kind: "question",
        });
      } else if (run.approval) {
        const actions = run.approval.actions;
        asks.push({
          convId: run.convId,
          title: run.title,
          requestId: run.approval.id,
          tool: run.approval.tool,
          detail: run.approval.detail,
          actions: Array.isArray(actions) ? actions.length : 1,
          kind: "approval",
        });
      }
    }
    return asks;
  }

  waitingConversations() {
    return new Set(this.pendingAsks().map((ask) => ask.convId));
  }
}

export const backgroundRuns = new BackgroundRuns();
