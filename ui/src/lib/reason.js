// Puts the core's own reason for a failure after the page's sentence, so the person sees why and not
// only that something failed.

/** @param {unknown} failure */
export function reasonOf(failure) {
  if (failure == null) return "";
  if (typeof failure === "string") return failure.trim();
  if (typeof failure === "object" && "message" in failure && typeof failure.message === "string") return failure.message.trim();
  return String(failure).trim();
}

/** @param {string} text the page's own sentence @param {unknown} failure what the core answered */
export function withReason(text, failure) {
  const reason = reasonOf(failure);
  if (!reason || text.includes(reason)) return text;
  return `${text} Reason: ${reason}`;
}
