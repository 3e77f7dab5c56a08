// The words of approvals and questions: what each action does, the card's headline, line and foot
// note by phase, the double-check request and verdict, and the records of settled questions.
import { TRUST_WORD } from "./chip_row.js";

/**
 * @typedef {{ id: string, tool: string, detail: string, risk: string, reason?: string, document?: string | null }} Action
 * @typedef {{ id: string, tool: string, detail: string, risk: string, reason?: string, actions?: Action[] | null, remember_scope?: string | null }} ApprovalRequest
 * @typedef {{ state: "running" | "done" | "failed", content?: string }} Progress
 * @typedef {{ verdict: string, note?: string | null, model?: string | null }} Review
 * @typedef {{ question: string, header?: string | null, options?: { label: string, description?: string }[], multi_select?: boolean, allows_other?: boolean }} AskedQuestion
 * @typedef {{ id: string, questions: AskedQuestion[] }} QuestionRequest
 */

/** The actions a request covers; one made of its own fields when it lists none. @param {ApprovalRequest} request @returns {Action[]} */
export function approvalActions(request) {
  const actions = request.actions;
  if (Array.isArray(actions) && actions.length > 0) return actions;
  return [{ id: request.id, tool: request.tool, detail: request.detail, risk: request.risk, reason: request.reason }];
}

/** @param {ApprovalRequest} request */
export const isPlanRequest = (request) => request.tool === "ExitPlanMode" || approvalActions(request).some((a) => a.tool === "ExitPlanMode");

/** @type {Record<string, string>} */
const VERBS = {
  Read: "Reads", Write: "Creates", Edit: "Edits", MultiEdit: "Edits", NotebookEdit: "Edits", Bash: "Runs", Grep: "Searches",
  Glob: "Searches", WebFetch: "Fetches", WebSearch: "Searches", Agent: "Sends", ExitPlanMode: "Starts",
};

/** @param {Action} action */
export const actionVerb = (action) => (action.risk === "destructive" ? "Deletes" : Object.hasOwn(VERBS, action.tool) ? VERBS[action.tool] : "Uses");

/** @param {Action} action */
export function actionPhrase(action) {
  if (actionVerb(action) !== "Uses") return action.detail || action.tool;
  return `${action.tool} ${action.detail ?? ""}`.trim();
}

/** The result of a finished action, or empty. @param {Action} action @param {Progress | undefined} progress */
export function actionResult(action, progress) {
  if (progress?.state !== "done") return "";
  const content = progress.content ?? "";
  const wrote = /^Wrote (\d+) line/.exec(content);
  if (wrote) return `${wrote[1]} line${wrote[1] === "1" ? "" : "s"}`;
  const replaced = /^Replaced (\d+) occurrence/.exec(content);
  if (replaced) return `${replaced[1]} edit${replaced[1] === "1" ? "" : "s"}`;
  if (action.tool === "Bash") return "exit 0";
  if (action.risk === "destructive") return "deleted";
  return "";
}

/** @type {Record<string, string>} */
const RISK_DOES = {
  Read: "reads files", Write: "changes files", Network: "reaches the network", Execute: "runs a program", Destructive: "deletes something",
};
/** @type {Record<string, string>} */
const TRUST_ASKS = { Guarded: "only reads files without asking", Trusted: "still asks before deleting anything" };
// The guard names a level as "Guarded"; the page names it as the trust chip beside the message box does.
/** @type {Record<string, string>} */
const CHIP_WORD = { Trusted: TRUST_WORD.trusted, Guarded: TRUST_WORD.guarded, Locked: TRUST_WORD.locked };

/** The guard's reason for asking, in the person's words where it is one of the usual ones. @param {string | null | undefined} reason */
export function reasonWords(reason) {
  const text = reason ?? "";
  const level = /^(\w+) risk exceeds this session's (\w+) setting$/.exec(text);
  if (level && Object.hasOwn(RISK_DOES, level[1])) {
    const setting = Object.hasOwn(CHIP_WORD, level[2]) ? `“${CHIP_WORD[level[2]]}”` : level[2];
    const asks = Object.hasOwn(TRUST_ASKS, level[2]) ? `, which ${TRUST_ASKS[level[2]]}` : "";
    return `It ${RISK_DOES[level[1]]}, and this folder is set to ${setting}${asks}.`;
  }
  return text;
}

const PREVIEW_LINES = 8;
const PREVIEW_LINE_CHARS = 200;

// Agent programs that name their tools in lower case (OpenCode) ask for the same four previews.
/** @type {Record<string, string>} */
const PREVIEW_TOOL = { write: "Write", edit: "Edit", multiedit: "MultiEdit", bash: "Bash", webfetch: "WebFetch" };

