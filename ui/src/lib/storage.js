// Guarded local storage: the web view may refuse it, and no preference is worth a broken page.

// The stored text, null when absent; throws only for `read` used inside a guarded block.
export function read(key) {
  return window.localStorage.getItem(key);
}

export function readOr(key, fallback = null) {
  try {
    return window.localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

export function write(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // a failed write only loses the preference
  }
}

export function remove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // as above
  }
}
