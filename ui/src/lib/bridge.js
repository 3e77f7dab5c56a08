// The page's only way to the core: commands out through the host's script-message handler,
// events in through one global function that the host calls.

/** @typedef {{ event: string, payload: any }} HostEvent */

/** @type {Map<string, Set<(message: HostEvent) => void>>} */
const listeners = new Map();

/**
 * Failures arrive as the core's error string, unchanged, so callers can show or match it.
 * @param {unknown} failure
 */
function asErrorText(failure) {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && "message" in failure && typeof failure.message === "string")
    return failure.message;
  return String(failure);
}

/** @param {string} cmd @param {object} args @returns {Promise<any>} */
function post(cmd, args) {
  const handler = window.webkit?.messageHandlers?.quarro;
  if (!handler) return Promise.reject("quarro's desktop host is not available");
  return handler.postMessage(JSON.stringify({ cmd, args })).then(
    (text) => JSON.parse(text),
    (failure) => {
      throw asErrorText(failure);
    },
  );
}

/**
 * An application command (snake_case name) with its camelCase arguments; resolves with its JSON result.
 * @param {string} cmd
 * @param {object} [args]
 */
export function invoke(cmd, args = {}) {
  return post(cmd, args);
}

/**
 * One of the host's own operations ("window.start_dragging", "webview.set_zoom", ...).
 * @param {string} operation
 * @param {object} [args]
 */
export function shell(operation, args = {}) {
  return post(operation, args);
}

/**
 * Calls `callback` with each payload of `event`; resolves, once registered, with the function
 * that stops listening. Without a host there is nobody to hear from, so registration fails.
 * @param {string} event
 * @param {(message: HostEvent) => void} callback
 * @returns {Promise<() => unknown>}
 */
export function listen(event, callback) {
  if (!window.webkit?.messageHandlers?.quarro) return Promise.reject("quarro's desktop host is not available");
  let callbacks = listeners.get(event);
  if (!callbacks) listeners.set(event, (callbacks = new Set()));
  callbacks.add(callback);
  return Promise.resolve(() => listeners.get(event)?.delete(callback));
}

window.__quarro_event = (event, payloadText) => {
  const payload = JSON.parse(payloadText);
  for (const callback of listeners.get(event) ?? []) callback({ event, payload });
};
