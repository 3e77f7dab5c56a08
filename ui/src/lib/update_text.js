// The update dialog's wording: what an update would interrupt, and the progress of an installation.

export const UPDATE_FAILED = "The update could not be installed. Quarro is still on the version you have — try again later.";

/**
 * What is running, or null when nothing is.
 * @param {{ streaming: boolean, runs: number }} liveWork
 * @param {number} backgroundRuns
 */
export function busyDescription(liveWork, backgroundRuns) {
  const parts = [];
  if (liveWork.streaming) parts.push("a reply that is still coming in");
  if (backgroundRuns === 1) parts.push("a chat still working in the background");
  else if (backgroundRuns > 1) parts.push(`${backgroundRuns} chats still working in the background`);
  return parts.length > 0 ? parts.join(" and ") : null;
}

/**
 * The warning's sentence after "Updating restarts quarro.".
 * @param {{ streaming: boolean, runs: number }} liveWork
 * @param {string} description
 */
export function busyWarning(liveWork, description) {
  const pronoun = liveWork.runs > 0 || liveWork.streaming ? "that" : "it";
  return ` You have ${description}. Restarting ends ${pronoun} where it stands — it does not resume afterwards. Your saved chats are safe.`;
}

/**
 * Follows the updater's progress events: Started (total length), Progress (a chunk), Finished.
 * @param {(text: string) => void} show
 */
export function progressFollower(show) {
  let total = 0;
  let received = 0;
  /** @param {{ event: string, data?: { contentLength?: number | null, chunkLength?: number } }} message */
  return (message) => {
    if (message.event === "Started") {
      total = message.data?.contentLength ?? 0;
      show("Downloading…");
    } else if (message.event === "Progress") {
      received += message.data?.chunkLength ?? 0;
      show(total > 0 ? `Downloading… ${Math.round((received / total) * 100)}%` : "Downloading…");
    } else if (message.event === "Finished") {
      show("Installing…");
    }
  };
}
