import { beforeEach, describe, expect, it } from "vitest";
import * as commands from "../../src/lib/commands.js";
import { installMockBridge } from "../mock_bridge.js";

let bridge;
beforeEach(() => {
  bridge = installMockBridge(window, {});
});

// wrapper, parameters, command name, arguments sent
const cases = [
  ["ping", ["hello"], "ping", { value: "hello" }],
  ["openExternal", ["https://x"], "open_external", { url: "https://x" }],
  ["createConversation", [{ model: "m" }], "create_conversation", { request: { model: "m" } }],
  ["listConversations", [], "list_conversations", {}],
  ["getConversation", ["c"], "get_conversation", { conversationId: "c" }],
  ["getConversationPage", ["c", "m1", 40], "get_conversation_page", { conversationId: "c", before: "m1", limit: 40 }],
  ["renameConversation", ["c", "t"], "rename_conversation", { conversationId: "c", title: "t" }],
  ["deleteConversation", ["c"], "delete_conversation", { conversationId: "c" }],
  ["setConversationWorkspace", ["c", "/w"], "set_conversation_workspace", { conversationId: "c", workspace: "/w" }],
  ["beginTurn", ["c", "hi", "m", "native"], "begin_turn", { conversationId: "c", userContent: "hi", model: "m", runner: "native", attachmentIds: [] }],
  ["beginTurn", ["c", "hi", "m", "codex", ["a"]], "begin_turn", { conversationId: "c", userContent: "hi", model: "m", runner: "codex", attachmentIds: ["a"] }],
  ["appendTurn", [{ x: 1 }], "append_turn", { request: { x: 1 } }],
  ["attachCliSession", ["t", "s"], "attach_cli_session", { turnId: "t", sessionId: "s" }],
  ["runningTurns", [], "running_turns", {}],
  ["stageAttachmentPath", ["/p.png"], "stage_attachment_path", { path: "/p.png" }],
  ["stageAttachmentBytes", [null, "AAA="], "stage_attachment_bytes", { name: null, data: "AAA=" }],
  ["discardAttachment", ["a"], "discard_attachment", { id: "a" }],
  ["conversationAttachments", ["c"], "conversation_attachments", { conversationId: "c" }],
  ["getAvailableModels", [], "get_available_models", {}],
  ["getProviders", [], "get_providers", {}],
  ["listEndpoints", [], "list_endpoints", {}],
  ["verifiedRateCoverage", [], "verified_rate_coverage", {}],
  ["getMachine", [], "get_machine", {}],
  ["discoverModels", [], "discover_models", {}],
  ["setProviderApiKey", ["openai", "sk"], "set_provider_api_key", { provider: "openai", apiKey: "sk" }],
  ["forgetProviderApiKey", ["openai"], "forget_provider_api_key", { provider: "openai" }],
  ["saveEndpoint", [{ label: "x" }], "save_endpoint", { input: { label: "x" } }],
  ["deleteEndpoint", ["e"], "delete_endpoint", { id: "e" }],
  ["testEndpoint", [{ label: "x" }], "test_endpoint", { input: { label: "x" } }],
  ["listPlans", [], "list_plans", {}],
  ["setPlan", ["codex", "Plus", 20], "set_plan", { runner: "codex", label: "Plus", monthlyPrice: 20, currency: "USD" }],
  ["setPlan", ["codex", "Plus", 20, "EUR"], "set_plan", { runner: "codex", label: "Plus", monthlyPrice: 20, currency: "EUR" }],
  ["removePlan", ["p"], "remove_plan", { id: "p" }],
  ["getPendingQuestion", ["c"], "pending_question", { conversationId: "c" }],
  ["getWatcher", [], "get_watcher", {}],
  ["setWatcher", [true, "m", "Write"], "set_watcher", { enabled: true, model: "m", minRisk: "Write" }],
  ["reviewPlan", ["/w", []], "review_plan", { workspace: "/w", steps: [], inUse: null }],
  ["reviewPlan", ["/w", [], "m"], "review_plan", { workspace: "/w", steps: [], inUse: "m" }],
  ["answerApproval", ["r", "allow"], "answer_approval", { requestId: "r", answer: "allow" }],
  ["answerQuestion", ["r", { outcome: "declined" }], "answer_question", { requestId: "r", answer: { outcome: "declined" } }],
  ["getWorkspaceTrust", ["/w"], "get_workspace_trust", { workspace: "/w" }],
  ["setWorkspaceTrust", ["/w", "locked"], "set_workspace_trust", { workspace: "/w", trust: "locked" }],
  ["listSkills", [], "list_skills", { workspace: null }],
  ["expandSkillCommand", [null, "s"], "expand_skill_command", { workspace: null, name: "s" }],
  ["setSkillEnabled", ["s", false], "set_skill_enabled", { name: "s", enabled: false }],
  ["previewSkill", ["/s.md"], "preview_skill", { path: "/s.md", workspace: null }],
  ["approveSkill", ["/s.md", "d"], "approve_skill", { path: "/s.md", digest: "d", workspace: null }],
  ["revokeSkill", ["/s.md"], "revoke_skill", { path: "/s.md" }],
  ["getFoldModel", [], "get_fold_model", {}],
  ["setFoldModel", ["m"], "set_fold_model", { model: "m" }],
  ["getRunnerMode", ["/w", "codex"], "get_runner_mode", { workspace: "/w", runner: "codex" }],
  ["setRunnerMode", ["/w", "codex", "read-only"], "set_runner_mode", { workspace: "/w", runner: "codex", mode: "read-only" }],
  ["startHarnessSession", ["c", "/w", "m", null, "native"], "start_harness_session", { conversationId: "c", workspace: "/w", model: "m", systemPrompt: null, runtime: "native" }],
  ["sendHarnessMessage", ["c", "hi"], "send_harness_message", { conversationId: "c", text: "hi", messageId: null }],
  ["stopHarnessSession", ["c"], "stop_harness_session", { conversationId: "c" }],
  ["listCodexModels", [], "list_codex_models", {}],
  ["startLocalRunner", ["ollama"], "start_local_runner", { id: "ollama" }],
  ["startableRunners", [], "startable_runners", {}],
  ["listCodexCommands", [], "list_codex_commands", {}],
  ["openCodeServableModels", [], "opencode_servable_models", {}],
  ["detectRunners", [], "detect_runners", {}],
  ["claudeAuthStatus", [], "claude_auth_status", {}],
  ["claudeAuthLogin", [], "claude_auth_login", {}],
  ["undoChange", ["/f"], "undo_change", { path: "/f" }],
  ["getFolderHistory", [], "get_folder_history", {}],
  ["setFolderHistory", [true], "set_folder_history", { enabled: true }],
  ["listChanges", ["/w"], "list_changes", { workspace: "/w" }],
  ["changeDiff", ["/f"], "change_diff", { path: "/f" }],
  ["peekFile", ["c", "a.txt"], "peek_file", { conversationId: "c", path: "a.txt" }],
  ["dataFolderInfo", [], "data_folder_info", {}],
  ["revealDataDir", [], "reveal_data_dir", {}],
  ["exportWouldLandInWorkspace", ["~/x"], "export_would_land_in_workspace", { path: "~/x" }],
  ["exportDataSnapshot", ["~/x.db"], "export_data_snapshot", { path: "~/x.db" }],
  ["exportDataJsonl", ["~/x.jsonl"], "export_data_jsonl", { path: "~/x.jsonl" }],
  ["encryptionState", [], "encryption_state", {}],
  ["prepareEncryption", ["/b"], "prepare_encryption", { backupPath: "/b" }],
  ["encryptMyHistory", ["/b"], "encrypt_my_history", { backupPath: "/b" }],
  ["decryptMyHistory", [], "decrypt_my_history", {}],
  ["inspectRestoreFile", ["/r", null], "inspect_restore_file", { path: "/r", key: null }],
  ["restoreMyHistory", ["/r", "K"], "restore_my_history", { path: "/r", key: "K" }],
  ["lockReason", [], "lock_reason", {}],
  ["lockedDataDir", [], "locked_data_dir", {}],
  ["tryRecoveryKey", ["abcd efgh"], "try_recovery_key", { key: "abcd efgh" }],
  ["startFresh", [], "start_fresh", {}],
];

