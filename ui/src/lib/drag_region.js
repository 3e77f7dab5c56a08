// Window moving from the page: a primary press directly on a marked element drags the window, and a
// double-click on one toggles maximized, on release, when the pointer did not move.
import { shell } from "./bridge.js";

export const DRAG_REGION = "data-drag-region";

export function installDragRegions(root = document) {
  let press = null;
  const marked = (event) => event.target instanceof Element && event.target.hasAttribute(DRAG_REGION);
  const onDown = (event) => {
    if (event.button !== 0 || !marked(event)) return;
    if (event.detail >= 2) {
      press = { x: event.clientX, y: event.clientY };
      return;
    }
    press = null;
    shell("window.start_dragging").catch(() => {});
  };
  const onUp = (event) => {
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
