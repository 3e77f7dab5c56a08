// The core's answers for the settings page and the update dialog, shaped as the core's commands and
// the host's operations answer them. Where the core has the command, its own reply (written by
// tests/ui/ui_fixtures) is the pattern: a case changes values only, never the shape.
import { coreReply } from "../unit/core_fixtures.js";

/** The core's `row` with the values of `over`, each of which must be a member the core writes. */
function like(row, over) {
  const unknown = Object.keys(over).filter((key) => !Object.hasOwn(row, key));
  if (unknown.length > 0) throw new Error(`the core writes no ${unknown.join(", ")} here`);
  return { ...row, ...over };
}

const coreEndpoints = coreReply("settings_endpoints");
const endpointRow = (id, over) => like(coreEndpoints.find((e) => e.id === id) ?? coreEndpoints[0], { id, ...over });
export const ENDPOINTS = [
  endpointRow("anthropic", { label: "Anthropic API", base_url: "https://api.anthropic.com/v1", protocol: "anthropic", is_local: false, enabled: true, builtin: true, configured: true, input_per_m: null, output_per_m: null, credential_of: null }),
  endpointRow("glm-anthropic", { label: "Z.AI API", base_url: "https://api.z.ai/api/anthropic", protocol: "anthropic", is_local: false, enabled: true, builtin: true, configured: false, input_per_m: null, output_per_m: null, credential_of: "Z.AI" }),
  endpointRow("ollama", { label: "Ollama (local)", base_url: "http://localhost:11434/v1", protocol: "openai", is_local: true, enabled: true, builtin: true, configured: false, input_per_m: null, output_per_m: null, credential_of: null }),
  like(coreEndpoints.find((e) => e.id === "together" && !e.builtin), { base_url: "https://api.together.xyz/v1/", configured: true, output_per_m: null }),
  endpointRow("deepseek", { label: "DeepSeek API", base_url: "https://api.deepseek.com/v1", protocol: "openai", is_local: false, enabled: false, builtin: true, configured: false, input_per_m: null, output_per_m: null, credential_of: null }),
];

export const MODELS = [
  { id: "claude-sonnet-5", name: "Sonnet 5", protocol: "anthropic", provider: "anthropic", context_window: 200000, supports_streaming: true, input_per_m: 3, output_per_m: 15 },
  { id: "Qwen/Qwen3-Coder", name: "Qwen3 Coder", protocol: "openai", provider: "together", context_window: 262144, supports_streaming: true },
];

export const LOCAL_MODELS = [
  { id: "qwen3:8b", name: "qwen3:8b", protocol: "openai", provider: "ollama", context_window: 40960, supports_streaming: true, size_bytes: 5e9, fit: { state: "ok", needs_bytes: 6e9, have_bytes: 32e9 } },
  { id: "llama4:400b", name: "llama4:400b", protocol: "openai", provider: "ollama", context_window: 0, supports_streaming: true, size_bytes: 240e9, fit: { state: "too_big", needs_bytes: 250e9, have_bytes: 32 * 1024 ** 3 } },
];

export const WATCHER_OFF = coreReply("settings_watcher_off");
export const WATCHER_ON = like(coreReply("settings_watcher_on"), {
  enabled: true,
  model: "Qwen/Qwen3-Coder",
  min_risk: "Execute",
  spend: { calls: 3, usage: { input_tokens: 12000, output_tokens: 345 }, unpriced: 1 },
  recent: [
    { tool: "Bash", detail: "npm test", risk: "Execute", verdict: "safe", reasoning: "Runs the tests; reads only.", reviewed_at: "2026-12-14T10:00:00Z" },
    { tool: "Bash", detail: "rm -rf dist", risk: "Destructive", verdict: "ask", reasoning: "Deletes a folder.", reviewed_at: "2026-12-14T10:01:00Z" },
  ],
});

