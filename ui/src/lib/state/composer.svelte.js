// The chat page's composer: the text and its draft, the staged images, and the slash-command menu.
import { shell } from "../bridge.js";
import * as core from "../commands.js";
import { answerSummary } from "../answers.js";
import { IMAGE_PATH, bytesToBase64, slashCommandsFor, slashMatches, slashToken, spliceCommand } from "../turn_flow.js";
import { withReason } from "../reason.js";
import { TEXTS } from "./chat_texts.js";
import { app } from "./app_store.svelte.js";
import { carryOver, savedDraft } from "./handover.svelte.js";

/** @typedef {import("../turn_flow.js").SlashCommand} SlashCommand */
/** @typedef {{ id: string, media_type?: string, name?: string | null, width?: number, height?: number, byte_len?: number, preview: string }} StagedImage */

/** @param {unknown} error @param {string} fallback */
const errorText = (error, fallback) => (typeof error === "string" ? error : fallback);

export class Composer {
  /** @type {import("./chat_page.svelte.js").ChatPageState} */
  #chat;
  text = $state("");
  staged = $state.raw(/** @type {StagedImage[]} */ ([]));
  slashOpen = $state(false);
  #slashQuery = $state("");
  #slashStart = 0;
  slashIndex = $state(0);
  compact = $state(false);
  /** Focus and resize of the text area, given by the page once it is drawn. */
  focusComposer = () => {};

  /** @param {import("./chat_page.svelte.js").ChatPageState} chat */
  constructor(chat) {
    this.#chat = chat;
  }

  get slashList() {
    const { choices, turn } = this.#chat;
    return slashCommandsFor(choices.runner, { skills: choices.skills, announced: turn.slashCommands, codexCommands: choices.codexCommands });
  }
  get slashMatches() {
    return this.slashOpen ? slashMatches(this.slashList, this.#slashQuery) : [];
  }
  /** the text area takes no input while a turn runs and nothing waits on the person, or the core is away */
  get composerDisabled() {
    const waiting = this.#chat.gates.question?.phase === "waiting" || this.#chat.gates.approval?.phase === "waiting";
    return (this.#chat.turn.busy && !waiting) || !app.connected;
  }

  /** The staged images go back to the core unsent. */
  discardStaged() {
    for (const image of this.staged) core.discardAttachment(image.id).catch(() => {});
    this.staged = [];
  }

  /** The composer's text changed: kept for this conversation, or carried for the new chat. @param {string} text */
  setText(text) {
    this.text = text;
    this.#keepDraft();
  }

  #keepDraft() {
    if (this.#chat.conversation.current) savedDraft.setDraft(this.#chat.conversation.current.id, this.text);
    else carryOver.keepCarryOver({ text: this.text, runner: this.#chat.choices.runner, model: this.#chat.choices.model, workspace: app.workspace });
  }

  /** A new chat's draft follows the runner, model and folder chosen for it. */
  keepDraftIfNew() {
    if (!this.#chat.conversation.current) this.#keepDraft();
  }

  /** @param {string} text @param {number} caret */
  onInput(text, caret) {
    this.setText(text);
    const token = slashToken(text, caret);
    if (token && this.slashList.length > 0) {
      this.slashOpen = true;
      this.#slashQuery = token.query;
      this.#slashStart = token.start;
      this.slashIndex = 0;
    } else this.slashOpen = false;
  }

  /** @param {number} step */
  moveSlash(step) {
    const count = this.slashMatches.length;
    if (count > 0) this.slashIndex = (this.slashIndex + step + count) % count;
  }

  /**
   * Puts the chosen command into the text; answers where the caret goes, or null when the page
   * only has to focus the text area.
   * @param {SlashCommand} command @param {number} caret
   */
  async chooseSlash(command, caret) {
    this.slashOpen = false;
    const before = this.text.slice(0, this.#slashStart);
    const after = this.text.slice(caret);
    if (this.#chat.choices.runner !== "native") {
      const spliced = spliceCommand(this.text, this.#slashStart, caret, command.name);
      this.setText(spliced.text);
      return spliced.caret;
    }
    this.setText(before);
    try {
      const skill = await core.expandSkillCommand(this.#chat.session.sessionFolder ?? (app.workspace || null), command.name);
      const rest = after.trim();
      this.setText(rest ? `${skill}\n\n${rest}` : skill);
    } catch (error) {
      this.setText("");
      this.#chat.notes.errorNote = String(error);
    }
    return null;
  }

  /** @param {StagedImage} image */
  removeStaged(image) {
    this.staged = this.staged.filter((s) => s.id !== image.id);
    core.discardAttachment(image.id).catch(() => {});
  }

  async attach() {
    let chosen;
    try {
      chosen = await shell("dialog.open", { multiple: true, directory: false });
    } catch (error) {
      this.#chat.notes.errorNote = withReason(TEXTS.fileNotChosen, error);
      return;
    }
    const paths = chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    const others = [];
    for (const path of paths) {
      if (!IMAGE_PATH.test(path)) {
        others.push(path);
        continue;
      }
      try {
        const image = await core.stageAttachmentPath(path);
        this.staged = [...this.staged, image];
      } catch (error) {
        this.#chat.notes.errorNote = errorText(error, TEXTS.imageNotAttached);
      }
    }
    if (others.length > 0) {
      const trimmed = this.text.trim();
      this.setText(trimmed ? `${trimmed}\n${others.join("\n")}` : others.join("\n"));
    }
    this.focusComposer();
  }

  /** @param {File[]} files */
  async stageFiles(files) {
    for (const file of files) {
      try {
        const data = bytesToBase64(new Uint8Array(await file.arrayBuffer()));
        const image = await core.stageAttachmentBytes(file.name || null, data);
        this.staged = [...this.staged, image];
      } catch (error) {
        this.#chat.notes.errorNote = errorText(error, TEXTS.imageNotAttached);
      }
    }
    this.focusComposer();
  }

  /** The answers as text after what the composer holds, never twice. @param {import("../answers.js").Reply[]} replies */
  answersIntoComposer(replies) {
    const summary = answerSummary(replies);
    if (!summary || this.text.includes(summary)) return;
    const before = this.text.trimEnd();
    this.setText(before ? `${before}\n\n${summary}` : summary);
  }
}
