// Puts the keyboard focus on what comes next when an action took away, or still holds, the control
// that started it: a button disabled while it works, or a field or form that closed.
import { tick } from "svelte";

/** Whether the focus is nowhere the person can act: on nothing, the page's body, or an element gone, disabled or not drawn. */
export function focusLost() {
  const at = document.activeElement;
  if (!at || at === document.body || !at.isConnected) return true;
  return /** @type {HTMLButtonElement} */ (at).disabled === true || at.getClientRects().length === 0;
}

/**
 * Once the view has updated, focuses `target` (an element or a selector) when the focus was lost or
 * still sits on `from`, the control that started the action; focus the person moved elsewhere stays.
 * @param {HTMLElement | string | null | undefined} target
 * @param {EventTarget | null} [from]
 */
export async function focusNext(target, from = null) {
  await tick();
  if (!focusLost() && (from == null || document.activeElement !== from)) return;
  const node = typeof target === "string" ? /** @type {HTMLElement | null} */ (document.querySelector(target)) : target;
  node?.focus();
}
