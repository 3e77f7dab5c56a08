// Window moving from the page: a primary press directly on a marked element drags the window, and a
// double-click on one toggles maximized, on release, when the pointer did not move.
import { shell } from "./bridge.js";

export const DRAG_REGION = "data-drag-region";

/** @param {Document | HTMLElement} [root] @returns {() => void} the function that removes the handlers */
export function installDragRegions(root = document) {
  /** @type {{ x: number, y: number } | null} */
  let press = null;
  /** @param {MouseEvent} event */
  const marked = (event) => event.target instanceof Element && event.target.hasAttribute(DRAG_REGION);
  /** @param {Event} e */
  const onDown = (e) => {
    const event = /** @type {MouseEvent} */ (e);
    if (event.button !== 0 || !marked(event)) return;
    if (event.detail >= 2) {
      press = { x: event.clientX, y: event.clientY };
      return;
    }
    press = null;
    shell("window.start_dragging").catch(() => {});
  };
  /** @param {Event} e */
  const onUp = (e) => {
    const event = /** @type {MouseEvent} */ (e);
    if (!press) return;
    const still = press.x === event.clientX && press.y === event.clientY;
    press = null;
    if (still && marked(event)) shell("window.toggle_maximize").catch(() => {});
  };
  root.addEventListener("mousedown", onDown);
  root.addEventListener("mouseup", onUp);
  return () => {
    root.removeEventListener("mousedown", onDown);
    root.removeEventListener("mouseup", onUp);
  };
}
