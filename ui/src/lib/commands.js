// One wrapper per core command: the command's name and its argument keys, nothing else.
// Wrappers never catch; a failure rejects with the core's error text unchanged.
import { invoke } from "./bridge.js";

export const HARNESS_STREAM_EVENT = "harness-stream-event";

/**
 * A wrapper that sends its parameters, in order, under `keys`; resolves with the command's JSON result.
 * @param {string} name
 * @param {...string} keys
 * @returns {(...values: any[]) => Promise<any>}
 */
function command(name, ...keys) {
  return (...values) => invoke(name, Object.fromEntries(keys.map((key, i) => [key, values[i]])));
}

/** @template T @param {T | undefined} value */
const orNull = (value) => (value === undefined ? null : value);

// Shell
export const ping = command("ping", "value");
export const openExternal = command("open_external", "url");

// Conversations
export const createConversation = command("create_conversation", "request");
export const listConversations = command("list_conversations");
export const getConversation = command("get_conversation", "conversationId");
/** The latest messages before the message `before` (the latest of all for null), at most `limit`. */
export const getConversationPage = command("get_conversation_page", "conversationId", "before", "limit");
export const renameConversation = command("rename_conversation", "conversationId", "title");
export const deleteConversation = command("delete_conversation", "conversationId");
/** @param {string} conversationId @param {string} workspace @returns {Promise<void>} */
export async function setConversationWorkspace(conversationId, workspace) {
  await invoke("set_conversation_workspace", { conversationId, workspace });
}

// Turns
/** @param {string} conversationId @param {string} userContent @param {string} model @param {string} runner @param {string[]} [attachmentIds] */
export const beginTurn = (conversationId, userContent, model, runner, attachmentIds = []) =>
  invoke("begin_turn", { conversationId, userContent, model, runner, attachmentIds });
export const appendTurn = command("append_turn", "request");
export const attachCliSession = command("attach_cli_session", "turnId", "sessionId");
export const runningTurns = command("running_turns");

// Attachments
export const stageAttachmentPath = command("stage_attachment_path", "path");
export const stageAttachmentBytes = command("stage_attachment_bytes", "name", "data");
export const discardAttachment = command("discard_attachment", "id");
export const conversationAttachments = command("conversation_attachments", "conversationId");

// Models, providers and plans
export const getAvailableModels = command("get_available_models");
export const getProviders = command("get_providers");
export const listEndpoints = command("list_endpoints");
export const verifiedRateCoverage = command("verified_rate_coverage");
export const getMachine = command("get_machine");
export const discoverModels = command("discover_models");
export const setProviderApiKey = command("set_provider_api_key", "provider", "apiKey");
export const forgetProviderApiKey = command("forget_provider_api_key", "provider");
export const saveEndpoint = command("save_endpoint", "input");
export const deleteEndpoint = command("delete_endpoint", "id");
export const testEndpoint = command("test_endpoint", "input");
export const listPlans = command("list_plans");
/** @param {string} runner @param {string} label @param {number} monthlyPrice @param {string} [currency] */
export const setPlan = (runner, label, monthlyPrice, currency = "USD") =>
  invoke("set_plan", { runner, label, monthlyPrice, currency });
export const removePlan = command("remove_plan", "id");

// Approvals, questions, the watcher and folder trust
export const getPendingQuestion = command("pending_question", "conversationId");
export const getWatcher = command("get_watcher");
export const setWatcher = command("set_watcher", "enabled", "model", "minRisk");
/** @param {string} workspace @param {unknown[]} steps @param {string | null} [inUse] */
export const reviewPlan = (workspace, steps, inUse) => invoke("review_plan", { workspace, steps, inUse: orNull(inUse) });
export const answerApproval = command("answer_approval", "requestId", "answer");
export const answerQuestion = command("answer_question", "requestId", "answer");
export const getWorkspaceTrust = command("get_workspace_trust", "workspace");
export const setWorkspaceTrust = command("set_workspace_trust", "workspace", "trust");

// Skills, folding, runner modes and sessions
/** @param {string | null} [workspace] */
export const listSkills = (workspace) => invoke("list_skills", { workspace: orNull(workspace) });
export const expandSkillCommand = command("expand_skill_command", "workspace", "name");
export const setSkillEnabled = command("set_skill_enabled", "name", "enabled");
/** @param {string} path @param {string | null} [workspace] */
export const previewSkill = (path, workspace) => invoke("preview_skill", { path, workspace: orNull(workspace) });
/** @param {string} path @param {string} digest @param {string | null} [workspace] */
export const approveSkill = (path, digest, workspace) =>
  invoke("approve_skill", { path, digest, workspace: orNull(workspace) });
export const revokeSkill = command("revoke_skill", "path");
export const getFoldModel = command("get_fold_model");
export const setFoldModel = command("set_fold_model", "model");
export const getRunnerMode = command("get_runner_mode", "workspace", "runner");
export const setRunnerMode = command("set_runner_mode", "workspace", "runner", "mode");
export const startHarnessSession = command(
  "start_harness_session",
  "conversationId",
  "workspace",
  "model",
  "systemPrompt",
  "runtime",
);
/** @param {string} conversationId @param {string} text @param {string | null} [messageId] */
export const sendHarnessMessage = (conversationId, text, messageId = null) =>
  invoke("send_harness_message", { conversationId, text, messageId });
export const stopHarnessSession = command("stop_harness_session", "conversationId");

// Outside runners
export const listCodexModels = command("list_codex_models");
export const startLocalRunner = command("start_local_runner", "id");
export const startableRunners = command("startable_runners");
export const listCodexCommands = command("list_codex_commands");
/** The model ids OpenCode can serve; an empty list on any failure. @returns {Promise<string[]>} */
export async function openCodeServableModels() {
  try {
    return await invoke("opencode_servable_models", {});
  } catch {
    return [];
  }
}
export const detectRunners = command("detect_runners");
export const claudeAuthStatus = command("claude_auth_status");
export const claudeAuthLogin = command("claude_auth_login");

// Changes and folder history
export const undoChange = command("undo_change", "path");
export const getFolderHistory = command("get_folder_history");
export const setFolderHistory = command("set_folder_history", "enabled");
export const listChanges = command("list_changes", "workspace");
export const changeDiff = command("change_diff", "path");
export const peekFile = command("peek_file", "conversationId", "path");

// Your data, encryption and restore
export const dataFolderInfo = command("data_folder_info");
export const revealDataDir = command("reveal_data_dir");
export const exportWouldLandInWorkspace = command("export_would_land_in_workspace", "path");
export const exportDataSnapshot = command("export_data_snapshot", "path");
export const exportDataJsonl = command("export_data_jsonl", "path");
export const encryptionState = command("encryption_state");
export const prepareEncryption = command("prepare_encryption", "backupPath");
export const encryptMyHistory = command("encrypt_my_history", "backupPath");
export const decryptMyHistory = command("decrypt_my_history");
export const inspectRestoreFile = command("inspect_restore_file", "path", "key");
export const restoreMyHistory = command("restore_my_history", "path", "key");

// The recovery window
export const lockReason = command("lock_reason");
export const lockedDataDir = command("locked_data_dir");
export const tryRecoveryKey = command("try_recovery_key", "key");
export const startFresh = command("start_fresh");
