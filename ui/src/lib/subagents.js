// Sub-agent sessions (one per Agent tool call): their updates from session events, their end,
// what is saved with a turn, their rebuild from stored messages, and their seats in the agents pane.
import { basisNote, modelPriceText, turnCostText } from "./format.js";
import { isLocalModel, modelLabel } from "./runners.js";

/**
 * One entry of a turn's item list: text, a tool call, or a tool call's result.
 * @typedef {{
 *   kind: string, text?: string, id?: string, name?: string, input?: unknown,
 *   tool_use_id?: string, is_error?: boolean, content?: unknown,
 * }} TurnItem
 * @typedef {Record<string, number | null | undefined>} Usage
 * @typedef {{ total?: number | null, [part: string]: number | null | undefined }} Cost
 * @typedef {{ tokens: number, ms: number, ttft_ms?: number }} Speed
 * @typedef {import("./state/background_runs.svelte.js").ApprovalRequest} ApprovalRequest
 * @typedef {import("./state/background_runs.svelte.js").QuestionRequest} QuestionRequest
 * One step a session reports, tagged by `kind`; only the fields the front end reads.
 * @typedef {{
 *   kind: string, text?: string, id?: string, name?: string, input?: unknown,
 *   tool_use_id?: string, is_error?: boolean, content?: any, result?: string | null, message?: string | null,
 *   model?: string | null, usage?: Usage | null, cost?: Cost | null, cost_basis?: string | null, fold?: unknown,
 *   speed?: Speed | null, parent_tool_use_id?: string | null, session_id?: string | null,
 *   slash_commands?: string[] | null, request?: ApprovalRequest | null, question?: QuestionRequest | null,
 * }} SessionEvent
 * @typedef {{
 *   agentToolUseId: string, name: string, content: string, streamBuffer: string, items: TurnItem[],
 *   toolUseIds: string[], expandedToolIds: Set<string>, streaming: boolean, status: "running" | "done" | "failed",
 *   error: string | null, model: string | null, usage: Usage | null, cost: Cost | null,
 *   cost_basis: string | null, fold: unknown,
 * }} SubagentSession
 * @typedef {Map<string, SubagentSession>} SubagentMap
 */

export const SILENT_STOP = "The agent stopped without saying why.";

/** @template T @param {T} value */
const copy = (value) => (value === undefined ? undefined : structuredClone(value));
/** @param {string} text @param {string} tail */
const endsWithTrimmed = (text, tail) => text.trim().endsWith(tail.trim());

/** @param {string} id @param {string} name @param {string | null} [model] @returns {SubagentSession} */
export function newSubagent(id, name, model = null) {
  return {
    agentToolUseId: id,
    name,
    content: "",
    streamBuffer: "",
    items: [],
    toolUseIds: [],
    expandedToolIds: new Set(),
    streaming: true,
    status: "running",
    error: null,
    model,
    usage: null,
    cost: null,
    cost_basis: "unrecorded",
    fold: null,
  };
}

/** @param {SessionEvent} e @returns {TurnItem} */
const toolUseItem = (e) => ({ kind: "tool_use", id: e.id, name: e.name, input: e.input });
/** @param {SessionEvent} e @returns {TurnItem} */
const toolResultItem = (e) => ({ kind: "tool_result", tool_use_id: e.tool_use_id, is_error: e.is_error, content: e.content });

/**
 * A copy of the map with that sub-agent's session moved on by the event; kinds that say nothing
 * about a session return the map itself, so no session is made for them.
 * @param {SubagentMap} map @param {string} id @param {string} name @param {SessionEvent} event
 */
export function updateSubagent(map, id, name, event) {
  const before = map.get(id);
  const s = before ? { ...before } : newSubagent(id, name, event.model ?? null);
  switch (event.kind) {
    case "text":
      s.content += event.text ?? "";
      s.streamBuffer = "";
      break;
    case "delta":
      s.streamBuffer += event.text ?? "";
      break;
    case "tool_use":
      if (event.id) s.toolUseIds = [...s.toolUseIds, event.id];
      s.items = [...s.items, toolUseItem(event)];
      break;
    case "tool_result":
      s.items = [...s.items, toolResultItem(event)];
      break;
    case "done": {
      const result = event.result ?? "";
      if (result !== "" && !endsWithTrimmed(s.content, result)) s.content += `\n\n${result}`;
      s.streamBuffer = "";
      s.streaming = false;
      if (event.usage != null) s.usage = event.usage;
      if (event.cost != null) s.cost = event.cost;
      if (event.cost_basis != null) s.cost_basis = event.cost_basis;
      if (event.fold != null) s.fold = event.fold;
      break;
    }
    case "error":
      s.status = "failed";
      s.error = event.message || SILENT_STOP;
      s.streaming = false;
      break;
    case "init":
      if (event.model != null) s.model = event.model;
      break;
    default:
      return map;
  }
  const next = new Map(map);
  next.set(id, s);
  return next;
}

/**
 * A copy of the map with the sub-agent of that tool call done or failed; any other call leaves the map.
 * @param {SubagentMap} map @param {string | null | undefined} toolCallId @param {boolean} isError @param {string | null | undefined} content
 */
export function finishSubagent(map, toolCallId, isError, content) {
  if (!toolCallId || !map.has(toolCallId)) return map;
  const s = /** @type {SubagentSession} */ (map.get(toolCallId));
  const failed = Boolean(isError) || s.status === "failed";
  const next = new Map(map);
  next.set(toolCallId, {
    ...s,
    status: failed ? "failed" : "done",
    streaming: false,
    error: failed ? s.error || content || SILENT_STOP : null,
  });
  return next;
}

