// The one listener of session events: routes each to the chat page (the foreground watcher) or to
// the background-run store, follows background runs to their end and saves them.
import { listen } from "./bridge.js";
import { HARNESS_STREAM_EVENT, appendTurn, attachCliSession, stopHarnessSession } from "./commands.js";
import { backgroundRuns } from "./state/background_runs.svelte.js";
import { SILENT_STOP, finishSubagent, subagentsForSave, updateSubagent } from "./subagents.js";
import { buildAppendTurnRequest } from "./turn_request.js";

/** @typedef {import("./state/background_runs.svelte.js").BackgroundRun} BackgroundRun */
/** @typedef {import("./subagents.js").SessionEvent} SessionEvent */
/**
 * What the chat page registers while it is shown.
 * @typedef {{
 *   watching: string | null | (() => string | null),
 *   onEvent: (event: SessionEvent) => void,
 *   onStored?: (convId: string, summary: unknown) => void,
 *   onError?: (text: string) => void,
 *   onRunningChanged?: () => void,
 * }} ForegroundWatcher
 */

export const SAVE_FAILED = "Quarro could not save that reply, so it may be missing when you come back. ";

/** @type {ForegroundWatcher | null} */
let foreground = null;
/** @type {Promise<() => unknown> | null} */
let registration = null;
/** @type {(() => unknown) | null} */
let stopListening = null;
let clock = () => performance.now();

/** Tests drive the monotonic clock themselves. @param {() => number} now */
export function useClock(now) {
  clock = now;
}

/** @template {ForegroundWatcher} W @param {W} watcher @returns {W} */
export function registerForeground(watcher) {
  foreground = watcher;
  return watcher;
}

/** Clears the foreground watcher, only when it is this one. @param {ForegroundWatcher} watcher */
export function unregisterForeground(watcher) {
  if (foreground === watcher) foreground = null;
}

/** The one registration for the page; a failed one is forgotten, so the next call tries again. */
export function ensureHarnessListener() {
  if (!registration) {
    registration = listen(HARNESS_STREAM_EVENT, ({ payload }) => route(payload));
    registration.then(
      (stop) => (stopListening = stop),
      () => (registration = null),
    );
  }
  return registration;
}

/** @param {string | undefined} id */
function watching(id) {
  if (foreground == null) return false;
  const current = typeof foreground.watching === "function" ? foreground.watching() : foreground.watching;
  return current != null && current === id;
}

/** @param {{ id: string, event: SessionEvent } | null | undefined} payload */
export function route(payload) {
  if (!payload) return;
  const { id, event } = payload;
  if (foreground && watching(id)) return foreground.onEvent(event);
  const run = backgroundRuns.byConv.get(id);
  if (run) return handleBackground(run, event);
}

/**
 * The part of a turn that tool calls move, the chat page's and a background run's alike.
 * @typedef {{
 *   toolsInFlight: number, toolSpanStart: number, toolBusyMs: number,
 *   agentToolNames: Record<string, string>, subagents: import("./subagents.js").SubagentMap,
 * }} ToolTurn
 */

/**
 * A tool call: the span of tool time opens with the first call in flight, and an `Agent` call's id
 * names its sub-agent. Answers the changed fields and the item the turn records.
 * @param {ToolTurn} turn @param {SessionEvent} event @param {() => number} now
 */
export function afterToolUse(turn, event, now) {
  return {
    toolSpanStart: turn.toolsInFlight === 0 ? now() : turn.toolSpanStart,
    toolsInFlight: turn.toolsInFlight + 1,
    agentToolNames: event.id && event.name ? { ...turn.agentToolNames, [event.id]: event.name } : turn.agentToolNames,
    item: { kind: "tool_use", id: event.id, name: event.name, input: event.input },
  };
}

/**
 * A tool result: the span of tool time closes with the last call in flight, and the sub-agent the
 * call ran ends. Answers the changed fields and the item the turn records.
 * @param {ToolTurn} turn @param {SessionEvent} event @param {() => number} now
 */
export function afterToolResult(turn, event, now) {
  const toolsInFlight = Math.max(0, turn.toolsInFlight - 1);
  const closes = turn.toolsInFlight > 0 && toolsInFlight === 0;
  return {
    toolsInFlight,
    toolBusyMs: closes ? turn.toolBusyMs + (now() - turn.toolSpanStart) : turn.toolBusyMs,
    subagents: finishSubagent(turn.subagents, event.tool_use_id, event.is_error === true, event.content),
    item: { kind: "tool_result", tool_use_id: event.tool_use_id, is_error: event.is_error, content: event.content },
  };
}

/**
 * An event of a sub-agent, under the name its role or its call gave it.
 * @param {Pick<ToolTurn, "subagents" | "agentToolNames"> & { roleNames?: Record<string, string> }} turn @param {SessionEvent} event
 */
