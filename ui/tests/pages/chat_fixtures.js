// The core's answers for the chat page, shaped as the conversation store and the session commands
// answer them, until the core makes these fixtures itself; and scripted session events.
import { coreReply } from "../unit/core_fixtures.js";

export const FOLDER = "/home/ann/proj";

export const MODELS = [
  { id: "claude-sonnet-5", name: "Sonnet 5", protocol: "anthropic", provider: "anthropic", context_window: 200000, supports_streaming: true },
  { id: "qwen3:8b", name: "Qwen3 8B", protocol: "openai", provider: "ollama", context_window: 32768, supports_streaming: true, size_bytes: 5000000000 },
];

export function summary(id, title, extra = {}) {
  return {
    runner: "native", id, title, model: "claude-sonnet-5", created_at: "2026-12-01T09:00:00+00:00",
    updated_at: "2026-12-01T09:05:00+00:00", message_count: 0, unpriced_messages: 0, billed_cost: 0, plan_cost: 0,
    local_cost: 0, unrecorded_cost: 0, total_tokens: 0, total_time_ms: 0, total_output_tokens: 0, workspace: FOLDER, ...extra,
  };
}

const MESSAGE = {
  model: null, runner: null, cost_total: null, input_tokens: 0, output_tokens: 0, cache_read_tokens: null,
  cache_write_tokens: null, cache_write_5m_tokens: null, cache_write_1h_tokens: null, calls: null, generating_ms: null,
  generated_tokens: null, cli_session_id: null, cost_basis: null, cost_input: null, cost_output: null,
  cost_cache_read: null, cost_cache_write: null, duration_ms: 0, items: null, subagents: null, status: null, error: null,
};

export const userMessage = (id, content) => ({ ...MESSAGE, id, role: "user", content, created_at: "2026-12-01T09:00:00+00:00" });
export const assistantMessage = (id, content, extra = {}) => ({
  ...MESSAGE, id, role: "assistant", content, created_at: "2026-12-01T09:00:01+00:00", model: "claude-sonnet-5",
  runner: "native", cost_total: 0.0123, input_tokens: 1200, output_tokens: 340, cost_basis: "billed", duration_ms: 4200,
  items: [{ kind: "text", text: content }], ...extra,
});

export const detail = (conversation, messages) => ({ conversation: { ...conversation, message_count: messages.length }, messages });

export const CONVERSATIONS = [summary("c1", "Fix the parser"), summary("c2", "Tidy the build")];

export const DETAILS = {
  c2: detail(CONVERSATIONS[1], [
    userMessage("m1", "Why does the build take so long?"),
    assistantMessage("m2", "It rebuilds **every** target. See [the notes](docs/build.md) and [the guide](https://example.com/guide)."),
  ]),
};

// Everything the page asks at mount and during one turn.
export const CORE = {
  ping: "pong: hello",
  get_providers: [],
  "window.is_fullscreen": false,
  "window.is_focused": true,
  "app.version": "0.9.0",
  running_turns: [],
  get_available_models: MODELS,
  discover_models: null,
  detect_runners: [{ id: "claude-code", installed: true }, { id: "codex", installed: true }],
  get_watcher: { enabled: false, model: null, min_risk: "Write" },
  get_workspace_trust: "guarded",
  list_endpoints: [{ id: "ollama", label: "Ollama", is_local: true, configured: true }],
  list_skills: [{ name: "release", description: "Cut a release", source: "workspace", enabled: true, held: false }],
  list_codex_commands: ["review", "init"],
  list_codex_models: [],
  list_conversations: CONVERSATIONS,
  list_changes: coreReply("change_list_empty"),
  get_conversation: DETAILS.c2,
  conversation_attachments: [],
  pending_question: null,
  create_conversation: summary("c-new", "New chat"),
  start_harness_session: { dropped: 0 },
  begin_turn: { reply_id: "r1", user_message_id: "u1" },
  send_harness_message: null,
  append_turn: summary("c-new", "Run the tests", { billed_cost: 0.0123, message_count: 2 }),
  stop_harness_session: null,
  discard_attachment: null,
  attach_cli_session: null,
  set_workspace_trust: null,
  get_runner_mode: null,
  open_external: null,
  opencode_servable_models: [],
};

export const STORAGE = { "quarro.firstRunSeen": "1", "quarro.workspace": FOLDER, "quarro.runner": "native" };

// One turn of the native runner: streamed text, a Bash call and its result, then the end.
export const REPLAYED_TURN = [
  { kind: "init", model: "claude-sonnet-5", session_id: null, slash_commands: null },
  { kind: "delta", text: "Let me run " },
  { kind: "delta", text: "the tests." },
  { kind: "text", text: "Let me run the tests." },
  { kind: "tool_use", id: "t1", name: "Bash", input: { command: "npm  test" } },
  { kind: "tool_result", tool_use_id: "t1", is_error: false, content: "12 passed\n0 failed" },
  {
    kind: "done",
    result: "All 12 tests pass.",
    is_error: false,
    usage: { input_tokens: 1500, output_tokens: 120, cache_read_tokens: 800, cache_write_tokens: 0, calls: 2 },
    cost: { input_cost: 0.0045, output_cost: 0.0018, cache_read_cost: 0.0002, cache_write_cost: 0, total: 0.0065 },
    cost_basis: "billed",
    speed: { tokens: 120, ms: 2000 },
  },
];

// The chat page opened with the core's usual answers, `extra` over them, and `storage` preset, in a
// window of `viewport` when given.
export async function openChat(pages, extra = {}, storage = {}, viewport = undefined) {
  const page = await pages.open("/", { ...CORE, ...extra }, { ...STORAGE, ...storage }, viewport);
  await page.waitForSelector(".chat-area");
  return page;
}

// A turn handed to the background, as the page would hand it over, waiting on `approval` when given.
export const backgroundRun = (convId, title, approval = null) => ({
  convId, title, openTurnId: "t", cliSessionId: null, slashCommands: [], userText: "go", startedAt: 0,
  model: "m", runner: "native", content: "", items: [], agentToolNames: {}, roleNames: {},
  toolBusyMs: 0, toolsInFlight: 0, toolSpanStart: 0, approval, question: null,
});
