// The one builder of the request that saves a turn (`append_turn`), for the chat page and background runs.

/** @typedef {import("./subagents.js").TurnItem} TurnItem */
/** @typedef {import("./subagents.js").Usage} Usage */
/** @typedef {import("./subagents.js").Cost} Cost */
/**
 * What the chat page and background runs know of a finished turn.
 * @typedef {{
 *   conversationId: string, turnId?: string | null, cliSessionId?: string | null, userText?: string | null,
 *   assistantContent: string, model: string, runner: string, items: TurnItem[], subagents: object[],
 *   durationMs: number, generatingMs?: number | null, generatedTokens?: number | null,
 *   usage?: Usage | null, cost?: Cost | null, costBasis: string, status?: string, error?: string | null,
 * }} FinishedTurn
 */

/** @template T @param {T | undefined} value */
const orNull = (value) => (value === undefined ? null : value);

/** @param {FinishedTurn} turn */
export function buildAppendTurnRequest(turn) {
  /** @type {Usage} */
  const usage = turn.usage ?? {};
  /** @type {Cost} */
  const cost = turn.cost ?? {};
  /** @type {Record<string, unknown>} */
  const request = {
    conversation_id: turn.conversationId,
    turn_id: orNull(turn.turnId),
    cli_session_id: orNull(turn.cliSessionId),
    // required by the core; a run saved for its open turn alone may have no text
    user_content: turn.userText ?? "",
    assistant_content: turn.assistantContent,
    model: turn.model,
    runner: turn.runner,
    cost_total: orNull(cost.total),
    input_tokens: usage.input_tokens ?? 0,
    output_tokens: usage.output_tokens ?? 0,
    cache_read_tokens: orNull(usage.cache_read_tokens),
    cache_write_tokens: orNull(usage.cache_write_tokens),
    cache_write_5m_tokens: orNull(usage.cache_write_5m_tokens),
    cache_write_1h_tokens: orNull(usage.cache_write_1h_tokens),
    calls: orNull(usage.calls),
    reasoning_tokens: orNull(usage.reasoning_tokens),
    generating_ms: orNull(turn.generatingMs),
    generated_tokens: orNull(turn.generatedTokens),
    cost_basis: turn.costBasis,
    cost_input: orNull(cost.input_cost),
    cost_output: orNull(cost.output_cost),
    cost_cache_read: orNull(cost.cache_read_cost),
    cost_cache_write: orNull(cost.cache_write_cost),
    duration_ms: turn.durationMs,
    items: turn.items,
    subagents: turn.subagents,
    status: turn.status,
    error: orNull(turn.error),
  };
  if (turn.status == null) delete request.status;
  return request;
}
