// A stand-in for the desktop host on the page's side: answers commands from fixtures, records every
// call with its arguments, and plays scripted events through the same global the host calls.
//
// `installMockBridge` must stay self-contained: page tests hand its source to the browser.
export function installMockBridge(win, fixtures = {}) {
  const calls = [];
  const answers = { ...fixtures };
  const held = [];
  win.webkit = {
    messageHandlers: {
      quarro: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          if (cmd === "get_conversation_page" && !(cmd in answers) && "get_conversation" in answers)
            return answerWith("get_conversation", pageOf(answers.get_conversation, args ?? {}));
          if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
          return answerWith(cmd, answers[cmd]);
        },
      },
    },
  };
  // Answers a call the way the fixtures say; a held call is released under `name`.
  function answerWith(cmd, answer) {
    if (answer && typeof answer === "object" && "error" in answer && Object.keys(answer).length === 1)
      return Promise.reject(answer.error);
    if (answer && typeof answer === "object" && "pending" in answer) return new Promise(() => {});
    if (answer && typeof answer === "object" && "held" in answer)
      return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
    const value = answer && typeof answer === "object" && "ok" in answer ? answer.ok : answer;
    return Promise.resolve(JSON.stringify(value ?? null));
  }
  // A page of a whole conversation as the core reads one: at most `limit` (1 to 500, 50 when not
  // given) of the latest messages before the message `before`, with the totals of the messages left
  // before them. Any other answer (an error, a held or pending call, null) is passed on as it is.
  function pageOf(answer, { before, limit }) {
    const detail = answer && typeof answer === "object" && "ok" in answer ? answer.ok : answer;
    if (!detail || typeof detail !== "object" || !Array.isArray(detail.messages)) return answer;
    const all = detail.messages;
    const end = before == null ? all.length : all.findIndex((m) => m.id === before);
    if (end < 0) return { conversation: detail.conversation, messages: [], earlier: earlierOf([]) };
    const count = Math.min(500, Math.max(1, limit ?? 50));
    const start = Math.max(0, end - count);
    return { conversation: detail.conversation, messages: all.slice(start, end), earlier: earlierOf(all.slice(0, start)) };
  }
  function earlierOf(messages) {
    const shown = messages.filter((m) => !(m.role === "assistant" && m.status === "running" && !m.content));
    const assistant = shown.filter((m) => m.role === "assistant");
    const earlier = {
      messages: shown.length,
      assistant_turns: assistant.length,
      tokens: 0,
      cache_read_tokens: 0,
      own_hardware_only: assistant.every((m) => m.cost_basis === "own_hardware"),
      subagent_billed: 0,
      subagent_plan: 0,
      subagent_unpriced: 0,
    };
    const add = (cost, basis) => {
      if (cost?.total == null) earlier.subagent_unpriced += 1;
      else if (basis === "billed") earlier.subagent_billed += cost.total;
      else if (basis === "api_equivalent") earlier.subagent_plan += cost.total;
    };
    for (const m of shown) {
      earlier.tokens += (m.input_tokens ?? 0) + (m.output_tokens ?? 0) + (m.cache_read_tokens ?? 0) + (m.cache_write_tokens ?? 0);
      earlier.cache_read_tokens += m.cache_read_tokens ?? 0;
      for (const t of m.subagents ?? []) {
        add(t.cost, t.cost_basis);
        if (t.fold) add(t.fold.cost, t.fold.cost_basis);
      }
    }
    return earlier;
  }
  const bridge = {
    calls,
    // Later answers for `cmd`: a value, {ok: value}, {error: text}, {pending: true} (never answered)
    // or {held: true} (answered by `release`).
    answer(cmd, value) {
      answers[cmd] = value;
    },
    // Drops the fixture of `cmd`: a page is then read from the whole conversation again.
    forget(cmd) {
      delete answers[cmd];
    },
    // Answers the oldest held call of `cmd` with a value or {error: text}.
    release(cmd, value) {
      const at = held.findIndex((h) => h.cmd === cmd);
      if (at < 0) throw new Error(`no held call of ${cmd}`);
      const [call] = held.splice(at, 1);
      if (value && typeof value === "object" && "error" in value) call.reject(value.error);
      else call.resolve(JSON.stringify(value ?? null));
    },
    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    },
    emit(name, payload) {
      win.__quarro_event(name, JSON.stringify(payload));
    },
    // Events of one conversation, in order, as the session would send them.
    play(id, events) {
      for (const event of events) bridge.emit("harness-stream-event", { id, event });
    },
  };
  win.__mockBridge = bridge;
  return bridge;
}
