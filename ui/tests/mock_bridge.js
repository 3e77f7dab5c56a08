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
          if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
          const answer = answers[cmd];
          if (answer && typeof answer === "object" && "error" in answer && Object.keys(answer).length === 1)
            return Promise.reject(answer.error);
          if (answer && typeof answer === "object" && "pending" in answer) return new Promise(() => {});
          if (answer && typeof answer === "object" && "held" in answer)
            return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
          const value = answer && typeof answer === "object" && "ok" in answer ? answer.ok : answer;
          return Promise.resolve(JSON.stringify(value ?? null));
        },
      },
    },
  };
  const bridge = {
    calls,
    // Later answers for `cmd`: a value, {ok: value}, {error: text}, {pending: true} (never answered)
    // or {held: true} (answered by `release`).
    answer(cmd, value) {
      answers[cmd] = value;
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
