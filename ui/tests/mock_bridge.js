// A stand-in for the desktop host on the page's side: answers commands from fixtures, records every
// call with its arguments, and plays scripted events through the same global the host calls.
//
// `installMockBridge` must stay self-contained: page tests hand its source to the browser.
export function installMockBridge(win, fixtures = {}) {
  const calls = [];
  const answers = { ...fixtures };
  win.webkit = {
    messageHandlers: {
      quarro: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
          const answer = answers[cmd];
          if (answer && typeof answer === "object" && "error" in answer && Object.keys(answer).length === 1)
            return Promise.reject(answer.error);
          if (answer && typeof answer === "object" && "pending" in answer) return new Promise(() => {});
          const value = answer && typeof answer === "object" && "ok" in answer ? answer.ok : answer;
          return Promise.resolve(JSON.stringify(value ?? null));
        },
      },
    },
  };
  const bridge = {
    calls,
    // Later answers for `cmd`: a value, {ok: value}, {error: text} or {pending: true}.
    answer(cmd, value) {
      answers[cmd] = value;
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