/** The transcripts saved with a turn: only those whose Agent call is among its items. @param {SubagentMap} map @param {TurnItem[]} items */
export function subagentsForSave(map, items) {
  const called = new Set(items.filter((item) => item.kind === "tool_use" && item.id).map((item) => item.id));
  const saved = [];
  for (const [id, s] of map) {
    if (!called.has(id)) continue;
    const failed = s.status === "failed";
    saved.push({
      agent_tool_use_id: id,
      name: s.name,
      content: s.content,
      items: copy(s.items),
      model: s.model,
      usage: s.usage,
      cost: s.cost,
      cost_basis: s.cost_basis,
      fold: s.fold,
      status: failed ? "failed" : null,
      error: failed ? s.error : null,
    });
  }
  return saved;
}

/**
 * Sessions and names rebuilt from stored messages; a later entry of the same call replaces an earlier one.
 * @param {{ subagents?: any[] | null }[]} messages
 */
export function rebuildSubagents(messages) {
  /** @type {SubagentMap} */
  const sessions = new Map();
  /** @type {Record<string, string>} */
  const names = {};
  for (const message of messages) {
    for (const entry of message.subagents ?? []) {
      /** @type {TurnItem[]} */
      const items = entry.items ?? [];
      const failed = entry.status === "failed";
      sessions.set(entry.agent_tool_use_id, {
        agentToolUseId: entry.agent_tool_use_id,
        name: entry.name,
        content: entry.content,
        streamBuffer: "",
        items,
        toolUseIds: items.filter((item) => item.kind === "tool_use" && item.id).map((item) => /** @type {string} */ (item.id)),
        expandedToolIds: new Set(),
        streaming: false,
        status: failed ? "failed" : "done",
        error: failed ? (entry.error ?? null) : null,
        model: entry.model ?? null,
        usage: entry.usage ?? null,
        cost: entry.cost ?? null,
        cost_basis: entry.cost_basis ?? null,
        fold: entry.fold ?? null,
      });
      names[entry.agent_tool_use_id] = entry.name;
    }
  }
  return { sessions, names };
}

/**
 * A sub-agent as the agents pane lists it, with the assistant turn that sent it.
 * @typedef {{
 *   agentToolUseId: string, name: string, status: string, model: string | null, cost: Cost | null,
 *   cost_basis: string | null, fold: unknown, turn: number | null, at: string | null,
 * }} Seat
 */

/**
 * Every session as a seat, newest first; turns are the assistant rows numbered from 1.
 * @param {{ role: string, created_at?: string | null, items?: TurnItem[] | null }[]} rows @param {SubagentMap} sessions
 * @returns {Seat[]}
 */
export function seatsFrom(rows, sessions) {
  /** @type {Map<string, { turn: number, at: string | null }>} */
  const sentBy = new Map();
  let turn = 0;
  for (const row of rows) {
    if (row.role !== "assistant") continue;
    turn += 1;
    for (const item of row.items ?? []) if (item.kind === "tool_use" && item.id) sentBy.set(item.id, { turn, at: row.created_at ?? null });
  }
  return [...sessions.values()]
    .map((s) => {
      const sent = sentBy.get(s.agentToolUseId);
      return {
        agentToolUseId: s.agentToolUseId, name: s.name, status: s.status, model: s.model, cost: s.cost,
        cost_basis: s.cost_basis, fold: s.fold, turn: sent?.turn ?? null, at: sent?.at ?? null,
      };
    })
    .reverse();
}

/** @param {{ status?: string | null, streaming?: boolean }} s */
export const seatRunning = (s) => s.status === "running" || (s.status == null && Boolean(s.streaming));

/** "this turn", or "turn {k}" and the time it was sent. @param {Seat} seat */
export function seatSent(seat) {
  if (seat.turn == null) return "this turn";
  const at = seat.at ? new Date(seat.at) : null;
  const time = at && !Number.isNaN(at.getTime()) ? at.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" }) : null;
  return time ? `turn ${seat.turn} · ${time}` : `turn ${seat.turn}`;
}

/**
 * What a sub-agent's model is and what it spent: the model's price while it runs, else its cost.
 * @param {{ model: string | null, status?: string | null, streaming?: boolean, cost?: Cost | null, cost_basis?: string | null }} s
 * @param {import("./runners.js").ModelRow[]} models @param {import("./runners.js").EndpointRow[]} endpoints
 */
export function seatSpend(s, models, endpoints) {
  const row = models.find((m) => m.id === s.model) ?? null;
  const local = isLocalModel(row, endpoints);
  const running = seatRunning(s);
  const text = running
    ? row ? modelPriceText(row, endpoints) : "—"
    : turnCostText({ cost_total: s.cost?.total ?? null, cost_basis: s.cost_basis });
  return {
    model: modelLabel(row ?? { id: s.model }, ""),
    text,
    note: s.cost_basis ? basisNote(s.cost_basis) : null,
    local,
    free: (running && local) || (!running && s.cost_basis === "own_hardware"),
  };
}

/** @param {any} fold */
export const foldSpend = (fold) => turnCostText({ cost_total: fold?.cost?.total ?? null, cost_basis: fold?.cost_basis ?? null });
