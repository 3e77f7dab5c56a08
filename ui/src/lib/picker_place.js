// Where a drop-down list opens: above or below its button, how tall, and how far left.

export const PICK_GAP = 8;
export const PICK_MARGIN = 8;

/**
 * @param {{ top: number, bottom: number, left: number }} button window coordinates
 * @param {{ width: number, height: number }} window
 * @param {number | null} listWidth once known
 * @returns {{ above: boolean, maxHeight: number, top: number | null, bottom: number | null, left: number }}
 */
export function placeList(button, window, listWidth = null) {
  const roomAbove = button.top - 2 * PICK_MARGIN;
  const roomBelow = window.height - button.bottom - 2 * PICK_MARGIN;
  const above = roomAbove >= 180 || roomAbove >= roomBelow;
  const maxHeight = Math.max(120, Math.min(420, above ? roomAbove : roomBelow));
  const left = listWidth == null ? button.left : Math.max(PICK_MARGIN, Math.min(button.left, window.width - listWidth - PICK_MARGIN));
  return {
    above,
    maxHeight,
    top: above ? null : button.bottom + PICK_GAP,
    bottom: above ? window.height - button.top + PICK_GAP : null,
    left,
  };
}
