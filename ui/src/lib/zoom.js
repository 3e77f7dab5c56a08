// Page zoom in fixed steps, kept across restarts; the window-button gutter follows the zoom.
import { shell } from "./bridge.js";
import { KEYS, readOr, write } from "./state/storage.js";

export const ZOOM_STEPS = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];
const HOME = ZOOM_STEPS.indexOf(1);
// Width of the window buttons floating over the page at zoom 1; this platform draws native
// decorations instead, so there is nothing to keep clear of.
export const WINDOW_BUTTONS_W = 0;

// The gutter that keeps covering the window buttons at `factor`.
/** @param {number} factor @param {number} [buttonsWidth] */
export const gutterFor = (factor, buttonsWidth = WINDOW_BUTTONS_W) => `${Math.round(buttonsWidth / factor)}px`;

export function storedZoomStep() {
  const index = ZOOM_STEPS.indexOf(Number(readOr(KEYS.zoom)));
  return index >= 0 ? index : HOME;
}

/**
 * The step a key press leads to, or null when the key is not a zoom key.
 * @param {Pick<KeyboardEvent, "metaKey" | "ctrlKey" | "key">} event
 * @param {number} current
 */
export function zoomStepFor(event, current) {
  if (!event.metaKey && !event.ctrlKey) return null;
  if (event.key === "=" || event.key === "+") return Math.min(current + 1, ZOOM_STEPS.length - 1);
  if (event.key === "-" || event.key === "_") return Math.max(current - 1, 0);
  if (event.key === "0") return HOME;
  return null;
}

/** @param {number} index */
export function applyZoom(index) {
  const factor = ZOOM_STEPS[index];
  shell("webview.set_zoom", { value: factor }).catch(() => {});
  document.documentElement.style.setProperty("--traffic-lights-w", gutterFor(factor));
  write(KEYS.zoom, String(factor));
}

// Starts from the stored step and follows the zoom keys; returns the function that stops listening.
export function setUpZoom() {
  let current = storedZoomStep();
  applyZoom(current);
  /** @param {KeyboardEvent} event */
  const onKey = (event) => {
    const next = zoomStepFor(event, current);
    if (next == null) return;
    event.preventDefault();
    if (next === current) return;
    current = next;
    applyZoom(current);
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}