/**
 * What a call will do, shown before it is allowed: the first lines a Write puts in the file, an
 * Edit's lines out and in, a command line, or an address; null when the call's input says nothing
 * more than its one-line description. Inputs are read with snake_case or camelCase keys.
 * @param {Action} action @param {unknown} rawInput the call's input, when the turn has it
 * @param {string | null} [callName] the call's own tool name, when the turn has it
 * @returns {{ kind: "content" | "diff" | "command" | "address", lines: { text: string, mark?: "+" | "−" }[], more: number } | null}
 */
export function actionPreview(action, rawInput, callName = null) {
  if (!rawInput || typeof rawInput !== "object" || Array.isArray(rawInput)) return null;
  const input = /** @type {Record<string, unknown>} */ (rawInput);
  /** @param {unknown} from @param {string} snake @param {string} camel @returns {string | null} */
  const field = (from, snake, camel) => {
    if (!from || typeof from !== "object") return null;
    const record = /** @type {Record<string, unknown>} */ (from);
    const value = record[snake] ?? record[camel];
    return typeof value === "string" ? value : null;
  };
  const str = (/** @type {string} */ key) => field(input, key, key);
  /** @param {{ text: string, mark?: "+" | "−" }[]} all */
  const bounded = (all) => ({
    lines: all.slice(0, PREVIEW_LINES).map((l) => ({ ...l, text: l.text.length > PREVIEW_LINE_CHARS ? `${l.text.slice(0, PREVIEW_LINE_CHARS)}…` : l.text })),
    more: Math.max(0, all.length - PREVIEW_LINES),
  });
  const split = (/** @type {string} */ text) => text.replace(/\n$/, "").split("\n");
  const name = callName || action.tool;
  switch (Object.hasOwn(PREVIEW_TOOL, name) ? PREVIEW_TOOL[name] : name) {
    case "Write": {
      const content = str("content");
      return content == null ? null : { kind: "content", ...bounded(split(content).map((text) => ({ text }))) };
    }
    case "Edit":
    case "MultiEdit": {
      const edits = Array.isArray(input.edits) ? input.edits : [input];
      /** @type {{ text: string, mark?: "+" | "−" }[]} */
      const lines = [];
      for (const edit of edits) {
        const out = field(edit, "old_string", "oldString");
        const into = field(edit, "new_string", "newString");
        if (out) lines.push(...split(out).map((text) => ({ text, mark: /** @type {"−"} */ ("−") })));
        if (into) lines.push(...split(into).map((text) => ({ text, mark: /** @type {"+"} */ ("+") })));
      }
      return lines.length === 0 ? null : { kind: "diff", ...bounded(lines) };
    }
    case "Bash": {
      const command = str("command");
      return command == null || !command.trim() ? null : { kind: "command", ...bounded(split(command.trim()).map((text) => ({ text }))) };
    }
    case "WebFetch": {
      const url = str("url");
      return url == null ? null : { kind: "address", ...bounded([{ text: url }]) };
    }
    default:
      return null;
  }
}

/** The call `id` among a turn's items. @param {{ kind: string, id?: string, name?: string, input?: unknown }[]} items @param {string} id */
export const callOf = (items, id) => items.find((item) => item.kind === "tool_use" && item.id === id);

/** The calls of an approval the person denied (none while it waits or after it was allowed). @param {{ request: ApprovalRequest, phase: string } | null | undefined} gate */
export const refusedCalls = (gate) => new Set(gate?.phase === "denied" ? approvalActions(gate.request).map((a) => a.id) : []);

/** @type {Record<string, string>} */
export const STATE_WORD = { waiting: "waiting on you", running: "running", done: "finished", denied: "not started", stopped: "stopped" };

/**
 * The card's headline, line under it and foot note for a phase.
 * @param {{
 *   phase: string, request: ApprovalRequest, folder?: string | null, progress: Record<string, Progress>,
 *   changedFiles?: number | null, stopCause?: string, errorMessage?: string | null,
 * }} card
 * @returns {{ headline: string, line: string, foot: string }}
 */