export function afterSubagentEvent(turn, event) {
  const parent = /** @type {string} */ (event.parent_tool_use_id);
  const name = turn.roleNames?.[parent] ?? turn.agentToolNames?.[parent] ?? "Agent";
  return updateSubagent(turn.subagents, parent, name, event);
}

// A turn is worth saving when the person said something, sent images, or the core opened a row for it.
/** @param {{ userText?: string | null, images?: unknown[], openTurnId?: string | null }} turn */
export const turnWorthSaving = (turn) => Boolean(turn.userText || turn.images?.length || turn.openTurnId);

// An approval's wait is over once a result arrives for a call it covers (or, without a list, any call).
/** @param {import("./state/background_runs.svelte.js").ApprovalRequest} approval @param {string | undefined} toolUseId */
function approvalSettledBy(approval, toolUseId) {
  const actions = approval?.actions;
  if (!Array.isArray(actions) || actions.length === 0) return true;
  return actions.some((action) => action.id === toolUseId);
}

/** @param {BackgroundRun} run @param {SessionEvent} event */
function handleBackground(run, event) {
  if (event.parent_tool_use_id) return backgroundRuns.putRun({ ...run, subagents: afterSubagentEvent(run, event) });
  const r = { ...run };
  switch (event.kind) {
    case "init":
      if (event.model != null) r.model = event.model;
      if (event.slash_commands != null) r.slashCommands = event.slash_commands;
      if (event.session_id != null) {
        r.cliSessionId = event.session_id;
        if (r.openTurnId) attachCliSession(r.openTurnId, event.session_id).catch(() => {});
      }
      break;
    case "text":
      if (!event.text) return;
      r.content += event.text;
      r.items = [...r.items, { kind: "text", text: event.text }];
      break;
    case "tool_use": {
      const { item, ...moved } = afterToolUse(r, event, clock);
      Object.assign(r, moved);
      r.items = [...r.items, item];
      break;
    }
    case "tool_result": {
      const { item, ...moved } = afterToolResult(r, event, clock);
      Object.assign(r, moved);
      r.items = [...r.items, item];
      if (r.approval && approvalSettledBy(r.approval, event.tool_use_id)) r.approval = null;
      break;
    }
    case "approval_needed":
      if (event.request) r.approval = event.request;
      break;
    case "question_asked":
      if (event.question) r.question = event.question;
      break;
    case "question_expired":
      if (r.question && r.question.id === event.id) r.question = null;
      break;
    case "done":
      return finish(run, event, event.is_error ? (event.result ?? "") : null);
    case "error":
      return finish(run, event, event.message || SILENT_STOP);
    default:
      return;
  }
  backgroundRuns.putRun(r);
}

/** @param {BackgroundRun} run @param {string} result */
function savedItems(run, result) {
  if (result === "" || run.content.trim().endsWith(result.trim())) return run.items;
  return [...run.items, { kind: "text", text: result }];
}

// A run that ended: out of the store at once, then saved, then its session stopped when nobody follows it.
/** @param {BackgroundRun} run @param {SessionEvent} event @param {string | null} failure */
async function finish(run, event, failure) {
  backgroundRuns.dropRun(run.convId);
  const result = event.result ?? "";
  const duration = Math.round(clock() - run.startedAt);
  const doneWithError = event.kind === "done" && failure != null;
  const items = doneWithError ? [] : structuredClone(savedItems(run, result));
  const speed = event.speed;
  const generatingMs = speed ? speed.ms : duration - run.toolBusyMs > 0 ? Math.round(duration - run.toolBusyMs) : null;
  if (turnWorthSaving(run)) {
    const priced = failure == null || doneWithError;
    const request = buildAppendTurnRequest({
      conversationId: run.convId,
      turnId: run.openTurnId,
      cliSessionId: run.cliSessionId,
      userText: run.userText,
      assistantContent: doneWithError ? "" : result,
      model: run.model,
      runner: run.runner,
      items,
      subagents: subagentsForSave(run.subagents, items),
      durationMs: duration,
      generatingMs,
      generatedTokens: speed ? speed.tokens : null,
      usage: priced ? event.usage : null,
      cost: priced ? event.cost : null,
      costBasis: (priced && event.cost_basis) || "unrecorded",
      status: failure == null ? undefined : "failed",
      error: failure,
    });
    try {
      const summary = await appendTurn(request);
      try {
        foreground?.onStored?.(run.convId, summary);
      } catch {
        // the page's own trouble; the turn is saved
      }
    } catch (error) {
      foreground?.onError?.(SAVE_FAILED + String(error));
    }
  }
  if (!watching(run.convId)) await stopHarnessSession(run.convId).catch(() => {});
  foreground?.onRunningChanged?.();
}

// Tests start each case from a fresh page.
export function resetForTests() {
  foreground = null;
  stopListening?.();
  stopListening = null;
  registration = null;
  for (const convId of backgroundRuns.byConv.keys()) backgroundRuns.dropRun(convId);
  clock = () => performance.now();
}
