// Keeps keyboard focus inside a modal while it is open, and gives it back to what opened it.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The controls Tab can reach inside `node`, in order. @param {HTMLElement} node @returns {HTMLElement[]} */
const focusables = (node) =>
  [.../** @type {NodeListOf<HTMLElement>} */ (node.querySelectorAll(FOCUSABLE))].filter((n) => !n.hidden && n.getClientRects().length > 0);

/**
 * Svelte action for an `aria-modal` element: focus moves in when it opens, Tab and Shift+Tab wrap
 * around inside it, and focus returns to the element that had it once the modal goes.
 * @param {HTMLElement} node
 */
export function trapFocus(node) {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (!node.hasAttribute("tabindex")) node.tabIndex = -1;
  // The content may still be arriving: move in once it has been drawn, unless something inside took focus.
  const enter = requestAnimationFrame(() => {
    if (!node.contains(document.activeElement)) (focusables(node)[0] ?? node).focus();
  });

  /** @param {KeyboardEvent} event */
  function onkeydown(event) {
    if (event.key !== "Tab") return;
    const list = focusables(node);
    if (list.length === 0) {
      event.preventDefault();
      node.focus();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === node || !node.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !node.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  }
  // Listened for on the document, so a Tab pressed while focus sits outside still comes back in.
  document.addEventListener("keydown", onkeydown, true);
  return {
    destroy() {
      cancelAnimationFrame(enter);
      document.removeEventListener("keydown", onkeydown, true);
      if (opener?.isConnected) opener.focus();
    },
  };
}