const skill = (over) => ({
  name: "pdf-tools",
  description: "Fill and read PDF forms.",
  source_label: "~/.claude/skills",
  path: "/home/me/.claude/skills/pdf-tools/SKILL.md",
  enabled: true,
  omitted_for_budget: false,
  held: null,
  manifest_key: "/home/me/.claude/skills/pdf-tools/SKILL.md",
  version: "1.2",
  content_hash: "sha256:9f2c",
  installed_at: "2026-11-30T08:15:00Z",
  ...over,
});
export const SKILLS = {
  skills: [
    skill({}),
    skill({ name: "house-style", description: "Our writing rules.", source_label: "built in", path: null, manifest_key: null, content_hash: null, version: null, installed_at: null }),
    skill({ name: "deploy", description: "Ships the site.", held: "unread", manifest_key: "/work/site/.claude/skills/deploy/SKILL.md", path: "/work/site/.claude/skills/deploy/SKILL.md", source_label: "this folder" }),
    skill({ name: "review", description: "Reviews a diff.", held: "changed", manifest_key: "/work/site/.claude/skills/review/SKILL.md", path: "/work/site/.claude/skills/review/SKILL.md", source_label: "this folder" }),
  ],
  skipped: [{ path: "/home/me/.claude/skills/broken/SKILL.md", reason: "no name in the front matter" }],
  omitted: [],
  estimated_tokens: 1700,
  token_budget: 2000,
  searched: ["(built into Quarro)", "/home/me/.claude/skills", "/work/site/.claude/skills"],
  approvals_readable: true,
};
export const NO_SKILLS = { skills: [], skipped: [], omitted: [], estimated_tokens: 0, token_budget: 2000, searched: ["(built into Quarro)", "/home/me/.claude/skills", "/home/me/.config/quarro/skills"], approvals_readable: true };

const planRow = coreReply("settings_plans")[0];
export const PLANS = [
  like(planRow, { id: "p1", runner: "claude-code", label: "Max 20x", monthly_price: 200, currency: "USD", started_at: "2026-01-01", ended_at: "2026-06-01", created_at: "2026-01-01" }),
  like(planRow, { id: "p2", runner: "claude-code", label: "Max 5x", monthly_price: 100, currency: "USD", started_at: "2026-06-01", ended_at: null, created_at: "2026-06-01" }),
  like(planRow, { id: "p3", runner: "codex", label: "Pro", monthly_price: 180, currency: "EUR", started_at: "2026-02-01", ended_at: null, created_at: "2026-02-01" }),
];

export const DATA_FOLDER = like(coreReply("settings_data_folder"), { path: "/home/me/.local/share/quarro", db_bytes: 5 * 1048576 + 300000, log_bytes: 0, conversations: 1234, messages: 56789 });

// A page where everything loads and nothing is set up yet.
export const SETTINGS_CORE = {
  ping: "pong: hello",
  get_providers: [],
  "window.is_fullscreen": false,
  "app.version": "0.9.0",
  "updater.check": null,
  "path.standard_folder": "/home/me/Desktop",
  list_endpoints: ENDPOINTS,
  get_available_models: MODELS,
  list_skills: SKILLS,
  get_watcher: WATCHER_OFF,
  get_machine: { total_memory_bytes: 34359738368, total_memory_label: "32 GB" },
  list_plans: coreReply("settings_plans_none"),
  data_folder_info: DATA_FOLDER,
  encryption_state: { encrypted: false, keychain_available: true },
  discover_models: [
    { provider: "anthropic", model_count: 1, error: null },
    { provider: "together", model_count: 1, error: null },
  ],
  startable_runners: ["ollama"],
  verified_rate_coverage: { anthropic: 12 },
  list_codex_models: [],
  get_fold_model: coreReply("settings_fold_model"),
  get_folder_history: coreReply("settings_folder_history"),
};

// Local storage of a person who has set up the new-chat defaults.
export const SET_UP = {
  "quarro.firstRunSeen": "1",
  "quarro.defaultRunner": "claude-code",
  "quarro.defaultModel": "opus",
  "quarro.defaultWorkspace": "/work/site",
};
