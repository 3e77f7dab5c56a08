// Sub-agent sessions (one per Agent tool call): their updates from session events, their end,
// what is saved with a turn, and their rebuild from stored messages.

export const SILENT_STOP = "The agent stopped without saying why.";

const copy = (value) => (value === undefined ? undefined : structuredClone(value));
const endsWithTrimmed = (text, tail) => text.trim().endsWith(tail.trim());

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

const toolUseItem = (e) => ({ kind: "tool_use", id: e.id, name: e.name, input: e.input });
const toolResultItem = (e) => ({ kind: "tool_result", tool_use_id: e.tool_use_id, is_error: e.is_error, content: e.content });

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
      for (const key of ["usage", "cost", "cost_basis", "fold"]) if (event[key] != null) s[key] = event[key];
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

export function finishSubagent(map, toolCallId, isError, content) {
  if (!toolCallId || !map.has(toolCallId)) return map;
  const s = map.get(toolCallId);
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

export function rebuildSubagents(messages) {
  const sessions = new Map();
  const names = {};
  for (const message of messages) {
    for (const entry of message.subagents ?? []) {
      const items = entry.items ?? [];
      const failed = entry.status === "failed";
      sessions.set(entry.agent_tool_use_id, {
        agentToolUseId: entry.agent_tool_use_id,
        name: entry.name,
        content: entry.content,
        streamBuffer: "",
        items,
        toolUseIds: items.filter((item) => item.kind === "tool_use" && item.id).map((item) => item.id),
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