describe("command wrappers", () => {
  it("there are 81, one per command the front end calls", () => {
    const wrappers = Object.entries(commands).filter(([, value]) => typeof value === "function");
    expect(wrappers).toHaveLength(81);
    expect(new Set(cases.map(([name]) => name))).toEqual(new Set(wrappers.map(([name]) => name)));
    expect(commands.HARNESS_STREAM_EVENT).toBe("harness-stream-event");
  });

  it.each(cases)("%s sends its arguments under the command's keys", async (wrapper, params, cmd, args) => {
    bridge.answer(cmd, { ok: "answer" });
    const result = await commands[wrapper](...params);
    expect(bridge.calls).toEqual([{ cmd, args }]);
    expect(result).toBe(wrapper === "setConversationWorkspace" ? undefined : "answer");
  });

  it("a failure rejects with the core's text unchanged", async () => {
    bridge.answer("rename_conversation", { error: "command rename_conversation missing required key title" });
    await expect(commands.renameConversation("c")).rejects.toBe("command rename_conversation missing required key title");
    await expect(commands.getWatcher()).rejects.toBe("Command get_watcher not found");
  });

  it("only the OpenCode model list swallows a failure, as an empty list", async () => {
    bridge.answer("opencode_servable_models", { error: "no free port for OpenCode: busy" });
    expect(await commands.openCodeServableModels()).toEqual([]);
  });
});
