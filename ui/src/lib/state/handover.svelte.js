// Owns what one page leaves for another, in memory only (a restart empties it): whether the chat
// page was shown yet or should start a new chat, the conversation it should open next, the unsent
// composer text of one conversation, and the composer of a chat not yet created.

export class PageVisit {
  #opened = $state(false);
  #wantNew = $state(false);

  /** the chat page has been shown since the program started */
  get opened() {
    return this.#opened;
  }
  /** the next visit of the chat page starts a new chat */
  get wantNew() {
    return this.#wantNew;
  }
  /** The chat page is shown, so any asked-for new chat is started. */
  markOpened() {
    this.#opened = true;
    this.#wantNew = false;
  }
  askForNewChat() {
    this.#wantNew = true;
  }
}

export class PendingConversation {
  #convId = $state("");

  get convId() {
    return this.#convId;
  }
  /** @param {string} id */
  requestOpenConversation(id) {
    this.#convId = id;
  }
  /** The requested id, taken once; empty when none waits. */
  takeOpenConversation() {
    const id = this.#convId;
    this.#convId = "";
    return id;
  }
}

export class SavedDraft {
  #conversationId = $state("");
  #text = $state("");

  /** Keeps the unsent text of one conversation, replacing any other's. @param {string} conversationId @param {string} text */
  setDraft(conversationId, text) {
    this.#conversationId = conversationId;
    this.#text = text;
  }
  /** @param {string} conversationId @returns {string} its unsent text; empty when the kept text is another's */
  getDraft(conversationId) {
    return this.#conversationId === conversationId ? this.#text : "";
  }
}

/** @typedef {{ text: string, runner: string, model: string, workspace: string }} CarriedChat */

export class CarryOver {
  #active = $state(false);
  #text = $state("");
  #runner = $state("");
  #model = $state("");
  #workspace = $state("");

  get active() {
    return this.#active;
  }
  get text() {
    return this.#text;
  }
  get runner() {
    return this.#runner;
  }
  get model() {
    return this.#model;
  }
  get workspace() {
    return this.#workspace;
  }
  /** Keeps the composer of a chat not yet created while the person is elsewhere. @param {CarriedChat} chat */
  keepCarryOver({ text, runner, model, workspace }) {
    this.#active = true;
    this.#text = text;
    this.#runner = runner;
    this.#model = model;
    this.#workspace = workspace;
  }
  clearCarryOver() {
    this.#active = false;
    this.#text = "";
    this.#runner = "";
    this.#model = "";
    this.#workspace = "";
  }
}

export const pageVisit = new PageVisit();
export const pendingConversation = new PendingConversation();
export const savedDraft = new SavedDraft();
export const carryOver = new CarryOver();
