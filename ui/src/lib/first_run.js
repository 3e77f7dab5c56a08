// The first-run screen's reading of the machine: its state, status line and the plan door's words.
import { THIS_COMPUTER, YOUR_COMPUTER } from "./wording.js";

/**
 * @typedef {{ id: string, label: string, installed: boolean, path?: string | null }} DetectedRunner
 * @typedef {{ checked: boolean, logged_in: boolean, email?: string | null }} ClaudeStatus
 */

/** The biggest model this much memory runs, in GB. @param {number} bytes */
export const modelSizeFor = (bytes) => Math.max(1, Math.floor((bytes / 1073741824) * 0.55));

/** @param {{ configured?: boolean, model_count?: number }[]} providers @param {{ size_bytes?: number | null }[]} models */
export function firstRunState(providers, models) {
  if (providers.some((p) => p.configured && (p.model_count ?? 0) > 0)) return "ready";
  if (models.some((m) => m.size_bytes != null)) return "local";
  return "none";
}

/** @param {DetectedRunner[]} installed */
const joined = (installed) => installed.map((r) => r.label).join(" and ");

/** @param {string} state @param {{ size_bytes?: number | null }[]} models @param {DetectedRunner[]} installed */
export function firstRunStatus(state, models, installed) {
  const local = models.filter((m) => m.size_bytes != null).length;
  if (state === "ready")
    return `${models.length} model${models.length === 1 ? "" : "s"} ready${local > 0 ? ` · ${local} run free on ${YOUR_COMPUTER}` : ""}.`;
  if (state === "local")
    return `${local} model${local === 1 ? "" : "s"} on ${THIS_COMPUTER}, ready to go. They cost nothing to run, and nothing you send them leaves the machine.`;
  if (installed.length > 0)
    return `${joined(installed)} ${installed.length > 1 ? "are" : "is"} already on ${THIS_COMPUTER} — if you are signed in, that is your way in and it costs nothing extra. The other two below are still open to you.`;
  return "Nothing can answer yet — quarro knows where to find models, it just has no way in to any of them. Pick one of the three below and you are running in a couple of minutes.";
}

/** The plan door's text. @param {DetectedRunner[]} installed @param {ClaudeStatus | null} status */
export function planDoorText(installed, status) {
  const tail = "Your code goes to their server, and it edits files with its own tools — so Changes and undo stay on quarro’s own runner.";
  if (installed.length === 0)
    return `No extra cost — the plan does the work. Install the Claude Code or Codex CLI and sign in, and quarro drives it for you. ${tail}`;
  const claudeFirst = installed[0].id === "claude-code";
  let signIn = "If you are signed in, pick it below and quarro drives it for you.";
  if (claudeFirst && status?.checked)
    signIn = status.logged_in
      ? `Claude Code is signed in${status.email ? ` as ${status.email}` : ""} — pick it below and quarro drives it for you.`
      : "Claude Code isn’t signed in yet — sign in below, no terminal needed.";
  return `${joined(installed)} ${installed.length > 1 ? "are" : "is"} already installed — nothing to download. ${signIn} ${tail}`;
}