export function approvalWords({ phase, request, folder, progress, changedFiles, stopCause, errorMessage }) {
  const actions = approvalActions(request);
  const n = actions.length;
  const plan = isPlanRequest(request);
  const finished = actions.filter((a) => progress[a.id]?.state === "done").length;
  const changed = changedFiles ?? 0;
  switch (phase) {
    case "running":
      return { headline: n > 1 ? `Running ${n} actions.` : "Running.", line: "", foot: "Stopping keeps whatever has already finished." };
    case "done": {
      const files = changed > 0 ? ` · ${changed} file${changed === 1 ? "" : "s"} changed` : "";
      const deletes = actions.some((a) => a.risk === "destructive");
      return {
        headline: (n > 1 ? `All ${n} finished` : "Finished") + files,
        line: "",
        foot: changed > 0 ? (deletes ? "The writes are in Changes. The delete is not." : "What changed is in Changes.") : "",
      };
    }
    case "denied":
      return {
        headline: "Denied. Nothing ran.",
        line: "",
        foot: plan ? "Still in plan mode. Tell it what to change." : "quarro is carrying on without it.",
      };
    case "stopped": {
      const word = stopCause === "error" ? "Error" : "Stopped";
      return {
        headline: finished > 0 ? `${word}. ${finished} of ${n} finished.` : `${word} before anything ran.`,
        line: stopCause === "error" ? (errorMessage ?? "") : "The turn ended without saying why.",
        foot: finished > 0 ? "Undo the writes in Changes." : "",
      };
    }
    default:
      return {
        headline: n > 1 ? `quarro needs your approval for ${n} actions${folder ? ` in ${folder}` : ""}` : `${actionVerb(actions[0])} ${actionPhrase(actions[0])}`,
        line: n > 1 ? `One answer covers all ${n}. They run in this order.` : reasonWords(request.reason),
        foot: plan ? "Allowing this ends plan mode and starts the work." : "Nothing has run yet.",
      };
  }
}

/** @type {Record<string, string>} */
const RISK_NAME = { read: "Read", write: "Write", network: "Network", execute: "Execute", destructive: "Destructive" };

/** Whether a second model is asked to look first. @param {ApprovalRequest} request */
export function wantsReview(request) {
  const actions = approvalActions(request);
  return actions.length > 1 || actions.some((a) => a.tool === "ExitPlanMode" || (a.document ?? "") !== "");
}

/** The steps `review_plan` reads, risks under their `Risk` names. @param {ApprovalRequest} request */
export const reviewSteps = (request) =>
  approvalActions(request).map((a) => ({
    tool: a.tool, detail: a.detail, risk: Object.hasOwn(RISK_NAME, a.risk) ? RISK_NAME[a.risk] : a.risk, reason: a.reason ?? "", document: a.document ?? null,
  }));

/** @param {string} verdict */
export const verdictText = (verdict) => (verdict === "safe" ? "safe to approve" : verdict === "careful" ? "worth a closer look" : "couldn't tell");

/** When a parked question was asked, in words. @param {string | null | undefined} askedAt @param {number} now epoch ms */
export function askedWhen(askedAt, now) {
  const then = Date.parse(askedAt ?? "");
  if (Number.isNaN(then)) return "earlier";
  const minutes = Math.max(0, Math.round((now - then) / 60000));
  if (minutes < 1) return "a moment ago";
  if (minutes < 60) return `${minutes} minute${minutes === 1 ? "" : "s"} ago`;
  const hours = Math.round(minutes / 60);
  return `${hours} hour${hours === 1 ? "" : "s"} ago`;
}

/**
 * A stored pending question as the request the pane shows, or null when it is unreadable.
 * @param {{ request_id?: string, questions?: string, asked_at?: string } | null | undefined} pending
 * @returns {QuestionRequest | null}
 */
export function parkedRequest(pending) {
  if (!pending || typeof pending.questions !== "string") return null;
  let parsed;
  try {
    parsed = JSON.parse(pending.questions);
  } catch {
    return null;
  }
  const list = Array.isArray(parsed) ? parsed : parsed?.questions;
  if (!Array.isArray(list) || list.length === 0) return null;
  return { id: pending.request_id ?? "", questions: list };
}

export const QUESTION_NOTES = Object.freeze({
  expired: "This turn ended before you answered. Nothing was decided for you.",
  timedOut: "That question timed out before your answer reached it — your answers are in the message box.",
  undelivered: "quarro could not deliver your answer — it is in the message box.",
  /** @param {string} when */
  parked: (when) =>
    `quarro asked this ${when} and closed before you answered. Nothing was decided for you — put your answers in the message box and send them.`,
});

/**
 * The record of a question that no longer waits: its state word, headline and foot note.
 * @param {QuestionRequest} request @param {string} phase @param {string | null} settledNote
 */
export function questionRecordWords(request, phase, settledNote) {
  const n = request.questions.length;
  const word = phase === "answered" ? "answered" : phase === "declined" ? "not answered" : "no answer";
  const headline =
    n > 1
      ? phase === "answered"
        ? `You answered all ${n}.`
        : phase === "declined"
          ? "You asked to talk it through instead."
          : `The turn ended before these ${n} were answered.`
      : (request.questions[0]?.question ?? "");
  const foot =
    settledNote ||
    (phase === "answered"
      ? "Your answer went back to the model."
      : phase === "declined"
        ? "quarro told the model you would rather talk it through."
        : "The turn ended first, so nothing here was decided for you.");
  return { word, headline, foot };
}
