// The reveal pace of streamed text: deltas gather in a buffer and show a frame at a time, faster the
// further the screen is behind.
import { revealStep } from "../turn_flow.js";

export class StreamReveal {
  #streamBuffer = "";
  #revealed = $state("");
  /** @type {number | null} */
  #revealFrame = null;

  /** the text streamed so far, shown or not */
  get streamBuffer() {
    return this.#streamBuffer;
  }
  /** the part of it on screen */
  get revealed() {
    return this.#revealed;
  }

  /** @param {string} text */
  add(text) {
    this.#streamBuffer += text;
    this.#scheduleReveal();
  }

  #scheduleReveal() {
    if (this.#revealFrame != null) return;
    this.#revealFrame = requestAnimationFrame(() => {
      this.#revealFrame = null;
      const pending = this.#streamBuffer.length - this.#revealed.length;
      if (pending <= 0) return;
      this.#revealed = this.#streamBuffer.slice(0, this.#revealed.length + revealStep(pending));
      if (this.#revealed.length < this.#streamBuffer.length) this.#scheduleReveal();
    });
  }

  flushStream() {
    if (this.#revealFrame != null) cancelAnimationFrame(this.#revealFrame);
    this.#revealFrame = null;
    this.#revealed = this.#streamBuffer;
  }

  clearStream() {
    if (this.#revealFrame != null) cancelAnimationFrame(this.#revealFrame);
    this.#revealFrame = null;
    this.#streamBuffer = "";
    this.#revealed = "";
  }
}
