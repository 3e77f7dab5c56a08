// The chat page's notes to the person: the passing notice, the runner's note, the error line, and
// desktop notifications while the window is elsewhere.
import { shell } from "../bridge.js";

const NOTICE_MS = 4000;

export class ChatNotes {
  #notice = $state("");
  runnerNoteText = $state("");
  errorNote = $state("");
  /** @type {ReturnType<typeof setTimeout> | null} */
  #noticeTimer = null;
  /** @type {"unknown" | "granted" | "refused"} */
  #notifyPermission = "unknown";

  /** the passing notice, gone after a few seconds */
  get notice() {
    return this.#notice;
  }

  /** @param {string} text */
  showNotice(text) {
    this.#notice = text;
    if (this.#noticeTimer) clearTimeout(this.#noticeTimer);
    this.#noticeTimer = setTimeout(() => (this.#notice = ""), NOTICE_MS);
  }
  /** @param {"notice" | "runner" | "error"} which */
  dismiss(which) {
    if (which === "notice") this.#notice = "";
    else if (which === "runner") this.runnerNoteText = "";
    else this.errorNote = "";
  }
  /** The page is left: a notice still showing needs no timer. */
  leave() {
    if (this.#noticeTimer) clearTimeout(this.#noticeTimer);
  }

  /** A desktop notification, only while the window is elsewhere. @param {string} title @param {string} body */
  async notify(title, body) {
    if (this.#notifyPermission === "refused") return;
    try {
      if (document.hasFocus() || (await shell("window.is_focused")) === true) return;
      if (this.#notifyPermission === "unknown") {
        let granted = (await shell("notification.is_permission_granted")) === true;
        if (!granted) granted = (await shell("notification.request_permission")) === "granted";
        this.#notifyPermission = granted ? "granted" : "refused";
        if (!granted) return;
      }
      await shell("notification.notify", { title, body });
    } catch {
      this.#notifyPermission = "refused";
    }
  }
}
