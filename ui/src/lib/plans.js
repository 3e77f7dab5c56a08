// Plans from the transcript: each ExitPlanMode call with a plan is a revision, calls that name the same
// plan file are revisions of one plan, and all revisions form one sequence to walk.
import { planTitle } from "./plain_text.js";

/**
 * @typedef {{ id: string, text: string, title: string, answered: "approved" | "declined" | null }} Revision
 * @typedef {Revision & { key: string, filePath: string | null, revisions: Revision[] }} Plan
 * @typedef {{ plan: Plan, revision: Revision, planIndex: number, revisionIndex: number }} Entry
 */

/** @param {{ items?: any[] | null }[]} rows @returns {Plan[]} */
export function plansFrom(rows) {
  /** @type {Map<string, Plan>} */
  const plans = new Map();
  for (const row of rows) {
    const items = row.items ?? [];
    for (const item of items) {
      if (item.kind !== "tool_use" || item.name !== "ExitPlanMode" || !item.id) continue;
      const input = item.input ?? {};
      if (typeof input.plan !== "string" || !input.plan.trim()) continue;
      const result = items.find((i) => i.kind === "tool_result" && i.tool_use_id === item.id);
      /** @type {Revision} */
      const revision = {
        id: item.id, text: input.plan.trim(), title: planTitle(input.plan),
        answered: result ? (result.is_error ? "declined" : "approved") : null,
      };
      const filePath = typeof input.planFilePath === "string" && input.planFilePath.trim() ? input.planFilePath.trim() : null;
      const key = filePath ?? `tool_use:${item.id}`;
      const earlier = plans.get(key);
      plans.delete(key);
      plans.set(key, { ...revision, key, filePath, revisions: [...(earlier?.revisions ?? []), revision] });
    }
  }
  return [...plans.values()];
}

/** Every revision of every plan, plan by plan, oldest revision first. @param {Plan[]} plans @returns {Entry[]} */
export const planSequence = (plans) =>
  plans.flatMap((plan, planIndex) => plan.revisions.map((revision, revisionIndex) => ({ plan, revision, planIndex, revisionIndex })));

/** The position text of an entry, empty when the sequence has fewer than two. @param {Entry[]} sequence @param {number} index */
export function planPosition(sequence, index) {
  if (sequence.length < 2) return "";
  const entry = sequence[index];
  const plans = new Set(sequence.map((e) => e.plan)).size;
  const parts = [];
  if (plans > 1) parts.push(`plan ${entry.planIndex + 1} of ${plans}`);
  if (entry.plan.revisions.length > 1) parts.push(`revision ${entry.revisionIndex + 1} of ${entry.plan.revisions.length}`);
  return parts.join(" · ");
}

/** "revised", "replaced" or null for the shown entry. @param {Entry[]} sequence @param {number} index */
export function superseded(sequence, index) {
  const entry = sequence[index];
  if (entry.revisionIndex < entry.plan.revisions.length - 1) return "revised";
  if (entry.planIndex < (sequence.at(-1)?.planIndex ?? 0)) return "replaced";
  return null;
}

/**
 * The shown revision's state label. `approval` is the plan approval's phase when one exists.
 * @param {Entry[]} sequence @param {number} index @param {string | null} approval
 */
export function planState(sequence, index, approval) {
  const isLast = index === sequence.length - 1;
  if (approval === "waiting" && isLast) return { state: "waiting", label: "waiting on you" };
  let answered = sequence[index].revision.answered;
  if (isLast && !answered && approval) {
    if (approval === "running" || approval === "done") answered = "approved";
    else if (approval === "denied") answered = "declined";
  }
  if (answered === "approved") return { state: "approved", label: "you approved it" };
  if (answered === "declined") return { state: "declined", label: "you declined it" };
  const gone = superseded(sequence, index);
  if (gone === "revised") return { state: "revised", label: "revised since" };
  if (gone === "replaced") return { state: "replaced", label: "replaced by a newer plan" };
  return { state: "none", label: "no answer recorded" };
}

/** Walks the sequence with wrap-around. @param {number} length @param {number} index @param {number} step */
export const wrapStep = (length, index, step) => (length === 0 ? 0 : (index + step + length) % length);
